#pragma once
// InlineKey and KeySet: the read and write sets of a transaction. A key of up
// to 32 bytes is held inside the InlineKey without a heap allocation; longer keys own a
// heap copy. Keys compare as byte strings; the set takes string_view lookups.
// Thread safety: plain values; guarded by whoever owns the set.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/keyed_hash.h"

namespace brivak::storage {

class InlineKey {
 public:
  static constexpr size_t kInlineCapacity = 32;

  explicit InlineKey(std::string_view key) : size_(key.size()) {
    if (size_ <= kInlineCapacity) {
      std::memcpy(inline_, key.data(), size_);
    } else {
      heap_ = new char[size_];
      std::memcpy(heap_, key.data(), size_);
    }
  }
  InlineKey(const InlineKey& o) : InlineKey(o.view()) {}
  InlineKey(InlineKey&& o) noexcept : size_(o.size_) {
    if (size_ <= kInlineCapacity) {
      std::memcpy(inline_, o.inline_, size_);
    } else {
      heap_ = o.heap_;
      o.size_ = 0;
    }
  }
  InlineKey& operator=(const InlineKey& o) {
    if (this != &o) {
      InlineKey copy(o);
      swap(copy);
    }
    return *this;
  }
  InlineKey& operator=(InlineKey&& o) noexcept {
    if (this != &o) {
      InlineKey moved(std::move(o));
      swap(moved);
    }
    return *this;
  }
  ~InlineKey() {
    if (size_ > kInlineCapacity) delete[] heap_;
  }

  std::string_view view() const {
    return {size_ <= kInlineCapacity ? inline_ : heap_, size_};
  }
  bool is_inline() const { return size_ <= kInlineCapacity; }

  friend bool operator==(const InlineKey& a, const InlineKey& b) { return a.view() == b.view(); }

 private:
  void swap(InlineKey& o) noexcept {
    char tmp[sizeof(inline_)];
    std::memcpy(tmp, inline_, sizeof(inline_));
    std::memcpy(inline_, o.inline_, sizeof(inline_));
    std::memcpy(o.inline_, tmp, sizeof(inline_));
    std::swap(size_, o.size_);
  }

  size_t size_;
  union {
    char inline_[kInlineCapacity];
    char* heap_;
  };
};

// A set of keys: the keys in one array in the order they were added, and an open-addressing
// table of (index, hash tag) slots probed linearly, under 3/4 full. Adding a key costs no
// heap allocation of its own (a transaction's write set grows by one key per write), and
// iteration walks the array in insertion order. Lookups take string views; hashes are keyed
// (KeyedHash) so clients cannot choose keys that collide.
class KeySet {
 public:
  using value_type = InlineKey;
  using const_iterator = const InlineKey*;
  using iterator = const_iterator;

  KeySet() = default;
  KeySet(const KeySet&) = default;
  KeySet& operator=(const KeySet&) = default;
  KeySet(KeySet&& o) noexcept
      : keys_(std::move(o.keys_)), slots_(std::move(o.slots_)), seed_(o.seed_) {
    o.keys_.clear();
    o.slots_.clear();
  }
  KeySet& operator=(KeySet&& o) noexcept {
    if (this != &o) {
      keys_ = std::move(o.keys_);
      slots_ = std::move(o.slots_);
      seed_ = o.seed_;
      o.keys_.clear();
      o.slots_.clear();
    }
    return *this;
  }

  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const InlineKey* begin() const { return keys_.data(); }
  const InlineKey* end() const { return keys_.data() + keys_.size(); }
  // The slots of the table (0 before the first key or reserve).
  size_t bucket_count() const { return slots_.size(); }

  // Makes room for `n` keys without growing the table.
  void reserve(size_t n) {
    keys_.reserve(n);
    if (slots_for(n) > slots_.size()) rehash(slots_for(n));
  }

  // The key equal to `key`, or end().
  const InlineKey* find(std::string_view key) const {
    if (slots_.empty()) return end();
    const uint64_t h = hash(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.index == kEmpty) return end();
      if (s.tag == tag_of(h) && keys_[s.index].view() == key) return &keys_[s.index];
    }
  }
  size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }

  // Adds `key` unless present; the held key and whether it was added.
  std::pair<const InlineKey*, bool> emplace(std::string_view key) {
    if ((keys_.size() + 1) * 4 > slots_.size() * 3) rehash(slots_for(keys_.size() + 1));
    const uint64_t h = hash(key);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.index == kEmpty) break;
      if (s.tag == tag_of(h) && keys_[s.index].view() == key) return {&keys_[s.index], false};
    }
    slots_[i] = Slot{static_cast<uint32_t>(keys_.size()), tag_of(h)};
    keys_.emplace_back(key);
    return {&keys_.back(), true};
  }

 private:
  struct Slot {
    uint32_t index;  // into keys_, kEmpty for none
    uint32_t tag;    // the hash's high half, compared before the key
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr size_t kFirstSlots = 16;

  uint64_t hash(std::string_view key) const { return XXH3_64bits_withSeed(key.data(), key.size(), seed_); }
  static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  // A power of two of slots that holds `n` keys under 3/4 full.
  static size_t slots_for(size_t n) {
    size_t slots = kFirstSlots;
    while (n * 4 > slots * 3) slots *= 2;
    return slots;
  }
  void rehash(size_t slots) {
    std::vector<Slot> fresh(slots, Slot{kEmpty, 0});
    const size_t mask = slots - 1;
    for (size_t k = 0; k < keys_.size(); ++k) {
      const uint64_t h = hash(keys_[k].view());
      size_t i = h & mask;
      while (fresh[i].index != kEmpty) i = (i + 1) & mask;
      fresh[i] = Slot{static_cast<uint32_t>(k), tag_of(h)};
    }
    slots_ = std::move(fresh);
  }

  std::vector<InlineKey> keys_;
  std::vector<Slot> slots_;  // a power of two, or none before the first key
  uint64_t seed_ = process_hash_seed();
};

// Adds `key` unless present (no copy is made for a key already held); whether it was added.
inline bool key_set_insert(KeySet& set, std::string_view key) { return set.emplace(key).second; }

}  // namespace brivak::storage
