/*
 * Lends each thread its own buffer pair, tracking the loan in one flag.
 */
#include "index/src/decode_buffers.h"

#include <cassert>

namespace brivak::index {

DecodeBuffers::DecodeBuffers() {
  first_.reserve(kInitialCapacity);
  second_.reserve(kInitialCapacity);
}

DecodeBuffers::Lease DecodeBuffers::borrow() {
  thread_local DecodeBuffers buffers;
  assert(!buffers.leased_ && "decode buffers borrowed twice on one thread");
  buffers.leased_ = true;
  // Lease cannot be copied; it is built directly in the caller's object.
  return Lease(buffers);
}

DecodeBuffers::Lease::~Lease() { owner_.leased_ = false; }

}  // namespace brivak::index
