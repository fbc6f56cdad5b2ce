#pragma once
// InlineKey and KeySet: the read and write sets of a transaction. A key of up
// to 32 bytes is held inside the InlineKey without a heap allocation; longer keys own a
// heap copy. Keys compare as byte strings; the set takes string_view lookups.
// Thread safety: plain values; guarded by whoever owns the set.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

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

struct InlineKeyHash {
  using is_transparent = void;
  KeyedHash<std::string> hash;
  size_t operator()(std::string_view k) const { return hash(k); }
  size_t operator()(const InlineKey& k) const { return hash(k.view()); }
};

struct InlineKeyEqual {
  using is_transparent = void;
  static std::string_view v(std::string_view k) { return k; }
  static std::string_view v(const InlineKey& k) { return k.view(); }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return v(a) == v(b);
  }
};

using KeySet = std::unordered_set<InlineKey, InlineKeyHash, InlineKeyEqual>;

// Adds `key` unless present (no copy is made for a key already held); whether it was added.
inline bool key_set_insert(KeySet& set, std::string_view key) {
  if (set.find(key) != set.end()) return false;
  set.emplace(key);
  return true;
}

}  // namespace brivak::storage
