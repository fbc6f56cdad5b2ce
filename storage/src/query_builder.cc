#include "storage/src/query_builder.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <new>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/src/mutex.h"
#include "core/src/unicode.h"
#include "storage/src/huge_page_allocator.h"

namespace brivak::storage {

RowShape::RowShape(std::vector<std::string> names, std::vector<Column> columns)
    : names_(std::move(names)), columns_(std::move(columns)) {
  if (names_.size() <= kScannedNames) return;
  by_name_.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) by_name_.emplace(names_[i], i);
}

size_t RowShape::position(std::string_view name) const {
  if (names_.size() <= kScannedNames) {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return i;
    }
    return names_.size();
  }
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? names_.size() : it->second;
}

BrivValue QueryRow::value(size_t position) const {
  assert(position < size());
  if (shape_->columns().empty()) return path_value_decode(static_cast<const std::string_view*>(source_)[position]);
  const RowShape::Column& c = shape_->columns()[position];
  BrivValue out;
  static_cast<const PackedRowView*>(source_)->read_checked_column(c.index, c.type, out);
  return out;
}

namespace {

// A chunk of copied entries. Chunks of a large result are whole huge pages
// (HugePageAllocator): filling fresh memory costs a page fault per page, which takes longer
// than writing the page, and a huge page takes one fault instead of 512.
using Chunk = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

// The byte chunks of finished results, kept for the next ones: a large result then copies
// its rows onto pages already mapped. Chunks come in two sizes: kChunkBytes, and once a
// result holds kLargeFrom bytes, kLargeChunkBytes (just under a huge page with the
// string's terminator). Keeps at most kIdleBytes. Thread-safe: results end on any thread.
class ChunkPool {
 public:
  static constexpr size_t kChunkBytes = size_t{64} << 10;
  static constexpr size_t kLargeChunkBytes = kHugePageBytes - 64;
  static constexpr size_t kLargeFrom = size_t{1} << 20;
  static constexpr size_t kIdleBytes = size_t{32} << 20;

  // Never destroyed: a result may end during exit, after function-local statics.
  static ChunkPool& instance() {
    static ChunkPool* pool = new ChunkPool();
    return *pool;
  }

  // An empty chunk with room for at least `n` bytes (n <= kChunkBytes): a large one when
  // `large`.
  Chunk take(size_t n, bool large) {
    const size_t size = large ? kLargeChunkBytes : kChunkBytes;
    if (n <= kChunkBytes) {
      MutexLock lock(mu_);
      std::vector<Chunk>& idle = large ? idle_large_ : idle_;
      if (!idle.empty()) {
        Chunk c = std::move(idle.back());
        idle.pop_back();
        idle_bytes_ -= size;
        return c;
      }
    }
    Chunk c;
    c.reserve(std::max(n, size));
    return c;
  }
  // Keeps `chunk` for a later take when it has one of the two sizes and there is room.
  void give(Chunk&& chunk) {
    const size_t size = chunk.capacity();
    if (size != kChunkBytes && size != kLargeChunkBytes) return;
    chunk.clear();
    MutexLock lock(mu_);
    if (idle_bytes_ + size > kIdleBytes) return;
    idle_bytes_ += size;
    (size == kChunkBytes ? idle_ : idle_large_).push_back(std::move(chunk));
  }

 private:
  Mutex mu_;
  std::vector<Chunk> idle_ BRIVAK_GUARDED_BY(mu_);
  std::vector<Chunk> idle_large_ BRIVAK_GUARDED_BY(mu_);
  size_t idle_bytes_ BRIVAK_GUARDED_BY(mu_) = 0;
};

// Key/value entries copied out of a scan, back to back in chunks that never move (an
// entry longer than a chunk gets one of its own). Each entry is its key size and value size
// (u64 each), a slot of `slot_size` bytes aligned to 8 for what is built from it, the key
// and the value, padded to a multiple of 8.
class CopiedEntries {
 public:
  CopiedEntries() = default;
  CopiedEntries(const CopiedEntries&) = delete;
  CopiedEntries& operator=(const CopiedEntries&) = delete;
  ~CopiedEntries() {
    for (Chunk& chunk : chunks_) ChunkPool::instance().give(std::move(chunk));
  }

  // Set before the first add.
  void set_slot_size(size_t bytes) { slot_size_ = padded(bytes); }

  void add(std::string_view key, std::string_view value) {
    const uint64_t sizes[2] = {key.size(), value.size()};
    const size_t n = sizeof sizes + slot_size_ + padded(key.size() + value.size());
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < n) {
      // An entry over a quarter of a chunk that does not fit the current one gets a buffer
      // of its exact size: a fresh chunk each would leave up to half of every chunk unused
      // when entries run just over half a chunk (large embeddings stored as bytes).
      if (n > ChunkPool::kChunkBytes / 4) {
        Chunk own;
        own.reserve(n);
        chunks_.push_back(std::move(own));
      } else {
        chunks_.push_back(ChunkPool::instance().take(n, held_ >= ChunkPool::kLargeFrom));
      }
      held_ += chunks_.back().capacity();
    }
    Chunk& chunk = chunks_.back();
    const size_t end = chunk.size() + n;
    chunk.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
    chunk.append(slot_size_, '\0');
    chunk.append(key);
    chunk.append(value);
    chunk.resize(end);
    ++count_;
  }
  size_t count() const { return count_; }

  // Calls fn(key, value, slot) for each entry in the order added, while fn returns true.
  // The views and the slot stay valid while this lives.
  template <typename F>
  void for_each(F&& fn) {
    for (Chunk& chunk : chunks_) {
      char* base = chunk.data();
      for (size_t at = 0; at < chunk.size();) {
        uint64_t sizes[2];
        std::memcpy(sizes, base + at, sizeof sizes);
        char* slot = base + at + sizeof sizes;
        const std::string_view key(slot + slot_size_, sizes[0]);
        const std::string_view value(key.data() + sizes[0], sizes[1]);
        if (!fn(key, value, slot)) return;
        at += sizeof sizes + slot_size_ + padded(sizes[0] + sizes[1]);
      }
    }
  }

 private:
  static size_t padded(size_t n) { return (n + 7) & ~size_t{7}; }

  std::vector<Chunk> chunks_;
  size_t held_ = 0;  // the bytes of chunks_
  size_t slot_size_ = 0;
  size_t count_ = 0;
};

}  // namespace

// What the rows of one result point into: the copied entries (a table row's checked view
// of its bytes in its entry's slot), each path row's tagged values, and the shapes. Path
// values sit in chunks never grown past their first capacity, so none moves once a row
// points to it.
struct RowBlock {
  static constexpr size_t kPerChunk = 1024;
  // Table rows' views are written into raw entry slots and never destroyed.
  static_assert(std::is_trivially_copyable_v<PackedRowView> && std::is_trivially_destructible_v<PackedRowView> &&
                alignof(PackedRowView) <= 8);

  CopiedEntries entries;
  std::vector<std::vector<std::string_view>> fields;
  std::deque<RowShape> shapes;  // a deque: adding a shape moves none

  static QueryRow row(std::shared_ptr<const RowBlock> block, const RowShape* shape, const void* source) {
    return QueryRow(std::move(block), shape, source);
  }
};

namespace {

uint64_t read_u64_at(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Where a result's rows are built, over the entries copied into entries().
class RowSink {
 public:
  RowSink() : block_(std::make_shared<RowBlock>()) {}

  CopiedEntries& entries() { return block_->entries; }
  // Room for `rows` rows; a large result's rows fill huge pages.
  void reserve_rows(size_t rows) {
    const bool fresh = rows > rows_.capacity();
    rows_.reserve(rows);
    if (fresh) advise_huge_pages(rows_.data(), rows_.capacity() * sizeof(QueryRow));
  }
  // A shape of the result, kept as long as any of its rows.
  const RowShape* add_shape(std::vector<std::string> names, std::vector<RowShape::Column> columns = {}) {
    return &block_->shapes.emplace_back(std::move(names), std::move(columns));
  }
  // A table row over `view` (of bytes in entries()), kept in its entry's `slot`.
  void add_table_row(const RowShape* shape, const PackedRowView& view, char* slot) {
    rows_.push_back(RowBlock::row(block_, shape, new (slot) PackedRowView(view)));
  }
  // A path row of tagged `values` (bytes in entries()), one per name of `shape`.
  template <typename Values>
  void add_path_row(const RowShape* shape, const Values& values) {
    std::vector<std::string_view>& chunk = room(block_->fields, values.size());
    const size_t first = chunk.size();
    for (std::string_view v : values) chunk.push_back(v);
    rows_.push_back(RowBlock::row(block_, shape, chunk.data() + first));
  }
  // Every distinct name of the shapes added, in name order.
  std::vector<std::string> names_in_name_order() const {
    std::unordered_set<std::string_view> found;
    for (const RowShape& shape : block_->shapes) found.insert(shape.names().begin(), shape.names().end());
    std::vector<std::string> out(found.begin(), found.end());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<QueryRow> take_rows() { return std::move(rows_); }

 private:
  // The chunk with room for `n` more elements.
  template <typename T>
  static std::vector<T>& room(std::vector<std::vector<T>>& chunks, size_t n) {
    if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < n) {
      chunks.emplace_back().reserve(std::max(n, RowBlock::kPerChunk));
    }
    return chunks.back();
  }

  std::shared_ptr<RowBlock> block_;
  std::vector<QueryRow> rows_;
};

// The values of table-mode rows. Each slot is one distinct name (in projection order, or
// schema order without one) and the columns that may give its value, in schema order: the
// first column kept gives it, as a map filled column by column keeps a name's first value.
struct TableSlots {
  std::vector<std::string> names;
  std::vector<std::vector<size_t>> columns;

  void add(const std::string& name, size_t column) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      names.push_back(name);
      columns.push_back({column});
    } else {
      columns[static_cast<size_t>(it - names.begin())].push_back(column);
    }
  }
};

// With a projection: each projected name the layout has, once, read from its first column
// (a name absent from the layout is left out of every row). Without one: every distinct
// column name.
TableSlots table_slots(const PackedTableSchema& packed, const std::optional<std::vector<std::string>>& projection) {
  TableSlots slots;
  if (projection) {
    for (const std::string& name : *projection) {
      if (std::find(slots.names.begin(), slots.names.end(), name) != slots.names.end()) continue;
      for (size_t i = 0; i < packed.columns.size(); ++i) {
        if (packed.columns[i].name == name) {
          slots.add(name, i);
          break;
        }
      }
    }
    return slots;
  }
  if (packed.columns.size() <= 64) {
    for (size_t i = 0; i < packed.columns.size(); ++i) slots.add(packed.columns[i].name, i);
    return slots;
  }
  // Wide tables: find a name's slot by hash, not by walking the names.
  std::unordered_map<std::string_view, size_t> slot_of;
  for (size_t i = 0; i < packed.columns.size(); ++i) {
    const std::string& name = packed.columns[i].name;
    auto [it, added] = slot_of.try_emplace(name, slots.names.size());
    if (added) {
      slots.names.push_back(name);
      slots.columns.push_back({i});
    } else {
      slots.columns[it->second].push_back(i);
    }
  }
  return slots;
}

// Whether column `i` of `row`, a row that fits `packed`'s layout, reads as Null: exactly
// when its null bit is set or its type has no value (a fitting row holds every other
// column's whole value).
bool reads_null(std::string_view row, const PackedTableSchema& packed, size_t i) {
  return ((static_cast<uint8_t>(row[i / 8]) >> (i % 8)) & 1u) != 0 ||
         packed.columns[i].column_type == PackedColumnType::kNull;
}

// Table mode: the packed rows under "<table>/<id>". While the scan holds its locks, rows are
// only copied (key and value) or checked; they are checked again where needed and made
// into rows after the scan, so writers do not wait on row building. Rows that build to no
// columns are dropped and not counted by `offset` and `limit`; rows past offset + limit
// are not copied, but every row is checked: a stored row that does not fit the table's
// layout ends the query with its error. Marks in `*held` the slots some returned row
// holds.
BrivakStatus read_table_rows(Database& db, uint64_t txn_id, std::string_view prefix,
                             const PackedTableSchema& packed, const TableSlots& slots,
                             bool projected, uint64_t offset, std::optional<uint64_t> limit,
                             RowSink* sink, std::vector<bool>* held, uint64_t* bytes_scanned) {
  const size_t n = packed.columns.size();
  const size_t width = slots.names.size();
  held->assign(width, false);
  // A row builds to no columns only when no column is kept: with a projection, when no
  // projected name is in the layout; without one, when every column is Null and none may
  // be (a stored row that fits the layout holds every column).
  const bool never_empty = projected ? width > 0
                                     : std::any_of(packed.columns.begin(), packed.columns.end(),
                                                   [](const PackedColumn& c) { return c.nullable; });
  const bool always_empty = projected ? width == 0 : n == 0;
  auto builds_empty = [&](std::string_view row) {
    if (never_empty) return false;
    if (always_empty) return true;
    for (size_t i = 0; i < n; ++i) {
      if (!reads_null(row, packed, i)) return false;
    }
    return true;
  };
  // A column's value is kept unless it is Null in a NOT NULL column (projections keep
  // every value).
  auto kept = [&](std::string_view row, size_t i) {
    return projected || packed.columns[i].nullable || !reads_null(row, packed, i);
  };
  // Rows up to offset + limit are built. Without a limit every row is copied unchecked and
  // checked once, after the scan; with one, rows are checked in the scan to count the
  // non-empty ones, and only those up to the count are copied.
  uint64_t build = std::numeric_limits<uint64_t>::max();
  if (limit) build = *limit > build - offset ? build : offset + *limit;
  const bool check_in_scan = limit.has_value() || always_empty;
  CopiedEntries& copied = sink->entries();
  copied.set_slot_size(sizeof(PackedRowView));
  uint64_t counted = 0;  // non-empty rows seen by a checking scan
  // Each row is checked against the layout (in the scan when a limit is set, and again
  // when its row is built): by two word compares for rows of fixed-width columns.
  const RowLayoutCheck layout(packed);
  std::optional<BrivakError> misfit;
  auto fail = [&](const BrivakError& e, std::string_view key) {
    misfit = BrivakError::corruption(fmt::format("{} (key {})", e.text(), key));
  };
  auto visited = db.visit_path(txn_id, prefix, [&](std::string_view key, std::string_view value) {
    if (misfit) return;
    const size_t slash = key.find('/');
    if (slash == std::string_view::npos || key.find('/', slash + 1) != std::string_view::npos) return;
    *bytes_scanned += value.size();
    if (!check_in_scan) {
      copied.add(key, value);
      return;
    }
    auto row = PackedRowView::from_stored(value, layout);
    if (row.is_err()) {
      fail(row.error(), key);
    } else if (counted < build && !builds_empty(value)) {
      ++counted;
      copied.add(key, value);
    }
  });
  if (visited.is_err()) return make_err(std::move(visited).error());
  if (misfit) return make_err(std::move(*misfit));

  // The common shape: every slot read from its first column.
  std::vector<RowShape::Column> first_columns;
  for (const std::vector<size_t>& candidates : slots.columns) {
    first_columns.push_back({candidates[0], packed.columns[candidates[0]].column_type});
  }
  const RowShape* whole = sink->add_shape(slots.names, std::move(first_columns));
  bool any_whole = false;
  constexpr size_t kMissing = std::numeric_limits<size_t>::max();
  std::map<std::vector<size_t>, const RowShape*> other;  // column per slot (or kMissing) -> shape
  std::vector<size_t> chosen;
  sink->reserve_rows(copied.count());
  uint64_t skip = offset;
  copied.for_each([&](std::string_view key, std::string_view value, char* slot) {
    auto row = PackedRowView::from_stored(value, layout);
    if (row.is_err()) {
      fail(row.error(), key);
      return false;
    }
    if (!check_in_scan && builds_empty(value)) return true;
    if (skip > 0) {
      --skip;
      return true;
    }
    size_t s = 0;
    while (s < width && kept(value, slots.columns[s][0])) ++s;
    if (s == width) {
      any_whole = true;
      sink->add_table_row(whole, *row, slot);
      return true;
    }
    // A slot takes its first kept column, as a map filled column by column keeps a name's
    // first value; a slot without one is left out.
    chosen.assign(width, kMissing);
    for (s = 0; s < width; ++s) {
      for (size_t i : slots.columns[s]) {
        if (kept(value, i)) {
          chosen[s] = i;
          break;
        }
      }
    }
    auto [it, added] = other.try_emplace(chosen, nullptr);
    if (added) {
      std::vector<std::string> names;
      std::vector<RowShape::Column> columns;
      for (s = 0; s < width; ++s) {
        if (chosen[s] == kMissing) continue;
        names.push_back(slots.names[s]);
        columns.push_back({chosen[s], packed.columns[chosen[s]].column_type});
        (*held)[s] = true;
      }
      it->second = sink->add_shape(std::move(names), std::move(columns));
    }
    sink->add_table_row(it->second, *row, slot);
    return true;
  });
  if (misfit) return make_err(std::move(*misfit));
  if (any_whole) held->assign(width, true);
  return ok_status<BrivakError>();
}

// Path mode: one field per "<table>/<id>/<field path>" key; the fields of one row key form
// one row, rows in the order their first field came, fields in scan order. Only the rows
// from `offset` up to `limit` of them are built.
BrivakStatus read_path_rows(Database& db, uint64_t txn_id, std::string_view prefix,
                            const std::optional<std::vector<std::string>>& projection, uint64_t offset,
                            std::optional<uint64_t> limit, RowSink* sink, uint64_t* bytes_scanned) {
  std::unordered_set<std::string_view> wanted;
  if (projection) wanted.insert(projection->begin(), projection->end());
  // Under the scan's locks only the fields' keys and values are copied.
  CopiedEntries& copied = sink->entries();
  auto visited = db.visit_path(txn_id, prefix, [&](std::string_view key, std::string_view value) {
    const size_t first = key.find('/');
    if (first == std::string_view::npos) return;
    const size_t second = key.find('/', first + 1);
    if (second == std::string_view::npos) return;
    if (projection && !wanted.contains(key.substr(second + 1))) return;
    *bytes_scanned += value.size();
    copied.add(key, value);
  });
  if (visited.is_err()) return make_err(std::move(visited).error());
  struct Field {
    size_t row;
    std::string_view name, value;
  };
  std::vector<Field> fields;
  fields.reserve(copied.count());
  std::vector<size_t> field_count;  // per row
  std::unordered_map<std::string_view, size_t> row_of;  // row key -> row number
  std::string_view last_key;  // a row's fields come together in key order: no lookup then
  copied.for_each([&](std::string_view key, std::string_view value, char*) {
    const size_t second = key.find('/', key.find('/') + 1);
    const std::string_view row_key = key.substr(0, second);
    if (field_count.empty() || row_key != last_key) {
      auto [it, added] = row_of.try_emplace(row_key, field_count.size());
      if (added) field_count.push_back(0);
      last_key = row_key;
      fields.push_back({it->second, key.substr(second + 1), value});
    } else {
      fields.push_back({fields.back().row, key.substr(second + 1), value});
    }
    ++field_count[fields.back().row];
    return true;
  });
  const size_t rows = field_count.size();
  const size_t begin = static_cast<size_t>(std::min<uint64_t>(offset, rows));
  const size_t end = limit && *limit < rows - begin ? begin + static_cast<size_t>(*limit) : rows;
  // Each row's fields placed together, by a counting pass over the rows kept.
  std::vector<size_t> start(rows + 1, 0);
  for (size_t r = begin; r < end; ++r) start[r + 1] = start[r] + field_count[r];
  for (size_t r = end; r < rows; ++r) start[r + 1] = start[r];
  std::vector<const Field*> placed(start[rows]);
  std::vector<size_t> next(start.begin(), start.end() - 1);
  for (const Field& f : fields) {
    if (f.row >= begin && f.row < end) placed[next[f.row]++] = &f;
  }
  // Rows of one document kind share their shape: the previous row's, or one of the same
  // names made before.
  std::unordered_map<std::string, const RowShape*> shape_of;  // length-prefixed names
  const RowShape* last_shape = nullptr;
  sink->reserve_rows(end - begin);
  std::vector<std::string_view> values;
  for (size_t r = begin; r < end; ++r) {
    const std::span<const Field* const> row(placed.data() + start[r], start[r + 1] - start[r]);
    const bool same = last_shape != nullptr && last_shape->names().size() == row.size() &&
                      std::equal(row.begin(), row.end(), last_shape->names().begin(),
                                 [](const Field* f, const std::string& n) { return f->name == n; });
    if (!same) {
      std::string id;
      for (const Field* f : row) {
        id += std::to_string(f->name.size());
        id += ':';
        id += f->name;
      }
      auto [it, added] = shape_of.try_emplace(std::move(id), nullptr);
      if (added) {
        std::vector<std::string> names;
        names.reserve(row.size());
        for (const Field* f : row) names.emplace_back(f->name);
        it->second = sink->add_shape(std::move(names));
      }
      last_shape = it->second;
    }
    values.clear();
    for (const Field* f : row) values.push_back(f->value);
    sink->add_path_row(last_shape, values);
  }
  return ok_status<BrivakError>();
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
  RowSink sink;
  if (schema) {
    std::optional<PackedTableSchema> packed = db.packed_schema(name);
    if (!packed) packed = Database::to_packed_schema(*schema);
    const TableSlots slots = table_slots(*packed, columns);
    std::vector<bool> held;  // the slots some returned row holds
    BRIVAK_TRY(read_table_rows(db, txn_id, prefix, *packed, slots, columns.has_value(), offset.value_or(0),
                               limit, &sink, &held, &result.bytes_scanned));
    result.rows = sink.take_rows();
    if (columns) {
      result.columns = *columns;
    } else {
      for (size_t s = 0; s < slots.names.size(); ++s) {
        if (held[s]) result.columns.push_back(slots.names[s]);
      }
    }
  } else {
    BRIVAK_TRY(read_path_rows(db, txn_id, prefix, columns, offset.value_or(0), limit, &sink, &result.bytes_scanned));
    // Every shape added is held by a returned row.
    result.columns = columns ? *columns : sink.names_in_name_order();
    result.rows = sink.take_rows();
  }
  result.row_count = result.rows.size();
  return result;
}

}  // namespace brivak::storage
