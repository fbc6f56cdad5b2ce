// Text-pair metadata per node, indexed by dense id.

#include "index/src/hnsw_index.h"

namespace brivak::index {

void HnswIndex::set_metadata_batch(std::span<const MetadataItem> items) {
  std::unique_lock lock(metadata_mu_);
  // Ids are resolved before the table is touched, so it grows at most once.
  std::vector<std::pair<std::uint32_t, const MetadataPairs*>> noted;
  noted.reserve(items.size());
  std::uint32_t greatest = 0;
  for (const MetadataItem& item : items) {
    std::shared_ptr<HnswNode> node = nodes_.find(item.id);
    if (node == nullptr) continue;
    noted.emplace_back(node->dense_id, &item.pairs);
    greatest = std::max(greatest, node->dense_id);
  }
  if (noted.empty()) return;
  if (greatest >= metadata_.size()) metadata_.resize(std::size_t{greatest} + 1);
  for (const auto& [dense, pairs] : noted) metadata_[dense] = *pairs;
}

std::optional<MetadataPairs> HnswIndex::get_metadata(NodeId id) const {
  std::shared_ptr<HnswNode> node = nodes_.find(id);
  if (node == nullptr) return std::nullopt;
  std::shared_lock lock(metadata_mu_);
  if (node->dense_id >= metadata_.size()) return std::nullopt;
  return metadata_[node->dense_id];
}

}  // namespace brivak::index
