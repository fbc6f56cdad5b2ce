#pragma once
// Packed rows: how a table row is stored as one value under its row key.
//
// Layout for a schema of n columns (integers little-endian):
//   [0, B)            null bitmap, B = ceil(n / 8); bit i set means column i is null
//   [B, B + 4n)       offset table: u32 per column, counted from the value area V = B + 4n
//   [V, end)          the values of the non-null columns, in column order, back to back
// Values: Bool 1 byte; Int, UInt, Float 8 bytes; Text and Binary a u32 length then bytes.
// A null column's offset equals the next column's. A table without columns is stored as one
// zero byte, because the log records an empty value as a deletion.
//
// Row keys are "<table>/<row id in decimal>"; table names are at most 43 bytes, so a key
// holds the whole name and any u64 id (64 bytes) and no two tables share a key.
//
// Thread safety: plain values and pure functions.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/briv_value.h"
#include "core/src/brivak_error.h"
#include "core/src/result.h"

namespace brivak::storage {

// The type byte of a packed column. Never renumber.
enum class PackedColumnType : uint8_t {
  kBool = 0,
  kInt = 1,
  kUInt = 2,
  kFloat = 3,
  kText = 4,
  kBinary = 5,
  kNull = 6,
};

// The type name a client sees in refusals ("Int", "Text", ...).
std::string_view packed_column_type_name(PackedColumnType t);
// The variant name of a value ("Null", "Int", "Array", ...).
std::string_view value_kind_name(const BrivValue& v);

struct PackedColumn {
  std::string name;
  bool nullable = true;
  PackedColumnType column_type = PackedColumnType::kNull;
};

struct PackedTableSchema {
  std::string name;
  std::vector<PackedColumn> columns;
};

// Longest table name a row key can hold in full.
inline constexpr size_t kMaxTableNameBytes = 43;

// InvalidArgument "Table name too long: {} bytes (maximum 43)" when `table` is longer than
// kMaxTableNameBytes, else success.
Status<BrivakError> check_table_name(std::string_view table);

// The key of row `row_id` of `table`, built without allocation. `table` must have passed
// check_table_name (longer names are cut, which callers never let happen).
class RowKey {
 public:
  static constexpr size_t kCapacity = kMaxTableNameBytes + 1 + 20;

  RowKey(std::string_view table, uint64_t row_id);
  std::string_view view() const { return std::string_view(buf_, len_); }

 private:
  char buf_[kCapacity];
  size_t len_ = 0;
};

// Whether `digits` is a row id as RowKey writes it: a u64 in decimal without leading zeros.
// Inline: the SQL layer calls it once per scanned row.
inline bool is_row_id(std::string_view digits) {
  constexpr std::string_view kMaxId = "18446744073709551615";
  if (digits.empty() || digits.size() > kMaxId.size() || (digits.size() > 1 && digits[0] == '0')) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return digits.size() < kMaxId.size() || digits <= kMaxId;
}

// Parses the row id of a key "<table>/<digits>" made by RowKey: the digits after the last
// '/' as a u64 without leading zeros. Nothing for any other key.
std::optional<uint64_t> parse_row_id(std::string_view key);

using RowValues = std::unordered_map<std::string, BrivValue>;

// Packs `values` by `schema`: columns missing from `values` or Null are null; names the
// schema does not have are ignored. A number is converted between Int, UInt and Float only
// when the conversion keeps it exactly. Any other value whose kind differs from its
// column's type, and every Array, Object or Ref, is refused with InvalidArgument
// "Column '{}' of type {} cannot hold a value of kind {}".
Result<std::string, BrivakError> pack_row(const PackedTableSchema& schema,
                                          const RowValues& values);
// pack_row with `values[i]` the value of column i (columns past its end are null).
Result<std::string, BrivakError> pack_row_values(const PackedTableSchema& schema, std::span<const BrivValue> values);
// pack_row_values, its bytes appended to `out` (so many rows can share one buffer). On
// error `out` is as it was.
Status<BrivakError> append_packed_row(const PackedTableSchema& schema, std::span<const BrivValue> values,
                                      std::string& out);

class PackedRowView;
// The bytes pack_row_values gives for the values `old` (checked with `schema`) decodes to,
// with each column flagged in `replaced` taken from `values[i]` instead: the other
// columns' stored bytes are copied, never decoded. Appended to `out`; pack_row_values'
// error for a refused replacement, and `out` is then as it was.
Status<BrivakError> append_repacked_row(const PackedTableSchema& schema, const PackedRowView& old,
                                        std::span<const BrivValue> values, const std::vector<bool>& replaced,
                                        std::string& out);

// Whether `data` is exactly a row `pack_row` could have written for `schema`: the whole
// header (bitmap and offset table), no null bit set past the last column, every offset
// where the columns before it end (fixed widths: Bool 1, Int/UInt/Float 8; Text and Binary
// their u32 length and bytes), Bool bytes 0 or 1, Text valid UTF-8, and no byte after the
// last column; a table without columns is the one zero byte. Error: Corruption "Row does
// not fit the layout of table '{}': {}" with the first misfit, e.g. "PackedRow data too
// short: {} < {}" or "column '{}' starts at offset {} where {} was expected".
Status<BrivakError> check_row_layout(std::string_view data, const PackedTableSchema& schema);

// check_row_layout's verdict without its error: true exactly when it succeeds.
bool row_fits_layout(std::string_view data, const PackedTableSchema& schema);

// row_fits_layout for the many rows of one scan. Where every column is Int, UInt or Float,
// a row without nulls fits exactly when it has the one length and header (a zero bitmap,
// offsets 0, 8, 16, ...) every such row has: two compares. Any other row, and every row of
// another schema, takes the full walk. Holds `schema` by reference: it must outlive the check.
class RowLayoutCheck {
 public:
  explicit RowLayoutCheck(const PackedTableSchema& schema);

  const PackedTableSchema& schema() const { return schema_; }
  // row_fits_layout(data, schema()).
  bool fits(std::string_view data) const {
    if (data.size() == full_size_ && header_matches(data.data())) return true;
    return row_fits_layout(data, schema_);
  }

 private:
  // Whether the row at `p` (full_size_ bytes) starts with header_. A header of up to 16
  // bytes is two masked 8-byte words (the row holds at least 8 bytes past any header).
  bool header_matches(const char* p) const {
    if (header_.size() > 16) return std::memcmp(p, header_.data(), header_.size()) == 0;
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + tail_at_, 8);
    return ((a ^ head_) & head_mask_) == 0 && ((b ^ tail_) & tail_mask_) == 0;
  }

  const PackedTableSchema& schema_;
  std::string header_;                 // a row without nulls starts with it
  size_t full_size_ = SIZE_MAX;        // the length of such a row; SIZE_MAX: no row is
  size_t tail_at_ = 0;                 // where the second word of a short header starts
  uint64_t head_ = 0, head_mask_ = 0;  // the header's first word and the bytes it covers
  uint64_t tail_ = 0, tail_mask_ = 0;  // the word at tail_at_ and the bytes it covers
};

// A read-only view of a stored row's bytes, which it does not own: valid while they are.
// Build it with `from_stored`, which checks the bytes against the layout they are read
// with (check_row_layout): a row written under another layout is an error, never values.
class PackedRowView {
 public:
  // The view of `data` read with `schema`; check_row_layout's error when it does not fit.
  static Result<PackedRowView, BrivakError> from_stored(std::string_view data,
                                                        const PackedTableSchema& schema);
  // from_stored with the layout checked by `check` (the same verdict and error). Inline:
  // scans call it once per row.
  static Result<PackedRowView, BrivakError> from_stored(std::string_view data, const RowLayoutCheck& check) {
    if (!check.fits(data)) [[unlikely]] BRIVAK_TRY(check_row_layout(data, check.schema()));
    return PackedRowView(data, static_cast<uint16_t>(check.schema().columns.size()));
  }

  // Decodes column `index` read as `column_type`. Nothing when `index` is not below the
  // column count; Null for a set null bit, a value starting at or past the end, a
  // truncated value, or Text that is not valid UTF-8.
  std::optional<BrivValue> get_column(size_t index, PackedColumnType column_type) const;

  // Writes to `out` what get_column gives (Null where it gives nothing), for `column_type`
  // the column's type in the schema this view was checked with: that check already found
  // its Text valid UTF-8, so it is not read a second time. Bounds are kept for any type, so
  // no byte outside the row is read; a different type may yield Text that is not UTF-8.
  void read_checked_column(size_t index, PackedColumnType column_type, BrivValue& out) const;

  // Column `index` of a column of type Int in the schema this view was checked with, as
  // read_checked_column reads it: the Int, or nothing where it gives Null. Inline: a scan
  // tests one Int column of every row with it before it decodes anything.
  std::optional<int64_t> read_checked_int(size_t index) const {
    if (index >= column_count_ || ((static_cast<uint8_t>(data_[index / 8]) >> (index % 8)) & 1u)) return std::nullopt;
    uint32_t entry;
    std::memcpy(&entry, data_.data() + offsets_start_ + 4 * index, 4);
    if constexpr (std::endian::native == std::endian::big) entry = __builtin_bswap32(entry);
    const size_t p = offsets_start_ + 4 * size_t{column_count_} + entry;
    if (p >= data_.size() || data_.size() - p < 8) return std::nullopt;
    uint64_t bits;
    std::memcpy(&bits, data_.data() + p, 8);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    return static_cast<int64_t>(bits);
  }

  uint16_t column_count() const { return column_count_; }

  // Whether column `index` (below column_count()) has its null bit set.
  bool null_bit(size_t index) const { return (static_cast<uint8_t>(data_[index / 8]) >> (index % 8)) & 1u; }
  // The stored bytes of column `index` (below column_count()) of a row whose layout was
  // checked: from its offset to the next column's (the row's end for the last); empty
  // for a null column.
  std::string_view column_bytes(size_t index) const;

 private:
  friend class PackedRow;
  // Inline: every scanned row builds one, and an out-of-line build into the caller's result
  // costs a store-to-load stall per row.
  PackedRowView(std::string_view data, uint16_t column_count)
      : data_(data), column_count_(column_count), offsets_start_((size_t{column_count} + 7) / 8) {}

  std::string_view data_;
  uint16_t column_count_ = 0;
  size_t offsets_start_ = 0;  // the bitmap's length B
};

// A stored row that owns its bytes; decodes as PackedRowView does.
class PackedRow {
 public:
  // The row of `data` read with `schema`; check_row_layout's error when it does not fit.
  static Result<PackedRow, BrivakError> from_stored(std::string data, const PackedTableSchema& schema);

  std::optional<BrivValue> get_column(size_t index, PackedColumnType column_type) const;

  uint16_t column_count() const { return column_count_; }
  const std::string& data() const { return data_; }
  // Valid while this row lives and is not moved.
  PackedRowView view() const { return PackedRowView(data_, column_count_); }

 private:
  PackedRow(std::string data, uint16_t column_count);

  std::string data_;
  uint16_t column_count_ = 0;
};

}  // namespace brivak::storage
