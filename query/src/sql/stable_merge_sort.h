#pragma once
// A stable merge sort for orderings that are not strict weak orders (the SQL value
// orderings call a text equal to every number, so "equal" is not transitive). std::sort
// and std::stable_sort may misbehave on such an ordering; this sort only ever asks whether
// the right element goes before the left one, always terminates, and keeps equal elements
// in their input order.
// Thread safety: sorts the caller's vector; no shared state.

#include <cstddef>
#include <utility>
#include <vector>

namespace brivak::query {

// Sorts `items` so that, wherever `before(b, a)` held for a right-hand b at a merge step,
// b was placed first; elements for which it never held keep their order.
template <typename T, typename Before>
void stable_merge_sort(std::vector<T>& items, Before before) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer;
  buffer.reserve(n);
  for (size_t width = 1; width < n; width *= 2) {
    buffer.clear();
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid;
      while (i < mid && j < hi) {
        if (before(items[j], items[i])) {
          buffer.push_back(std::move(items[j++]));
        } else {
          buffer.push_back(std::move(items[i++]));
        }
      }
      while (i < mid) buffer.push_back(std::move(items[i++]));
      while (j < hi) buffer.push_back(std::move(items[j++]));
    }
    items.swap(buffer);
  }
}

}  // namespace brivak::query
