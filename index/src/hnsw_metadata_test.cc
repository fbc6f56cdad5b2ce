/*
 * One index takes three metadata batches in turn, each check building on the state left before it,
 * to show that pairs are kept by dense id.
 */
#include <gtest/gtest.h>

#include "index/src/hnsw_index.h"
#include "index/src/hnsw_test_util.h"

namespace brivak::index {
namespace {

TEST(HnswMetadata, StoresByCurrentNodeAndGrowsOnce) {
  HnswIndex index(2, small_config(1));
  for (NodeId id = 100; id < 106; ++id) ASSERT_TRUE(index.insert(id, {1, 2}).is_ok());
  // Dense ids follow insert order: 105 has dense id 5.
  const std::vector<MetadataItem> first{{105, {{"k", "v5"}}}, {999, {{"x", "y"}}}};
  // Id 999 has no node and is skipped, so the greatest dense id is 5 and the table grows to 6
  // slots.
  index.set_metadata_batch(first);
  EXPECT_EQ(index.metadata_size(), 6u);
  EXPECT_FALSE(index.get_metadata(100).has_value());
  EXPECT_FALSE(index.get_metadata(999).has_value());
  EXPECT_EQ(index.get_metadata(105), (MetadataPairs{{"k", "v5"}}));

  const std::vector<MetadataItem> second{
      {102, {{"a", "1"}}}, {102, {{"a", "2"}, {"b", "3"}}}, {103, {}}};
  // Items apply in order, so the second entry for 102 replaces the first whole; 103's empty list
  // still counts as metadata.
  index.set_metadata_batch(second);
  EXPECT_EQ(index.metadata_size(), 6u);
  EXPECT_EQ(index.get_metadata(102), (MetadataPairs{{"a", "2"}, {"b", "3"}}));
  ASSERT_TRUE(index.get_metadata(103).has_value());
  EXPECT_TRUE(index.get_metadata(103)->empty());
  EXPECT_EQ(index.get_metadata(105), (MetadataPairs{{"k", "v5"}}));

  // A re-inserted id has a new node without metadata.
  ASSERT_TRUE(index.insert(105, {3, 4}).is_ok());
  // The new node's dense id 6 lies past the 6 slots until the next batch grows the table.
  EXPECT_FALSE(index.get_metadata(105).has_value());
  index.set_metadata_batch(std::vector<MetadataItem>{{105, {{"k", "new"}}}});
  EXPECT_EQ(index.get_metadata(105), (MetadataPairs{{"k", "new"}}));
  EXPECT_EQ(index.metadata_size(), 7u);
}

}  // namespace
}  // namespace brivak::index
