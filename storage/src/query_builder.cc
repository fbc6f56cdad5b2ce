#include "storage/src/query_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/src/unicode.h"

namespace brivak::storage {
namespace {

uint64_t read_u64_at(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Every distinct name held by `rows`, in name order.
std::vector<std::string> names_in_rows(const std::vector<RowMap>& rows) {
  std::unordered_set<std::string_view> found;
  for (const RowMap& row : rows) {
    for (const auto& [name, value] : row) found.insert(name);
  }
  std::vector<std::string> out(found.begin(), found.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Table mode: the packed rows under "<table>/<id>". While the scan holds its locks each row
// is only checked, and the bytes of the rows to build are copied; they are decoded after
// the scan. Marks in `*present` the columns that some kept row holds. Only the first
// `build` non-empty rows are built (the rest are dropped by offset and limit), but every
// row is still checked: a stored row that does not fit the table's layout ends the query
// with its error.
BrivakStatus read_table_rows(Database& db, uint64_t txn_id, std::string_view prefix,
                             const PackedTableSchema& packed,
                             const std::optional<std::vector<std::string>>& projection,
                             size_t build, std::vector<RowMap>* rows, std::vector<bool>* present,
                             uint64_t* bytes_scanned) {
  const size_t n = packed.columns.size();
  present->assign(n, false);
  // Projected names to column numbers once, not per row; a name absent from the layout
  // is left out of every row.
  std::vector<std::pair<const std::string*, size_t>> wanted;
  if (projection) {
    for (const std::string& name : *projection) {
      for (size_t i = 0; i < n; ++i) {
        if (packed.columns[i].name == name) {
          wanted.emplace_back(&name, i);
          break;
        }
      }
    }
  }
  // Without a projection, a row holding every column (the common case) starts as a copy
  // of `blank`, which holds each column as Null: a copy keeps the hashes and the bucket
  // layout, so no name is hashed or looked up per row, and its iteration order is that
  // of a map built column by column. Names declared twice take the general path.
  RowMap blank;
  std::vector<size_t> column_of_node;  // blank's iteration order -> column number
  if (!projection) {
    blank.reserve(n);
    for (const PackedColumn& col : packed.columns) blank.emplace(col.name, BrivValue::null());
    if (blank.size() == n) {
      for (const auto& [name, value] : blank) {
        for (size_t i = 0; i < n; ++i) {
          if (packed.columns[i].name == name) column_of_node.push_back(i);
        }
      }
    }
  }
  const bool copy_blank = !projection && n > 0 && column_of_node.size() == n;
  bool whole_rows = false;  // some row was copied from `blank`: it holds every column
  // A row builds to no columns only when no column is kept: with a projection, when no
  // projected name is in the layout; without one, when every column is Null and none may
  // be (a stored row that fits the layout holds every column).
  const bool never_empty = projection ? !wanted.empty()
                                      : std::any_of(packed.columns.begin(), packed.columns.end(),
                                                    [](const PackedColumn& c) { return c.nullable; });
  const bool always_empty = projection ? wanted.empty() : n == 0;
  auto builds_empty = [&](const PackedRow& row) {
    if (never_empty) return false;
    if (always_empty) return true;
    for (size_t i = 0; i < n; ++i) {
      std::optional<BrivValue> v = row.get_column(i, packed.columns[i].column_type);
      if (v && !v->is_null()) return false;
    }
    return true;
  };
  // Under the scan's locks only the checks and a copy of the bytes of the rows to build;
  // the rows are decoded and built after the scan, so writers do not wait on them.
  std::vector<PackedRow> kept;
  std::optional<BrivakError> misfit;
  auto visited = db.visit_path(txn_id, prefix, [&](std::string_view key, std::string_view value) {
    if (misfit) return;
    const size_t slash = key.find('/');
    if (slash == std::string_view::npos || key.find('/', slash + 1) != std::string_view::npos) return;
    *bytes_scanned += value.size();
    auto fail = [&](const BrivakError& e) {
      misfit = BrivakError::corruption(fmt::format("{} (key {})", e.text(), key));
    };
    if (kept.size() >= build || always_empty) {
      auto row = PackedRowView::from_stored(value, packed);
      if (row.is_err()) fail(row.error());
      return;
    }
    auto row = PackedRow::from_stored(std::string(value), packed);
    if (row.is_err()) {
      fail(row.error());
      return;
    }
    if (!builds_empty(*row)) kept.push_back(std::move(*row));
  });
  if (visited.is_err()) return make_err(std::move(visited).error());
  if (misfit) return make_err(std::move(*misfit));
  rows->reserve(rows->size() + kept.size());
  for (const PackedRow& stored : kept) {
    const PackedRowView row = stored.view();
    if (copy_blank) {
      // Each column decoded straight into its node of the copy (the row was checked
      // against this layout, so every column is there); a NOT NULL column read as Null
      // makes the row take the general path below.
      RowMap map(blank);
      bool whole = true;
      size_t node = 0;
      for (auto& entry : map) {
        const size_t i = column_of_node[node++];
        row.read_checked_column(i, packed.columns[i].column_type, entry.second);
        if (entry.second.is_null() && !packed.columns[i].nullable) {
          whole = false;
          break;
        }
      }
      if (whole) {
        whole_rows = true;
        rows->push_back(std::move(map));
        continue;
      }
    }
    RowMap map;
    map.reserve(n);
    if (!projection) {
      for (size_t i = 0; i < n; ++i) {
        const PackedColumn& col = packed.columns[i];
        std::optional<BrivValue> v = row.get_column(i, col.column_type);
        if (!v) continue;
        if (v->is_null() && !col.nullable) continue;
        map.emplace(col.name, std::move(*v));
        (*present)[i] = true;
      }
    } else {
      for (const auto& [name, i] : wanted) {
        if (std::optional<BrivValue> v = row.get_column(i, packed.columns[i].column_type)) {
          map.insert_or_assign(*name, std::move(*v));
        }
      }
    }
    if (!map.empty()) rows->push_back(std::move(map));
  }
  if (whole_rows) present->assign(n, true);
  return ok_status<BrivakError>();
}

// Path mode: one field per "<table>/<id>/<field path>" key.
void read_path_rows(const std::vector<KeyValue>& entries,
                    const std::optional<std::vector<std::string>>& projection,
                    std::vector<RowMap>* rows, uint64_t* bytes_scanned) {
  std::unordered_set<std::string_view> wanted;
  if (projection) wanted.insert(projection->begin(), projection->end());
  std::unordered_map<std::string, size_t> row_of;  // row key -> index in *rows
  for (const KeyValue& kv : entries) {
    const size_t first = kv.key.find('/');
    if (first == std::string::npos) continue;
    const size_t second = kv.key.find('/', first + 1);
    if (second == std::string::npos) continue;
    std::string field = kv.key.substr(second + 1);
    if (projection && !wanted.contains(field)) continue;
    *bytes_scanned += kv.value.size();
    auto [it, added] = row_of.try_emplace(kv.key.substr(0, second), rows->size());
    if (added) rows->emplace_back();
    (*rows)[it->second].insert_or_assign(std::move(field), path_value_decode(kv.value));
  }
}

}  // namespace

BrivValue path_value_decode(std::string_view value) {
  if (value.empty()) return BrivValue::null();
  const auto whole_text = [&] { return BrivValue::text(utf8_lossy(value)); };
  const std::string_view payload = value.substr(1);
  switch (static_cast<uint8_t>(value[0])) {
    case 0:
      return BrivValue::null();
    case 1:
      if (payload.size() < 8) return whole_text();
      return BrivValue::integer(static_cast<int64_t>(read_u64_at(payload, 0)));
    case 2:
      if (payload.size() < 8) return whole_text();
      return BrivValue::uinteger(read_u64_at(payload, 0));
    case 3: {
      if (payload.size() < 8) return whole_text();
      const uint64_t bits = read_u64_at(payload, 0);
      double d;
      std::memcpy(&d, &bits, 8);
      return BrivValue::floating(d);
    }
    case 4:
      return BrivValue::text(utf8_lossy(payload));
    case 5:
      if (payload.empty()) return whole_text();
      return BrivValue::boolean(payload[0] != 0);
    case 6: {
      const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
      return BrivValue::binary(BrivValue::Bytes(p, p + payload.size()));
    }
    default:
      return whole_text();
  }
}

BrivakResult<QueryResult> QueryBuilder::execute() const {
  Database& db = *database;
  db.stats().scans.fetch_add(1);

  const size_t slash = table.find('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(table) : std::string_view(table).substr(0, slash);
  const std::optional<TableSchema> schema = db.table(name);

  // A name alone is scanned with its '/', so "doc" never reads "docs/...". An
  // unregistered name of 0 or 1 bytes is left as it is, for the scan to refuse by its
  // own length.
  std::string prefix = table;
  if (slash == std::string::npos && (schema.has_value() || table.size() >= 2)) prefix += '/';
  QueryResult result;
  std::vector<bool> present;  // table mode: the columns some row holds
  std::optional<PackedTableSchema> packed;
  if (schema) {
    packed = db.packed_schema(name);
    if (!packed) packed = Database::to_packed_schema(*schema);
    // Rows past offset + limit are dropped below, so they are checked but not built.
    size_t build = std::numeric_limits<size_t>::max();
    if (limit) {
      const uint64_t skip = offset.value_or(0);
      const uint64_t upto = *limit > std::numeric_limits<uint64_t>::max() - skip
                                ? std::numeric_limits<uint64_t>::max()
                                : skip + *limit;
      build = static_cast<size_t>(std::min<uint64_t>(upto, std::numeric_limits<size_t>::max()));
    }
    BRIVAK_TRY(read_table_rows(db, txn_id, prefix, *packed, columns, build, &result.rows,
                               &present, &result.bytes_scanned));
  } else {
    auto entries = db.scan_path(txn_id, prefix);
    if (entries.is_err()) return make_err(std::move(entries).error());
    read_path_rows(*entries, columns, &result.rows, &result.bytes_scanned);
  }

  if (offset) {
    const size_t drop = *offset < result.rows.size() ? static_cast<size_t>(*offset) : result.rows.size();
    result.rows.erase(result.rows.begin(), result.rows.begin() + static_cast<ptrdiff_t>(drop));
  }
  if (limit && *limit <= result.rows.size()) result.rows.resize(static_cast<size_t>(*limit));

  if (columns) {
    result.columns = *columns;
  } else if (!schema) {
    result.columns = names_in_rows(result.rows);
  } else {
    // Schema order. When offset and limit dropped no row, the columns seen while decoding
    // are the answer; otherwise look at the rows kept.
    std::vector<std::string> names;
    const bool all_kept = !offset && !limit;
    if (!all_kept) names = names_in_rows(result.rows);
    std::unordered_set<std::string_view> listed;  // a name declared twice is listed once
    for (size_t i = 0; i < packed->columns.size(); ++i) {
      const std::string& c = packed->columns[i].name;
      const bool held = all_kept ? present[i] : std::binary_search(names.begin(), names.end(), c);
      if (held && listed.insert(c).second) result.columns.push_back(c);
    }
  }
  result.row_count = result.rows.size();
  return result;
}

}  // namespace brivak::storage
