#include "query/src/sql/aggregate/column_path.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "query/src/sql/aggregate/number_fold.h"

namespace brivak::query::sql::aggregate {
namespace {

using Tag = BrivValue::Tag;

struct PlainCol {
  std::string name;
  std::optional<std::string> qualified;
};

const BrivValue& shared_null() {
  static const BrivValue kNull;
  return kNull;
}

const BrivValue& col_get(const RowMap& row, const PlainCol& col) {
  if (col.qualified) {
    if (auto it = row.find(*col.qualified); it != row.end()) return it->second;
  }
  if (auto it = row.find(col.name); it != row.end()) return it->second;
  return shared_null();
}

std::optional<PlainCol> plain_col(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  if (c == nullptr) return std::nullopt;
  PlainCol p{c->name, std::nullopt};
  if (c->table) p.qualified = *c->table + "." + c->name;
  return p;
}

// One typed component of a group key. Text atoms point into the input rows, which outlive
// the fold.
struct FloatBits {
  uint64_t bits;
  friend bool operator==(FloatBits, FloatBits) = default;
};
using KeyAtom = std::variant<std::monostate, int64_t, FloatBits, std::string_view, bool>;

constexpr uint64_t kCanonicalNan = 0x7ff8000000000000ull;

KeyAtom atom_of(const BrivValue& v) {
  switch (v.tag()) {
    case Tag::kInt:
      return v.as_int();
    case Tag::kUInt:
      return static_cast<int64_t>(v.as_uint());
    case Tag::kFloat: {
      const double d = v.as_float();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15) {
        return static_cast<int64_t>(d);
      }
      return FloatBits{std::isnan(d) ? kCanonicalNan : std::bit_cast<uint64_t>(d)};
    }
    case Tag::kText:
      return std::string_view(v.as_text());
    case Tag::kBool:
      return v.as_bool();
    default:
      return std::monostate{};
  }
}

uint64_t hash_atom(const KeyAtom& a) {
  const uint64_t seed = a.index();
  switch (a.index()) {
    case 1: {
      int64_t v = std::get<1>(a);
      return XXH3_64bits_withSeed(&v, sizeof v, seed);
    }
    case 2: {
      uint64_t v = std::get<2>(a).bits;
      return XXH3_64bits_withSeed(&v, sizeof v, seed);
    }
    case 3: {
      std::string_view s = std::get<3>(a);
      return XXH3_64bits_withSeed(s.data(), s.size(), seed);
    }
    case 4:
      return XXH3_64bits_withSeed(&std::get<4>(a), 1, seed);
    default:
      return XXH3_64bits_withSeed(nullptr, 0, seed);
  }
}

// A group key: no atom, one atom inline, or a list. Keys of one query all have one form.
struct GroupKey {
  KeyAtom one;
  std::vector<KeyAtom> many;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  size_t operator()(const GroupKey& k) const {
    if (k.many.empty()) return static_cast<size_t>(hash_atom(k.one));
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (const KeyAtom& a : k.many) h = (h ^ hash_atom(a)) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};

// Values appended in fixed chunks that never move, so growing copies nothing already there
// (a scan part's count of rows is not known ahead).
template <typename T>
class ChunkedArray {
 public:
  static constexpr size_t kChunk = 1024;

  ChunkedArray() = default;
  ChunkedArray(const ChunkedArray&) = delete;
  ChunkedArray& operator=(const ChunkedArray&) = delete;
  ChunkedArray(ChunkedArray&&) noexcept = default;
  ChunkedArray& operator=(ChunkedArray&&) noexcept = default;

  void push_back(T v) {
    if (size_ % kChunk == 0) chunks_.push_back(std::make_unique_for_overwrite<T[]>(kChunk));
    chunks_.back()[size_ % kChunk] = v;
    ++size_;
  }
  size_t size() const { return size_; }
  size_t chunks() const { return chunks_.size(); }
  // Chunk `c`'s values: kChunk of them, fewer in the last chunk.
  const T* chunk(size_t c) const { return chunks_[c].get(); }
  size_t chunk_size(size_t c) const { return c + 1 < chunks_.size() ? kChunk : size_ - c * kChunk; }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

// The groups of one run of rows, in order of first appearance, laid out flat so that a new
// group costs no allocation of its own: group i's GROUP BY values, accumulators and first
// row at [i * n, (i + 1) * n) of each array. Stored keys read their text atoms from the
// group values, which a deque never moves, so the rows folded may go once they are folded.
struct FoldResult {
  size_t count = 0;                 // groups
  std::deque<GroupKey> keys;        // per group
  std::deque<BrivValue> values;     // GROUP BY values
  std::deque<Acc> accs;             // accumulators, one per aggregate call (never moved)
  std::vector<RowMap> first_rows;   // rows keyed by name: the first row itself
  std::vector<BrivValue> first_values;  // rows in slots: the first row's slots, named by `names`
  const std::vector<std::string>* names = nullptr;
  std::unordered_map<GroupKey, size_t, GroupKeyHash> index;
  // The input of the calls folded in row order (Plan::ordered): each row's group (only
  // when grouped; groups are numbered in order of first appearance within this run) and,
  // per ordered column, each row's value as tag and bits.
  ChunkedArray<uint32_t> row_groups;
  std::vector<ChunkedArray<Tag>> atom_tags;
  std::vector<ChunkedArray<uint64_t>> atom_bits;
};

// The columns a fold reads, each looked up once per row however often the query names it.
struct Plan {
  std::vector<PlainCol> cols;                    // distinct columns
  std::vector<size_t> group_slots;               // per GROUP BY item: its column in `cols`
  std::vector<std::optional<size_t>> arg_slots;  // per AggSpec: its argument's column, if any
  const std::vector<AggSpec>* specs;
  // SUM, AVG and STDDEV of a column: their float sums (and whether an integer sum
  // overflows) depend on the order values are added in, so runs of rows only record their
  // values, and the merge folds them row by row in input order once the groups are known.
  struct Ordered {
    size_t spec;    // in `specs`
    size_t column;  // in `ordered_cols`
  };
  std::vector<Ordered> ordered;
  std::vector<size_t> ordered_cols;  // distinct columns the ordered calls read, in `cols`
  std::vector<bool> is_ordered;      // per AggSpec

  size_t slot_of(PlainCol col) {
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].name == col.name && cols[i].qualified == col.qualified) return i;
    }
    cols.push_back(std::move(col));
    return cols.size() - 1;
  }
};

// Rows keyed by name: a plain column reads its qualified key, then its bare name.
struct MapRows {
  const Plan& plan;
  const RowMap* rows;
  size_t count;

  const BrivValue& get(size_t r, size_t col) const { return col_get(rows[r], plan.cols[col]); }
  void keep_first_row(size_t r, FoldResult& out) const { out.first_rows.push_back(rows[r]); }
};

// Rows in column slots keyed by bare names: a plain column reads the slot of its bare name
// (rows keyed by bare names hold no qualified key), NULL when the rows lack it.
struct SlotRows {
  const ValueRowsView& rows;
  std::vector<std::optional<size_t>> slots;  // per plan column

  SlotRows(const Plan& plan, const ValueRowsView& view) : rows(view) {
    for (const PlainCol& c : plan.cols) slots.push_back(view.slot_of(c.name));
  }
  const BrivValue& get(size_t r, size_t col) const {
    return slots[col] ? rows.values[r * rows.names->size() + *slots[col]] : shared_null();
  }
  void keep_first_row(size_t r, FoldResult& out) const {
    const size_t width = rows.names->size();
    const auto begin = rows.values.begin() + static_cast<std::ptrdiff_t>(r * width);
    out.first_values.insert(out.first_values.end(), begin, begin + static_cast<std::ptrdiff_t>(width));
    out.names = rows.names;
  }
};

// Folds rows [begin, end) into `out`.
template <typename Rows>
void accumulate_fast(const Plan& plan, const Rows& rows, size_t begin, size_t end, FoldResult& out) {
  auto& index = out.index;
  const size_t ng = plan.group_slots.size();
  const size_t nspecs = plan.specs->size();
  std::vector<const BrivValue*> vals(plan.cols.size());
  const size_t nordered = plan.ordered_cols.size();
  out.atom_tags.resize(nordered);
  out.atom_bits.resize(nordered);
  // What each call does with a row, worked out once: nothing (folded in row order after the
  // merge), count it (COUNT(*)), or fold its argument.
  enum class Step : uint8_t { kNone, kCountRow, kFoldArg };
  std::vector<Step> steps(nspecs, Step::kNone);
  for (size_t i = 0; i < nspecs; ++i) {
    if (plan.is_ordered[i]) continue;
    if (plan.arg_slots[i]) {
      steps[i] = Step::kFoldArg;
    } else if ((*plan.specs)[i].func == AggFn::Count) {
      steps[i] = Step::kCountRow;  // Acc::for_spec makes it CountStar
    }
  }
  GroupKey key;
  for (size_t row = begin; row != end; ++row) {
    for (size_t c = 0; c < vals.size(); ++c) vals[c] = &rows.get(row, c);
    if (ng == 1) {
      key.one = atom_of(*vals[plan.group_slots[0]]);
    } else if (ng > 1) {
      key.many.clear();
      for (size_t slot : plan.group_slots) key.many.push_back(atom_of(*vals[slot]));
    }
    // Without GROUP BY every row falls into the one group: no key is looked up.
    auto it = ng == 0 && out.count > 0 ? index.begin() : index.find(key);
    if (it == index.end()) {
      const size_t first_value = out.values.size();
      for (size_t slot : plan.group_slots) out.values.push_back(*vals[slot]);
      for (const AggSpec& s : *plan.specs) out.accs.push_back(Acc::for_spec(s));
      rows.keep_first_row(row, out);
      // The stored key reads the group's own copies of the values.
      GroupKey& stored = out.keys.emplace_back();
      if (ng == 1) {
        stored.one = atom_of(out.values[first_value]);
      } else {
        for (size_t k = 0; k < ng; ++k) stored.many.push_back(atom_of(out.values[first_value + k]));
      }
      it = index.emplace(stored, out.count++).first;
    }
    const size_t at = it->second * nspecs;
    if (nordered > 0) {
      // A run holds fewer groups than rows, and fewer than 2^32 rows fit in memory.
      if (ng > 0) out.row_groups.push_back(static_cast<uint32_t>(it->second));
      for (size_t k = 0; k < nordered; ++k) {
        const NumberAtom atom = NumberAtom::of(*vals[plan.ordered_cols[k]]);
        out.atom_tags[k].push_back(atom.tag);
        out.atom_bits[k].push_back(atom.bits);
      }
    }
    for (size_t i = 0; i < nspecs; ++i) {
      switch (steps[i]) {
        case Step::kNone:
          break;
        case Step::kCountRow:
          ++std::get<Acc::CountStar>(out.accs[at + i].state).count;
          break;
        case Step::kFoldArg:
          out.accs[at + i].update(vals[*plan.arg_slots[i]]);
          break;
      }
    }
  }
}

// Folds ordered call `o` of every group over the rows of `parts`, in part order and row
// order within each: exactly the fold of one pass over all the rows. `global[p]` maps part
// p's group numbers to `groups`.
template <typename S>
void fold_ordered(const Plan::Ordered& o, const std::vector<FoldResult>& parts,
                  const std::vector<std::vector<uint32_t>>& global, std::vector<GroupState>& groups) {
  std::vector<S*> states(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) states[g] = &std::get<S>(groups[g].accs[o.spec].state);
  for (size_t p = 0; p < parts.size(); ++p) {
    const FoldResult& part = parts[p];
    if (part.atom_tags.empty()) continue;  // a part that got no batch
    const ChunkedArray<Tag>& tags = part.atom_tags[o.column];
    const ChunkedArray<uint64_t>& bits = part.atom_bits[o.column];
    const bool grouped = part.row_groups.size() > 0;
    const uint32_t* to_global = global[p].data();
    for (size_t c = 0; c < tags.chunks(); ++c) {
      const Tag* t = tags.chunk(c);
      const uint64_t* b = bits.chunk(c);
      const size_t n = tags.chunk_size(c);
      if (!grouped) {
        // Ungrouped: every row falls into the one group, whose state is folded in a local
        // copy the compiler can keep in registers.
        S s = *states[0];
        for (size_t r = 0; r < n; ++r) fold_number(s, t[r], b[r]);
        *states[0] = s;
      } else {
        const uint32_t* local = part.row_groups.chunk(c);
        for (size_t r = 0; r < n; ++r) fold_number(*states[to_global[local[r]]], t[r], b[r]);
      }
    }
  }
}

// The groups of `parts` folded in order: the first part holding a key supplies its values
// and first row, later parts merge into its accumulators; the calls folded in row order
// then fold every part's recorded values in part order.
Result<std::vector<GroupState>, SqlError> merge_parts(const Plan& plan, std::vector<FoldResult>& parts) {
  // A key's accumulators where it came first: (part, first accumulator, group number).
  struct First {
    FoldResult* part;
    size_t at;
    uint32_t group;
  };
  std::unordered_map<GroupKey, First, GroupKeyHash> index;
  std::vector<std::pair<FoldResult*, size_t>> order;  // (part, group within it)
  std::vector<std::vector<uint32_t>> global(parts.size());  // per part: its groups' numbers
  for (size_t p = 0; p < parts.size(); ++p) {
    FoldResult& part = parts[p];
    const size_t nspecs = part.count > 0 ? part.accs.size() / part.count : 0;
    global[p].resize(part.count);
    for (size_t i = 0; i < part.count; ++i) {
      auto [it, fresh] = index.try_emplace(part.keys[i], First{&part, i * nspecs, static_cast<uint32_t>(order.size())});
      global[p][i] = it->second.group;
      if (fresh) {
        order.emplace_back(&part, i);
        continue;
      }
      const First& first = it->second;
      for (size_t a = 0; a < nspecs; ++a) {
        if (plan.is_ordered[a]) continue;
        // Every group's accumulators come from the same spec list, so kinds always match.
        if (!first.part->accs[first.at + a].merge(std::move(part.accs[i * nspecs + a]))) {
          return make_err(SqlError::execution("mismatched accumulator merge"));
        }
      }
    }
  }
  // Keys read the groups' values: values move out only once no key is looked up.
  index.clear();
  std::vector<GroupState> groups;
  groups.reserve(order.size());
  for (const auto& [part, i] : order) {
    GroupState& g = groups.emplace_back();
    const size_t ng = part->values.size() / part->count;
    const size_t nspecs = part->accs.size() / part->count;
    for (size_t k = 0; k < ng; ++k) g.values.push_back(std::move(part->values[i * ng + k]));
    for (size_t a = 0; a < nspecs; ++a) g.accs.push_back(std::move(part->accs[i * nspecs + a]));
    if (part->names != nullptr) {
      const size_t width = part->names->size();
      g.first_row = query::row_map(*part->names, std::span<const BrivValue>(part->first_values).subspan(i * width, width), 0);
    } else {
      g.first_row = std::move(part->first_rows[i]);
    }
  }
  if (groups.empty()) return groups;
  for (const Plan::Ordered& o : plan.ordered) {
    switch ((*plan.specs)[o.spec].func) {
      case AggFn::Sum:
        fold_ordered<Acc::Sum>(o, parts, global, groups);
        break;
      case AggFn::Avg:
        fold_ordered<Acc::Avg>(o, parts, global, groups);
        break;
      case AggFn::Stddev:
        fold_ordered<Acc::Stddev>(o, parts, global, groups);
        break;
      case AggFn::Count:
      case AggFn::Min:
      case AggFn::Max:
      case AggFn::Median:
        break;
    }
  }
  return groups;
}

// The plan of a fold, or nothing when a GROUP BY item or a present aggregate argument is
// not a plain column.
std::optional<Plan> plan_of(const std::vector<Expr>& group_by, const std::vector<AggSpec>& specs) {
  Plan plan;
  plan.specs = &specs;
  for (const Expr& g : group_by) {
    auto c = plain_col(g);
    if (!c) return std::nullopt;
    plan.group_slots.push_back(plan.slot_of(std::move(*c)));
  }
  for (const AggSpec& s : specs) {
    if (!s.arg) {
      plan.arg_slots.emplace_back();
      continue;
    }
    auto c = plain_col(*s.arg);
    if (!c) return std::nullopt;
    plan.arg_slots.emplace_back(plan.slot_of(std::move(*c)));
  }
  plan.is_ordered.assign(specs.size(), false);
  for (size_t i = 0; i < specs.size(); ++i) {
    const AggFn fn = specs[i].func;
    if (!plan.arg_slots[i] || (fn != AggFn::Sum && fn != AggFn::Avg && fn != AggFn::Stddev)) continue;
    plan.is_ordered[i] = true;
    const size_t col = *plan.arg_slots[i];
    auto known = std::find(plan.ordered_cols.begin(), plan.ordered_cols.end(), col);
    if (known == plan.ordered_cols.end()) known = plan.ordered_cols.insert(known, col);
    plan.ordered.push_back({i, static_cast<size_t>(known - plan.ordered_cols.begin())});
  }
  return plan;
}

template <typename Rows>
Result<std::vector<GroupState>, SqlError> fold(const Plan& plan, const Rows& rows, size_t count, FoldStats* stats) {
  if (count < kParallelFoldRows) {
    std::vector<FoldResult> one(1);
    accumulate_fast(plan, rows, 0, count, one[0]);
    if (stats != nullptr) *stats = FoldStats{1, 1};
    return merge_parts(plan, one);
  }

  const int reported = tbb::this_task_arena::max_concurrency();
  const size_t threads = reported > 0 ? static_cast<size_t>(reported) : 1;
  const size_t chunk = fold_chunk_rows(count, threads);
  const size_t chunks = (count + chunk - 1) / chunk;
  std::vector<FoldResult> partial(chunks);
  std::vector<std::thread::id> folded_by(chunks);
  // Isolated: the caller holds the statement lock, and a thread waiting here must not pick
  // up unrelated pool work that could wait on it.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
      const size_t lo = c * chunk;
      const size_t hi = std::min(count, lo + chunk);
      accumulate_fast(plan, rows, lo, hi, partial[c]);
      folded_by[c] = std::this_thread::get_id();
    });
  });
  if (stats != nullptr) {
    std::sort(folded_by.begin(), folded_by.end());
    stats->chunks = chunks;
    stats->threads = static_cast<size_t>(std::unique(folded_by.begin(), folded_by.end()) - folded_by.begin());
  }
  // Merge in chunk order: the first chunk holding a key supplies its values and first row.
  return merge_parts(plan, partial);
}

}  // namespace

struct PartwiseFold::State {
  Plan plan;
  std::vector<FoldResult> parts;
};

PartwiseFold::PartwiseFold(std::unique_ptr<State> state) : state_(std::move(state)) {}
PartwiseFold::~PartwiseFold() = default;

std::unique_ptr<PartwiseFold> PartwiseFold::start(const std::vector<Expr>& group_by, const std::vector<AggSpec>& specs) {
  std::optional<Plan> plan = plan_of(group_by, specs);
  if (!plan) return nullptr;
  return std::unique_ptr<PartwiseFold>(new PartwiseFold(std::make_unique<State>(State{std::move(*plan), {}})));
}

void PartwiseFold::begin(size_t parts) { state_->parts.resize(parts); }

void PartwiseFold::add(size_t part, const ValueRowsView& rows) {
  accumulate_fast(state_->plan, SlotRows(state_->plan, rows), 0, rows.count, state_->parts[part]);
}

Result<std::vector<GroupState>, SqlError> PartwiseFold::finish() { return merge_parts(state_->plan, state_->parts); }

size_t fold_chunk_rows(size_t rows, size_t threads) {
  if (threads == 0) threads = 1;
  return std::max<size_t>(16384, rows / (4 * threads));
}

std::optional<Result<std::vector<GroupState>, SqlError>> accumulate_column_path(const std::vector<Expr>& group_by,
                                                                                const std::vector<AggSpec>& specs,
                                                                                const std::vector<RowMap>& rows,
                                                                                FoldStats* stats) {
  std::optional<Plan> plan = plan_of(group_by, specs);
  if (!plan) return std::nullopt;
  return fold(*plan, MapRows{*plan, rows.data(), rows.size()}, rows.size(), stats);
}

std::optional<Result<std::vector<GroupState>, SqlError>> accumulate_column_path(const std::vector<Expr>& group_by,
                                                                                const std::vector<AggSpec>& specs,
                                                                                const ValueRowsView& rows,
                                                                                FoldStats* stats) {
  std::optional<Plan> plan = plan_of(group_by, specs);
  if (!plan) return std::nullopt;
  return fold(*plan, SlotRows(*plan, rows), rows.count, stats);
}

}  // namespace brivak::query::sql::aggregate
