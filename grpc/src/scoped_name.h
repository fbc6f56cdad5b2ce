#pragma once
// ScopedName: a name inside a scope (a tenant or a namespace), the key of every map that
// holds one tenant's or one namespace's objects. The two parts stay apart: no text joined
// from them can make ("t:u", "x") equal ("t", "u:x"), whatever characters either holds.
//
// ScopedNameHash hashes the scope with the process's random seed and the name with that
// hash as its seed, so clients cannot pick pairs that pile up in one shard or bucket.
// Thread safety: plain values; the hash is stateless after construction.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/keyed_hash.h"

namespace brivak::grpc {

struct ScopedName {
  std::string scope;
  std::string name;

  bool operator==(const ScopedName&) const = default;

  // "<scope><separator><name>", or the bare name for an empty scope: for texts only, never
  // for lookups.
  std::string display(std::string_view separator = ":") const {
    if (scope.empty()) return name;
    std::string out;
    out.reserve(scope.size() + separator.size() + name.size());
    out.append(scope).append(separator).append(name);
    return out;
  }
};

struct ScopedNameHash {
  uint64_t seed = process_hash_seed();

  size_t operator()(const ScopedName& key) const {
    const uint64_t scope_hash = XXH3_64bits_withSeed(key.scope.data(), key.scope.size(), seed);
    return static_cast<size_t>(XXH3_64bits_withSeed(key.name.data(), key.name.size(),
                                                    scope_hash));
  }
};

}  // namespace brivak::grpc
