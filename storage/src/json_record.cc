/*
 * Parses a JSON text straight into a list of typed values without building a document tree.
 * read_json_record drives nlohmann's SAX parser over CountingIterator, and the parser calls
 * RecordHandler with what it finds. The handler follows the nesting depth and the current field,
 * checks each value against that field and stores it; a callback that returns false stops the
 * parse. Iterator and handler share one `consumed` counter in read_json_record's frame, which
 * gives the handler's errors their position. Values are taken only after the parser reports
 * success.
 */
#include "storage/src/json_record.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brivak::storage {
namespace {

using Json = nlohmann::json;

// A character iterator that records how far the parser has read, so that errors found by
// the handler can name a line and column as the parser's own errors do.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // Copies of the iterator share one counter, so the maximum keeps a copy that lags behind from
    // moving the position back.
    if (consumed_ != nullptr) {
      *consumed_ = std::max(*consumed_, static_cast<size_t>(p_ - base_));
    }
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares positions only, so the counting start iterator can meet an end iterator that has no
  // counter.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  size_t* consumed_ = nullptr;
};

const char* type_name(JsonFieldType t) {
  switch (t) {
    case JsonFieldType::kU32:
      return "u32";
    case JsonFieldType::kU64:
      return "u64";
    case JsonFieldType::kBool:
      return "a boolean";
    case JsonFieldType::kString:
      return "a string";
  }
  return "";
}

// Invariants: depth_ counts the open containers, so 1 means directly inside the record and more
// means inside an ignored member. current_ is set by key() in an object and by next_array_slot()
// in an array; -1 means the coming value is skipped. The text, the fields and the counter are only
// referred to and must outlive the handler.
class RecordHandler {
 public:
  RecordHandler(std::string_view text, std::span<const JsonField> fields, const size_t* consumed)
      : text_(text), fields_(fields), consumed_(consumed), values_(fields.size()),
        seen_(fields.size(), false) {}

  bool null() { return scalar("null", std::nullopt, std::nullopt, nullptr); }
  bool boolean(bool v) { return scalar("boolean", std::nullopt, v, nullptr); }
  // A negative value goes on without a number, so a numeric field refuses it while the message
  // still shows it.
  bool number_integer(Json::number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<uint64_t>(v));
    return scalar(fmt::format("integer `{}`", v), std::nullopt, std::nullopt, nullptr);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return scalar(fmt::format("integer `{}`", v), v, std::nullopt, nullptr);
  }
  // Passing no number makes a numeric field refuse even `1.0`. An integer too large for 64 bits
  // also arrives here, because the parser falls back to floating point.
  bool number_float(Json::number_float_t, const Json::string_t& s) {
    return scalar(fmt::format("floating point `{}`", s), std::nullopt, std::nullopt, nullptr);
  }
  bool string(Json::string_t& v) { return scalar("string", std::nullopt, std::nullopt, &v); }
  bool binary(Json::binary_t&) { return scalar("binary", std::nullopt, std::nullopt, nullptr); }

  bool start_object(std::size_t) { return start_container(false, "map"); }
  // Nested keys are ignored, so they can neither fill a field nor count as its duplicate. An
  // unknown name leaves current_ at -1 and may repeat.
  bool key(Json::string_t& k) {
    if (depth_ != 1) return true;
    current_ = -1;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == k) {
        if (seen_[i]) return fail(fmt::format("duplicate field `{}`", k));
        current_ = static_cast<int>(i);
        break;
      }
    }
    return true;
  }
  bool end_object() {
    --depth_;
    if (depth_ == 0) return finish();
    if (depth_ == 1) current_ = -1;
    return true;
  }
  bool start_array(std::size_t) { return start_container(true, "sequence"); }
  bool end_array() {
    --depth_;
    if (depth_ == 0) return finish();
    if (depth_ == 1 && !top_is_array_) current_ = -1;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag, keep the message.
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    // An error already set by fail() is more specific and is kept.
    if (error_.empty()) error_ = what;
    return false;
  }

  std::string take_error() { return std::move(error_); }
  std::vector<JsonFieldValue> take_values() { return std::move(values_); }

 private:
  // One scalar value event; exactly one of number, boolean, text is set for the matching
  // JSON kinds.
  bool scalar(const std::string& kind, std::optional<uint64_t> number, std::optional<bool> boolean,
              Json::string_t* text) {
    if (depth_ == 0) return fail("invalid type: " + kind + ", expected a map or a sequence");
    if (depth_ > 1) return true;  // inside an ignored member
    if (top_is_array_) {
      // The element claims its slot before its type is checked, so an error can name the field.
      if (!next_array_slot()) return false;
    } else if (current_ < 0) {
      return true;  // an unknown member
    }
    const JsonField& f = fields_[static_cast<size_t>(current_)];
    JsonFieldValue& out = values_[static_cast<size_t>(current_)];
    switch (f.type) {
      case JsonFieldType::kU32:
      case JsonFieldType::kU64: {
        if (!number) return wrong_type(kind);
        uint64_t max = f.type == JsonFieldType::kU32 ? UINT32_MAX : UINT64_MAX;
        // For a u32 field, 4294967295 passes and 4294967296 fails here; for a u64 field the test
        // cannot fail.
        if (*number > max) {
          return fail(fmt::format("invalid value: {}, expected {} for field `{}`", kind,
                                  type_name(f.type), f.name));
        }
        out.number = *number;
        break;
      }
      case JsonFieldType::kBool:
        if (!boolean) return wrong_type(kind);
        out.boolean = *boolean;
        break;
      case JsonFieldType::kString:
        if (text == nullptr) return wrong_type(kind);
        // Takes the string out of the parser's own buffer, which the callback receives by
        // non-const reference.
        out.text = std::move(*text);
        break;
    }
    // Reached only once the value is stored; key() and finish() rely on this mark.
    seen_[static_cast<size_t>(current_)] = true;
    if (!top_is_array_) current_ = -1;
    return true;
  }

  // The outermost container decides between object and array form. One level down, a container is
  // accepted only as the value of an unknown member, and the greater depth then makes everything
  // in it ignored.
  bool start_container(bool is_array, const char* kind) {
    if (depth_ == 0) {
      top_is_array_ = is_array;
    } else if (depth_ == 1) {
      if (top_is_array_) {
        if (!next_array_slot()) return false;
        return wrong_type(kind);
      }
      if (current_ >= 0) return wrong_type(kind);
    }
    ++depth_;
    return true;
  }

  // Moves to the next positional field of a top-level array.
  bool next_array_slot() {
    ++array_index_;
    if (array_index_ >= fields_.size()) {
      return fail(fmt::format("trailing elements: expected {} elements", fields_.size()));
    }
    current_ = static_cast<int>(array_index_);
    return true;
  }

  bool wrong_type(const std::string& kind) {
    const JsonField& f = fields_[static_cast<size_t>(current_)];
    return fail(fmt::format("invalid type: {}, expected {} for field `{}`", kind,
                            type_name(f.type), f.name));
  }

  // Runs when the outermost container closes and reports the first unfilled field in field order.
  // For an array, the last index plus one is the length: `[1, "x", true]` ends at index 2, so the
  // length is 3, and an empty array wraps to 0.
  bool finish() {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!seen_[i]) {
        if (top_is_array_) {
          return fail(fmt::format("invalid length {}, expected {} elements", array_index_ + 1,
                                  fields_.size()));
        }
        return fail(fmt::format("missing field `{}`", fields_[i].name));
      }
    }
    return true;
  }

  bool fail(const std::string& message) {
    size_t off = std::min(*consumed_, text_.size());
    size_t line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + off, '\n'));
    size_t last_nl = text_.substr(0, off).rfind('\n');
    size_t column = last_nl == std::string_view::npos ? off : off - last_nl - 1;
    error_ = fmt::format("{} at line {} column {}", message, line, column);
    return false;
  }

  std::string_view text_;
  std::span<const JsonField> fields_;
  const size_t* consumed_;
  std::vector<JsonFieldValue> values_;
  std::vector<bool> seen_;
  int depth_ = 0;
  bool top_is_array_ = false;
  int current_ = -1;                 // field index of the member or element being read
  size_t array_index_ = SIZE_MAX;    // position in a top-level array (wraps to 0 first)
  std::string error_;
};

}  // namespace

Result<std::vector<JsonFieldValue>, std::string> read_json_record(
    std::string_view text, std::span<const JsonField> fields) {
  size_t consumed = 0;
  RecordHandler handler(text, fields, &consumed);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), nullptr);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Exceptions thrown during the parse become an error result here, without a line and column
    // added.
    return make_err(std::string(e.what()));
  }
  // A complete record is not enough: in strict mode, text after the closing bracket still fails
  // the parse after finish() has succeeded.
  if (!ok) {
    std::string error = handler.take_error();
    if (error.empty()) error = "invalid JSON";
    return make_err(std::move(error));
  }
  return handler.take_values();
}

}  // namespace brivak::storage
