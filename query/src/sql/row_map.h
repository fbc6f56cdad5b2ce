#pragma once
// RowMap: one SQL row, column key to value, with no column order. Rows of one table hold
// bare column names; rows built by FROM and JOIN resolution hold every value under
// "qualifier.column" and under the bare name.

#include <string>
#include <unordered_map>

#include "core/src/briv_value.h"

namespace brivak::query {

using RowMap = std::unordered_map<std::string, BrivValue>;

}  // namespace brivak::query
