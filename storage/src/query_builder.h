#pragma once
// QueryBuilder: reads the rows of one table of a Database inside one transaction and
// returns them as maps from column name to BrivValue (QueryRow), with an optional
// projection, offset and limit. No filter, ordering or join: the SQL layer does those on the rows it gets.
//
// Two modes, chosen by whether the name (the part of `table` before its first '/') is a
// registered table:
//   table mode  the rows are packed rows under "<table>/<id>", decoded by the packed
//               schema; keys of any other shape are skipped, and a row that does not
//               fit the packed layout (check_row_layout) fails the query. Without a projection a NOT NULL column whose stored value is
//               null is left out of the row; a row left empty is dropped.
//   path mode   the store is read as path documents: one field per key
//               "<table>/<id>/<field path>", each value a tag byte and its payload
//               (path_value_decode); fields of one "<table>/<id>" form one row. Keys with
//               fewer than three parts are skipped, so packed rows of an unregistered
//               table give no rows.
// A `table` without '/' is scanned as "<table>/", so a query for doc never reads docs;
// a `table` holding '/' (users/5) is the scan prefix as given (users/5, users/50, ...).
// An unregistered `table` of 0 or 1 bytes is refused with the scan's "Prefix too short"
// text naming its length.
//
// Order: rows come in the scan's key order (bytewise with the ordered index: t/1, t/10,
// t/2); path-mode rows in the order their first field was scanned. `columns` is the
// projection when one was given, else every name found in the returned rows: in schema
// order in table mode, in name order in path mode. A row iterates its names in table mode
// in projection order (a name projected twice once, at its first place) or schema order
// (a name declared twice once, at its first place), and in path mode in the order its
// fields were scanned.
//
// The query reads its transaction's snapshot and records nothing in its read set.
// Thread safety: a QueryBuilder is used by one thread; many may run at once on one
// Database.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/briv_value.h"
#include "core/src/brivak_error.h"
#include "storage/src/database.h"
#include "storage/src/packed_row.h"

namespace brivak::storage {

// The names of the values of rows of one shape, in their order, with a lookup by name;
// for table rows also the column each value is read from and its type. Immutable after
// construction; shared by every row of that shape in one result.
class RowShape {
 public:
  struct Column {
    size_t index;
    PackedColumnType type;
  };

  // `names` must be distinct; `columns` is empty (path rows) or holds one per name.
  explicit RowShape(std::vector<std::string> names, std::vector<Column> columns = {});
  RowShape(const RowShape&) = delete;
  RowShape& operator=(const RowShape&) = delete;

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Column>& columns() const { return columns_; }
  // The position of `name` in names(), or names().size() when it is not there.
  size_t position(std::string_view name) const;

 private:
  // Up to this many names a lookup compares them in turn; past it, it hashes.
  static constexpr size_t kScannedNames = 16;

  std::vector<std::string> names_;
  std::vector<Column> columns_;
  std::unordered_map<std::string_view, size_t> by_name_;  // into names_; past kScannedNames
};

// The stored bytes and shapes of one result's rows, held once and shared by the rows
// (defined in query_builder.cc).
struct RowBlock;

// One result row: a read-only map from column (or field) name to value. The names live in
// a shape shared by the rows of one result, and the row keeps the bytes it was stored as
// (checked against the table's layout when the query ran); a value is decoded from them
// at each lookup, so a column never read costs nothing and a lookup costs one decode (a
// Text or Binary value one allocation). A row is a handle: copying it copies no name or
// byte, and it stays valid after its QueryResult is gone (keeping the bytes of all the
// result's rows until its last row is gone). Iteration gives (name, value)
// pairs in the row's order (see QueryBuilder). Thread safety: immutable; rows may be read
// and copied from many threads at once.
class QueryRow {
 public:
  class Iterator {
   public:
    using value_type = std::pair<const std::string&, BrivValue>;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    value_type operator*() const { return {row_->shape_->names()[i_], row_->value(i_)}; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    friend class QueryRow;
    Iterator(const QueryRow* row, size_t i) : row_(row), i_(i) {}

    const QueryRow* row_ = nullptr;
    size_t i_ = 0;
  };

  QueryRow() = default;  // a row without columns
  QueryRow(const QueryRow&) = default;
  QueryRow& operator=(const QueryRow&) = default;
  // A moved-from row is a row without columns: it must not keep views into a block it no
  // longer holds.
  QueryRow(QueryRow&& other) noexcept
      : block_(std::move(other.block_)),
        shape_(std::exchange(other.shape_, nullptr)),
        source_(std::exchange(other.source_, nullptr)) {}
  QueryRow& operator=(QueryRow&& other) noexcept {
    if (this != &other) {
      block_ = std::move(other.block_);
      shape_ = std::exchange(other.shape_, nullptr);
      source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
  }

  size_t size() const { return shape_ == nullptr ? 0 : shape_->names().size(); }
  bool empty() const { return size() == 0; }
  // The row's names, position by position.
  std::span<const std::string> names() const {
    return shape_ == nullptr ? std::span<const std::string>() : std::span<const std::string>(shape_->names());
  }
  bool contains(std::string_view name) const { return shape_ != nullptr && shape_->position(name) < size(); }
  // The value at `position` (below size()).
  BrivValue value(size_t position) const;
  // The value of `name`, or nothing when the row does not hold it.
  std::optional<BrivValue> find(std::string_view name) const {
    if (shape_ == nullptr) return std::nullopt;
    const size_t i = shape_->position(name);
    if (i >= size()) return std::nullopt;
    return value(i);
  }
  // The value of `name`, which the row must hold (checked by assertion).
  BrivValue at(std::string_view name) const {
    assert(contains(name));
    return value(shape_->position(name));
  }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

 private:
  friend struct RowBlock;
  QueryRow(std::shared_ptr<const RowBlock> block, const RowShape* shape, const void* source)
      : block_(std::move(block)), shape_(shape), source_(source) {}

  std::shared_ptr<const RowBlock> block_;  // keeps shape_ and source_ alive
  const RowShape* shape_ = nullptr;
  // A table row's PackedRowView, or a path row's first tagged value (std::string_view).
  const void* source_ = nullptr;
};

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<QueryRow> rows;
  size_t row_count = 0;        // rows.size()
  uint64_t bytes_scanned = 0;  // the value bytes of the rows (or fields) the query read
};

// Decodes a path-mode field value: empty -> Null; tag 0 Null, 1 Int, 2 UInt, 3 Float
// (8-byte little-endian payloads), 4 Text (invalid UTF-8 replaced by U+FFFD), 5 Bool (one
// byte, non-zero true), 6 Binary; any other tag, and tags 1-3 or 5 without their whole
// payload, give Text of the whole value (invalid UTF-8 replaced).
BrivValue path_value_decode(std::string_view value);

struct QueryBuilder {
  QueryBuilder(Database& db, uint64_t txn, std::string table_name)
      : table(std::move(table_name)), database(&db), txn_id(txn) {}

  std::optional<uint64_t> limit;               // at most this many rows
  std::optional<uint64_t> offset;              // skip this many rows first
  std::string table;                           // a table name or a key prefix holding '/'
  std::optional<std::vector<std::string>> columns;  // the projection
  Database* database;
  uint64_t txn_id;  // a read-only transaction or an open write transaction

  // Runs the query and counts one scan. Errors: the scan's (InvalidArgument "Prefix too
  // short: ..." for an unregistered table text of 0 or 1 bytes; Internal "Transaction not
  // found"); Corruption "Row does not fit the layout of table '{}': {} (key {})" for a
  // stored row that the table's layout cannot read.
  BrivakResult<QueryResult> execute() const;
};

}  // namespace brivak::storage
