#include "vector/src/posting_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brivak::vector {
namespace {

struct Wide {
  uint64_t a = 0;
  uint64_t b = 0;
};

TEST(PostingArena, InterleavedGrowingListsKeepTheirValues) {
  // Lists of two widths grow side by side past the largest piece and through several
  // blocks, so pieces given back by one list are handed to others and blocks end with
  // leftovers cut into pieces: every list must still read back what was written.
  PostingArena arena;
  constexpr size_t kLists = 64;
  std::vector<std::vector<uint32_t, ArenaAllocator<uint32_t>>> narrow;
  std::vector<std::vector<Wide, ArenaAllocator<Wide>>> wide;
  for (size_t l = 0; l < kLists; ++l) {
    narrow.emplace_back(ArenaAllocator<uint32_t>(&arena));
    wide.emplace_back(ArenaAllocator<Wide>(&arena));
  }
  for (uint32_t i = 0; i < 40000; ++i) {
    for (size_t l = 0; l < kLists; ++l) {
      // List l takes every (l + 1)-th value: lists reach different sizes at different times.
      if (i % (l + 1) != 0) continue;
      narrow[l].push_back(i * 3 + static_cast<uint32_t>(l));
      wide[l].push_back(Wide{i, l});
    }
  }
  for (size_t l = 0; l < kLists; ++l) {
    SCOPED_TRACE(l);
    ASSERT_EQ(narrow[l].size(), (40000 + l) / (l + 1));
    for (size_t k = 0; k < narrow[l].size(); ++k) {
      const uint32_t i = static_cast<uint32_t>(k * (l + 1));
      ASSERT_EQ(narrow[l][k], i * 3 + l);
      ASSERT_EQ(wide[l][k].a, i);
      ASSERT_EQ(wide[l][k].b, l);
    }
  }
  // A list moved to another of the same arena keeps its values; the emptied one grows again.
  std::vector<uint32_t, ArenaAllocator<uint32_t>> moved{ArenaAllocator<uint32_t>(&arena)};
  moved = std::move(narrow[3]);
  EXPECT_EQ(moved[1], 4u * 3 + 3);
  narrow[3].assign(100, 7);
  EXPECT_EQ(moved.size(), 10000u);
  EXPECT_EQ(narrow[3][99], 7u);
}

TEST(PostingArena, AGivenBackPieceServesTheNextListOfItsSize) {
  PostingArena arena;
  void* first = arena.allocate(48);  // a 64-byte piece
  arena.deallocate(first, 48);
  EXPECT_EQ(arena.allocate(64), first);
  EXPECT_NE(arena.allocate(64), first);
}

}  // namespace
}  // namespace brivak::vector
