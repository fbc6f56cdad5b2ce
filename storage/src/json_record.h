#pragma once
// Strict reader for the store's small JSON files (keyring, WAL manifest): one flat record
// of named scalar fields, given either as an object (members matched by name, unknown
// members ignored, each known member exactly once) or as an array of the values in field
// order. Numbers must be non-negative integers that fit the field; nothing may follow the
// value but white space.
//
// Errors are the parser's text with the line and column where it stopped, e.g.
// "missing field `mac` at line 11 column 1".
// Thread safety: pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"

namespace brivak::storage {

enum class JsonFieldType : uint8_t { kU32, kU64, kBool, kString };

struct JsonField {
  std::string_view name;
  JsonFieldType type;
};

struct JsonFieldValue {
  uint64_t number = 0;   // kU32, kU64
  bool boolean = false;  // kBool
  std::string text;      // kString
};

// On success the result holds one value per field, in field order.
Result<std::vector<JsonFieldValue>, std::string> read_json_record(
    std::string_view text, std::span<const JsonField> fields);

}  // namespace brivak::storage
