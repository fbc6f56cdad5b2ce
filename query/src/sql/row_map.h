#pragma once
// RowMap: one SQL row, column key to value, with no column order. Rows of one table hold
// bare column names; rows built by FROM and JOIN resolution hold every value under
// "qualifier.column" and under the bare name.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/briv_value.h"

namespace brivak::query {

using RowMap = std::unordered_map<std::string, BrivValue>;

// Rows in column slots hold `names.size()` values per row, column c of row r at
// values[r * names.size() + c].

// The slot of `name` among `names`: the first of that name, nothing when none has it.
inline std::optional<size_t> slot_of(std::span<const std::string> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Row `r` of rows in column slots as a RowMap keyed by `names`.
inline RowMap row_map(std::span<const std::string> names, std::span<const BrivValue> values, size_t r) {
  RowMap row;
  const size_t width = names.size();
  row.reserve(width);
  for (size_t c = 0; c < width; ++c) row.emplace(names[c], values[r * width + c]);
  return row;
}

}  // namespace brivak::query
