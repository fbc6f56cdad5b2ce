/*
 * Gives each thread its own search buffers and distance memo, built on first use; a borrow empties
 * the buffers on entry, and its destructor only drops the in-use flag.
 */
#include "index/src/hnsw_scratch_buffers.h"

namespace brivak::index {

ScratchBuffers::Borrow::Borrow() {
  thread_local ScratchBuffers buffers;
  assert(!buffers.in_use_ && "a layer search never starts another on the same thread");
  buffers.in_use_ = true;
  buffers.visited.reset();
  buffers.candidates.clear();
  buffers.results.clear();
  buffers.fresh.clear();
  buffers_ = &buffers;
}

ScratchBuffers::Borrow::~Borrow() { buffers_->in_use_ = false; }

DistanceMemo& DistanceMemo::local() {
  thread_local DistanceMemo memo;
  return memo;
}

}  // namespace brivak::index
