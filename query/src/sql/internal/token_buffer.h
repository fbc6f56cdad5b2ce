#pragma once
// A spare token list per thread, so that statement after statement lexed on one thread
// reuses one list's memory. A long statement's list is larger than the allocator's mapping
// threshold, so without the spare every such statement would map fresh pages, fault them
// in and unmap them again when its parse ends.
//
// At most one list is kept per thread, and only one of at most kMaxRetainedTokenBytes of
// capacity: a burst of huge statements leaves nothing larger behind, and its memory goes
// back to the system as before.
// Thread safety: each thread has its own spare; both functions touch only the caller's.

#include <cstddef>
#include <vector>

#include "query/src/sql/token.h"

namespace brivak::query::sql::internal {

inline constexpr size_t kMaxRetainedTokenBytes = size_t{1} << 20;

// This thread's spare list, empty, with the capacity it had (none when there is no spare).
// The thread holds no spare afterwards.
std::vector<Token> take_token_buffer();

// Keeps `tokens`' memory as this thread's spare when its capacity is within the bound and
// larger than the spare's; `tokens` is then left empty without capacity. Otherwise leaves
// `tokens` as it was, for its owner to free.
void recycle_token_buffer(std::vector<Token>& tokens);

}  // namespace brivak::query::sql::internal
