#include "storage/src/packed_row.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/src/unicode.h"

namespace brivak::storage {
namespace {

constexpr size_t bitmap_len(size_t n) { return (n + 7) / 8; }

void put_u32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

void append_u64(std::string& out, uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out.append(bytes, 8);  // one append: the byte-at-a-time form grows the string 8 times
}

// Little-endian reads in one load each (the byte-at-a-time form is not fused by the
// compiler, and every row check and decode reads several).
uint64_t read_u64(std::string_view s, size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint32_t read_u32(std::string_view s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// 2^63 as a double: the first double no int64 reaches.
constexpr double kTwo63 = 9223372036854775808.0;

std::optional<int64_t> exact_int_of_double(double d) {
  if (!(d >= -kTwo63 && d < kTwo63) || std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<uint64_t> exact_uint_of_double(double d) {
  if (!(d >= 0.0 && d < 2.0 * kTwo63) || std::trunc(d) != d) return std::nullopt;
  return static_cast<uint64_t>(d);
}

std::optional<double> exact_double_of_int(int64_t i) {
  double d = static_cast<double>(i);
  auto back = exact_int_of_double(d);
  if (!back || *back != i) return std::nullopt;
  return d;
}

std::optional<double> exact_double_of_uint(uint64_t u) {
  double d = static_cast<double>(u);
  auto back = exact_uint_of_double(d);
  if (!back || *back != u) return std::nullopt;
  return d;
}

// The value to store for `v` in a column of type `t`: `v` itself, or its exact conversion
// written to `*scratch`; nullptr when it cannot be stored. Null passes for every type
// (NOT NULL is the SQL layer's check). Texts and byte strings are never copied.
const BrivValue* fit_to_column(const BrivValue& v, PackedColumnType t, BrivValue* scratch) {
  using Tag = BrivValue::Tag;
  const Tag k = v.tag();
  if (k == Tag::kNull) return &v;
  auto converted = [&](BrivValue c) {
    *scratch = std::move(c);
    return scratch;
  };
  switch (t) {
    case PackedColumnType::kBool:
      return k == Tag::kBool ? &v : nullptr;
    case PackedColumnType::kText:
      return k == Tag::kText ? &v : nullptr;
    case PackedColumnType::kBinary:
      return k == Tag::kBinary ? &v : nullptr;
    case PackedColumnType::kInt:
      if (k == Tag::kInt) return &v;
      if (k == Tag::kUInt && v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return converted(BrivValue::integer(static_cast<int64_t>(v.as_uint())));
      if (k == Tag::kFloat) {
        if (auto i = exact_int_of_double(v.as_float())) return converted(BrivValue::integer(*i));
      }
      return nullptr;
    case PackedColumnType::kUInt:
      if (k == Tag::kUInt) return &v;
      if (k == Tag::kInt && v.as_int() >= 0)
        return converted(BrivValue::uinteger(static_cast<uint64_t>(v.as_int())));
      if (k == Tag::kFloat) {
        if (auto u = exact_uint_of_double(v.as_float())) return converted(BrivValue::uinteger(*u));
      }
      return nullptr;
    case PackedColumnType::kFloat:
      if (k == Tag::kFloat) return &v;
      if (k == Tag::kInt) {
        if (auto d = exact_double_of_int(v.as_int())) return converted(BrivValue::floating(*d));
      }
      if (k == Tag::kUInt) {
        if (auto d = exact_double_of_uint(v.as_uint())) return converted(BrivValue::floating(*d));
      }
      return nullptr;
    case PackedColumnType::kNull:
      return nullptr;
  }
  return nullptr;
}

void append_value(std::string& out, const BrivValue& v) {
  using Tag = BrivValue::Tag;
  switch (v.tag()) {
    case Tag::kBool:
      out.push_back(v.as_bool() ? 1 : 0);
      break;
    case Tag::kInt:
      append_u64(out, static_cast<uint64_t>(v.as_int()));
      break;
    case Tag::kUInt:
      append_u64(out, v.as_uint());
      break;
    case Tag::kFloat: {
      uint64_t bits;
      double d = v.as_float();
      std::memcpy(&bits, &d, 8);
      append_u64(out, bits);
      break;
    }
    case Tag::kText: {
      const std::string& s = v.as_text();
      size_t at = out.size();
      out.resize(at + 4);
      put_u32(out, at, static_cast<uint32_t>(s.size()));
      out.append(s);
      break;
    }
    case Tag::kBinary: {
      const auto& b = v.as_binary();
      size_t at = out.size();
      out.resize(at + 4);
      put_u32(out, at, static_cast<uint32_t>(b.size()));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case Tag::kNull:
    case Tag::kArray:
    case Tag::kObject:
    case Tag::kRef:
      break;
  }
}

size_t encoded_len(const BrivValue& v) {
  using Tag = BrivValue::Tag;
  switch (v.tag()) {
    case Tag::kBool:
      return 1;
    case Tag::kInt:
    case Tag::kUInt:
    case Tag::kFloat:
      return 8;
    case Tag::kText:
      return 4 + v.as_text().size();
    case Tag::kBinary:
      return 4 + v.as_binary().size();
    case Tag::kNull:
    case Tag::kArray:
    case Tag::kObject:
    case Tag::kRef:
      return 0;
  }
  return 0;
}

// Column `index` of a row with `column_count` columns whose offset table starts at
// `offsets_start`, as `Out` (std::optional<BrivValue> or BrivValue): Out() when there is no
// such column; Null for a set null bit, a value starting at or past the end, a truncated
// value, or (when kCheckText) Text that is not valid UTF-8. Reads no byte outside `data`.
template <typename Out, bool kCheckText>
Out decode_column(std::string_view data, size_t offsets_start, size_t column_count, size_t index,
                  PackedColumnType column_type) {
  if (index >= column_count) return Out();
  if ((static_cast<uint8_t>(data[index / 8]) >> (index % 8)) & 1u) return BrivValue::null();
  const size_t entry = read_u32(data, offsets_start + 4 * index);
  const size_t p = offsets_start + 4 * column_count + entry;
  if (p >= data.size()) return BrivValue::null();
  const size_t r = data.size() - p;
  switch (column_type) {
    case PackedColumnType::kBool:
      return BrivValue::boolean(data[p] != 0);
    case PackedColumnType::kInt:
      if (r < 8) return BrivValue::null();
      return BrivValue::integer(static_cast<int64_t>(read_u64(data, p)));
    case PackedColumnType::kUInt:
      if (r < 8) return BrivValue::null();
      return BrivValue::uinteger(read_u64(data, p));
    case PackedColumnType::kFloat: {
      if (r < 8) return BrivValue::null();
      uint64_t bits = read_u64(data, p);
      double d;
      std::memcpy(&d, &bits, 8);
      return BrivValue::floating(d);
    }
    case PackedColumnType::kText: {
      if (r < 4) return BrivValue::null();
      const size_t len = read_u32(data, p);
      if (r - 4 < len) return BrivValue::null();
      std::string_view s(data.data() + p + 4, len);
      if (kCheckText && !is_valid_utf8(s)) return BrivValue::null();
      return BrivValue::text(std::string(s));
    }
    case PackedColumnType::kBinary: {
      if (r < 4) return BrivValue::null();
      const size_t len = read_u32(data, p);
      if (r - 4 < len) return BrivValue::null();
      const auto* bytes = reinterpret_cast<const uint8_t*>(data.data() + p + 4);
      return BrivValue::binary(BrivValue::Bytes(bytes, bytes + len));
    }
    case PackedColumnType::kNull:
      return BrivValue::null();
  }
  return BrivValue::null();
}

}  // namespace

std::string_view packed_column_type_name(PackedColumnType t) {
  switch (t) {
    case PackedColumnType::kBool:
      return "Bool";
    case PackedColumnType::kInt:
      return "Int";
    case PackedColumnType::kUInt:
      return "UInt";
    case PackedColumnType::kFloat:
      return "Float";
    case PackedColumnType::kText:
      return "Text";
    case PackedColumnType::kBinary:
      return "Binary";
    case PackedColumnType::kNull:
      return "Null";
  }
  return "Null";
}

std::string_view value_kind_name(const BrivValue& v) {
  using Tag = BrivValue::Tag;
  switch (v.tag()) {
    case Tag::kNull:
      return "Null";
    case Tag::kBool:
      return "Bool";
    case Tag::kInt:
      return "Int";
    case Tag::kUInt:
      return "UInt";
    case Tag::kFloat:
      return "Float";
    case Tag::kText:
      return "Text";
    case Tag::kBinary:
      return "Binary";
    case Tag::kArray:
      return "Array";
    case Tag::kObject:
      return "Object";
    case Tag::kRef:
      return "Ref";
  }
  return "Null";
}

Status<BrivakError> check_table_name(std::string_view table) {
  if (table.size() > kMaxTableNameBytes) {
    return make_err(BrivakError::invalid_argument(
        fmt::format("Table name too long: {} bytes (maximum {})", table.size(), kMaxTableNameBytes)));
  }
  return ok_status<BrivakError>();
}

RowKey::RowKey(std::string_view table, uint64_t row_id) {
  const size_t name_len = std::min(table.size(), kMaxTableNameBytes);
  std::memcpy(buf_, table.data(), name_len);
  buf_[name_len] = '/';
  char* end = std::to_chars(buf_ + name_len + 1, buf_ + kCapacity, row_id).ptr;
  len_ = static_cast<size_t>(end - buf_);
}

std::optional<uint64_t> parse_row_id(std::string_view key) {
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = key.substr(slash + 1);
  if (!is_row_id(digits)) return std::nullopt;
  uint64_t id = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), id);
  return id;
}

namespace {

// A column's value as a row is packed: a value to encode (`value`), the stored bytes of
// an unchanged column (`bytes`), or neither (null).
struct PackSlot {
  const BrivValue* value = nullptr;
  std::string_view bytes;
  bool present = false;  // not null
  BrivValue scratch;     // an exactly converted number
};

// Appends the row of `slots` (n of them) to `out`, every slot already fitted.
void append_slots(const PackSlot* slots, size_t n, size_t value_bytes, std::string& out) {
  const size_t base = out.size();
  const size_t b = bitmap_len(n);
  const size_t v_start = b + 4 * n;
  out.reserve(base + v_start + value_bytes);  // one allocation for the whole row
  out.resize(base + v_start, '\0');
  for (size_t i = 0; i < n; ++i) {
    if (!slots[i].present) out[base + i / 8] = static_cast<char>(out[base + i / 8] | (1u << (i % 8)));
  }
  for (size_t i = 0; i < n; ++i) {
    put_u32(out, base + b + 4 * i, static_cast<uint32_t>(out.size() - base - v_start));
    if (slots[i].value != nullptr) {
      append_value(out, *slots[i].value);
    } else if (slots[i].present) {
      out.append(slots[i].bytes);
    }
  }
}

// Fits `given` (nullptr: none) to `col` in `slot`, adding its encoded length to
// `value_bytes`; false when the column cannot hold it.
bool fit_slot(const PackedColumn& col, const BrivValue* given, PackSlot& slot, size_t& value_bytes) {
  if (given == nullptr || given->is_null()) return true;
  const BrivValue* fit = fit_to_column(*given, col.column_type, &slot.scratch);
  if (fit == nullptr) return false;
  value_bytes += encoded_len(*fit);
  slot.value = fit;
  slot.present = true;
  return true;
}

BrivakError refused_value(const PackedColumn& col, const BrivValue& given) {
  return BrivakError::invalid_argument(fmt::format("Column '{}' of type {} cannot hold a value of kind {}", col.name,
                                                   packed_column_type_name(col.column_type),
                                                   value_kind_name(given)));
}

// The slots of a row: a row of a few columns (the common table) fits them on the stack,
// so packing it allocates at most its output.
class PackSlots {
 public:
  explicit PackSlots(size_t n) : heap_(n > kStackSlots ? n : 0) {}
  PackSlot* data() { return heap_.empty() ? stack_.data() : heap_.data(); }

 private:
  static constexpr size_t kStackSlots = 8;
  std::array<PackSlot, kStackSlots> stack_;
  std::vector<PackSlot> heap_;
};

// Appends the row whose column i `fill(i, slot, value_bytes)` fits into `slot` (adding its
// encoded length to `value_bytes`) to `out`. `fill` returns the value the column refuses,
// or nullptr; every column is fitted first, so a refused row leaves nothing half-built.
template <typename Fill>
Status<BrivakError> append_filled(const PackedTableSchema& schema, const Fill& fill, std::string& out) {
  const size_t n = schema.columns.size();
  if (n == 0) {
    out.push_back('\0');
    return ok_status<BrivakError>();
  }
  PackSlots storage(n);
  PackSlot* const slots = storage.data();
  size_t value_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (const BrivValue* refused = fill(i, slots[i], value_bytes)) {
      return make_err(refused_value(schema.columns[i], *refused));
    }
  }
  append_slots(slots, n, value_bytes, out);
  return ok_status<BrivakError>();
}

// pack_row with `value_of(i)` the value of column i (nullptr: none), appended to `out`.
template <typename ValueOf>
Status<BrivakError> append_columns(const PackedTableSchema& schema, const ValueOf& value_of, std::string& out) {
  return append_filled(
      schema,
      [&](size_t i, PackSlot& slot, size_t& value_bytes) -> const BrivValue* {
        const BrivValue* given = value_of(i);
        return fit_slot(schema.columns[i], given, slot, value_bytes) ? nullptr : given;
      },
      out);
}

template <typename ValueOf>
Result<std::string, BrivakError> pack_columns(const PackedTableSchema& schema, const ValueOf& value_of) {
  std::string out;
  BRIVAK_TRY(append_columns(schema, value_of, out));
  return out;
}

}  // namespace

Result<std::string, BrivakError> pack_row(const PackedTableSchema& schema, const RowValues& values) {
  return pack_columns(schema, [&](size_t i) -> const BrivValue* {
    auto it = values.find(schema.columns[i].name);
    return it == values.end() ? nullptr : &it->second;
  });
}

Result<std::string, BrivakError> pack_row_values(const PackedTableSchema& schema, std::span<const BrivValue> values) {
  return pack_columns(schema, [&](size_t i) { return i < values.size() ? &values[i] : nullptr; });
}

Status<BrivakError> append_packed_row(const PackedTableSchema& schema, std::span<const BrivValue> values,
                                      std::string& out) {
  return append_columns(schema, [&](size_t i) { return i < values.size() ? &values[i] : nullptr; }, out);
}

Status<BrivakError> append_repacked_row(const PackedTableSchema& schema, const PackedRowView& old,
                                        std::span<const BrivValue> values, const std::vector<bool>& replaced,
                                        std::string& out) {
  return append_filled(
      schema,
      [&](size_t i, PackSlot& slot, size_t& value_bytes) -> const BrivValue* {
        const PackedColumn& col = schema.columns[i];
        if (i < replaced.size() && replaced[i]) {
          const BrivValue* given = i < values.size() ? &values[i] : nullptr;
          return fit_slot(col, given, slot, value_bytes) ? nullptr : given;
        }
        // A stored value decodes to what packs back to the same bytes (its layout was
        // checked: fixed widths, Bool 0 or 1, valid Text), so it is copied; a column of no
        // type reads as NULL.
        if (i >= old.column_count() || old.null_bit(i) || col.column_type == PackedColumnType::kNull) return nullptr;
        slot.bytes = old.column_bytes(i);
        slot.present = true;
        value_bytes += slot.bytes.size();
        return nullptr;
      },
      out);
}

namespace {

// Walks `data` against `schema`'s layout and tells whether the row fits. At the first misfit
// it calls `on_misfit(detail)` once, where `detail()` formats the explanation: a caller that
// only wants the verdict never pays for the text.
template <typename OnMisfit>
bool walk_row_layout(std::string_view data, const PackedTableSchema& schema, OnMisfit&& on_misfit) {
  auto misfit = [&](auto&& detail) {
    on_misfit(detail);
    return false;
  };
  const size_t n = schema.columns.size();
  if (n == 0) {
    if (data.size() == 1 && data[0] == '\0') return true;
    return misfit([&] {
      return fmt::format("a row of a table without columns is one zero byte, not {} bytes", data.size());
    });
  }
  const size_t b = bitmap_len(n);
  const size_t v_start = b + 4 * n;
  if (data.size() < v_start) {
    return misfit([&] { return fmt::format("PackedRow data too short: {} < {}", data.size(), v_start); });
  }
  if (n % 8 != 0 && (static_cast<uint8_t>(data[b - 1]) >> (n % 8)) != 0) {
    return misfit([] { return std::string("null bits are set past the last column"); });
  }
  const size_t area = data.size() - v_start;
  size_t pos = 0;  // where the next column's value must start, in the value area
  for (size_t i = 0; i < n; ++i) {
    const PackedColumn& col = schema.columns[i];
    const size_t entry = read_u32(data, b + 4 * i);
    if (entry != pos) {
      return misfit([&] {
        return fmt::format("column '{}' starts at offset {} where {} was expected", col.name, entry, pos);
      });
    }
    if ((static_cast<uint8_t>(data[i / 8]) >> (i % 8)) & 1u) continue;
    const size_t left = area - pos;
    const size_t at = v_start + pos;
    size_t width = 0;
    switch (col.column_type) {
      case PackedColumnType::kBool:
        width = 1;
        break;
      case PackedColumnType::kInt:
      case PackedColumnType::kUInt:
      case PackedColumnType::kFloat:
        width = 8;
        break;
      case PackedColumnType::kText:
      case PackedColumnType::kBinary:
        width = left < 4 ? 4 : 4 + size_t{read_u32(data, at)};
        break;
      case PackedColumnType::kNull:
        break;
    }
    if (width > left) {
      return misfit([&] {
        return fmt::format("column '{}' of type {} runs past the end of the row", col.name,
                           packed_column_type_name(col.column_type));
      });
    }
    if (col.column_type == PackedColumnType::kBool && static_cast<uint8_t>(data[at]) > 1) {
      return misfit([&] {
        return fmt::format("column '{}' of type Bool holds the byte {}", col.name, static_cast<uint8_t>(data[at]));
      });
    }
    if (col.column_type == PackedColumnType::kText && !is_valid_utf8(data.substr(at + 4, width - 4))) {
      return misfit([&] { return fmt::format("column '{}' of type Text holds bytes that are not UTF-8", col.name); });
    }
    pos += width;
  }
  if (pos != area) return misfit([&] { return fmt::format("{} bytes follow the last column", area - pos); });
  return true;
}

}  // namespace

bool row_fits_layout(std::string_view data, const PackedTableSchema& schema) {
  return walk_row_layout(data, schema, [](auto&&) {});
}

Status<BrivakError> check_row_layout(std::string_view data, const PackedTableSchema& schema) {
  std::string detail;
  if (walk_row_layout(data, schema, [&](auto&& make_detail) { detail = make_detail(); })) {
    return ok_status<BrivakError>();
  }
  return make_err(BrivakError::corruption(
      fmt::format("Row does not fit the layout of table '{}': {}", schema.name, detail)));
}

Result<PackedRowView, BrivakError> PackedRowView::from_stored(std::string_view data,
                                                              const PackedTableSchema& schema) {
  // Fitting rows are the rule: the explaining walk runs only to name a misfit.
  if (!row_fits_layout(data, schema)) BRIVAK_TRY(check_row_layout(data, schema));
  return PackedRowView(data, static_cast<uint16_t>(schema.columns.size()));
}

RowLayoutCheck::RowLayoutCheck(const PackedTableSchema& schema) : schema_(schema) {
  const size_t n = schema.columns.size();
  for (const PackedColumn& c : schema.columns) {
    if (c.column_type != PackedColumnType::kInt && c.column_type != PackedColumnType::kUInt &&
        c.column_type != PackedColumnType::kFloat) {
      return;
    }
  }
  if (n == 0) return;
  const size_t b = bitmap_len(n);
  header_.assign(b + 4 * n, '\0');
  for (size_t i = 0; i < n; ++i) put_u32(header_, b + 4 * i, static_cast<uint32_t>(8 * i));
  full_size_ = header_.size() + 8 * n;
  if (header_.size() > 16) return;
  // Words as a row's bytes load them; the masks keep the header's bytes of each.
  auto word = [](std::string_view bytes, size_t at, size_t len) {
    char buf[8] = {};
    std::memcpy(buf, bytes.data() + at, len);
    uint64_t w;
    std::memcpy(&w, buf, 8);
    return w;
  };
  const std::string ones(16, '\xff');
  const size_t head_len = std::min<size_t>(8, header_.size());
  head_ = word(header_, 0, head_len);
  head_mask_ = word(ones, 0, head_len);
  tail_at_ = header_.size() > 8 ? header_.size() - 8 : 0;
  tail_ = word(header_, tail_at_, header_.size() - tail_at_);
  tail_mask_ = word(ones, 0, header_.size() - tail_at_);
}

PackedRow::PackedRow(std::string data, uint16_t column_count)
    : data_(std::move(data)), column_count_(column_count) {}

Result<PackedRow, BrivakError> PackedRow::from_stored(std::string data, const PackedTableSchema& schema) {
  if (!row_fits_layout(data, schema)) BRIVAK_TRY(check_row_layout(data, schema));
  return PackedRow(std::move(data), static_cast<uint16_t>(schema.columns.size()));
}

std::optional<BrivValue> PackedRow::get_column(size_t index, PackedColumnType column_type) const {
  return view().get_column(index, column_type);
}

std::optional<BrivValue> PackedRowView::get_column(size_t index, PackedColumnType column_type) const {
  return decode_column<std::optional<BrivValue>, /*kCheckText=*/true>(data_, offsets_start_,
                                                                      column_count_, index, column_type);
}

std::string_view PackedRowView::column_bytes(size_t index) const {
  if (null_bit(index)) return {};
  const size_t v_start = offsets_start_ + 4 * size_t{column_count_};
  const size_t begin = v_start + read_u32(data_, offsets_start_ + 4 * index);
  const size_t end = index + 1 < column_count_ ? v_start + read_u32(data_, offsets_start_ + 4 * (index + 1))
                                               : data_.size();
  return data_.substr(begin, end - begin);
}

void PackedRowView::read_checked_column(size_t index, PackedColumnType column_type,
                                        BrivValue& out) const {
  out = decode_column<BrivValue, /*kCheckText=*/false>(data_, offsets_start_, column_count_, index,
                                                       column_type);
}

}  // namespace brivak::storage
