#pragma once
// QueryBuilder: reads the rows of one table of a Database inside one transaction and
// returns them as maps from column name to BrivValue, with an optional projection, offset
// and limit. No filter, ordering or join: the SQL layer does those on the rows it gets.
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
// order in table mode, in name order in path mode.
//
// The query reads its transaction's snapshot and records nothing in its read set.
// Thread safety: a QueryBuilder is used by one thread; many may run at once on one
// Database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/briv_value.h"
#include "core/src/brivak_error.h"
#include "storage/src/database.h"

namespace brivak::storage {

// One result row: column (or field) name -> value.
using RowMap = std::unordered_map<std::string, BrivValue>;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<RowMap> rows;
  size_t row_count = 0;        // rows.size()
  uint64_t bytes_scanned = 0;  // the value bytes the query decoded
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
