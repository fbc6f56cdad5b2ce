/*
 * Turns the small JSON manifest into a checked WalManifest value: load reads the whole file, has
 * three typed fields extracted, and tests the version last.
 */
#include "storage/src/wal_manifest.h"

#include <array>

#include <fmt/format.h>

#include "storage/src/json_record.h"

namespace brivak::storage {

bool WalManifest::exists(const std::string& dir, FileSystem& fs) {
  return path_exists(fs, join_path(dir, kWalManifestFile));
}

BrivakResult<WalManifest> WalManifest::load(const std::string& dir, FileSystem& fs) {
  auto text = read_file(fs, join_path(dir, kWalManifestFile));
  if (text.is_err()) return make_err(std::move(text).error());
  // The order here fixes the indexes used on the result below, whatever order the keys have in the
  // file.
  static constexpr std::array<JsonField, 3> kFields = {{
      {"format_version", JsonFieldType::kU32},
      {"db_uuid", JsonFieldType::kString},
      {"last_checkpoint_lsn", JsonFieldType::kU64},
  }};
  auto values = read_json_record(*text, kFields);
  if (values.is_err()) {
    return make_err(BrivakError::corruption("malformed wal.manifest: " + values.error()));
  }
  WalManifest m;
  m.format_version = static_cast<uint32_t>((*values)[0].number);
  m.db_uuid = std::move((*values)[1].text);
  m.last_checkpoint_lsn = (*values)[2].number;
  // Checked after the parse, so a version 2 file that also lacks a field is reported as malformed,
  // not as unsupported.
  if (m.format_version != kWalManifestVersion) {
    return make_err(BrivakError::corruption(fmt::format(
        "unsupported wal.manifest version {} (expected {})", m.format_version,
        kWalManifestVersion)));
  }
  return m;
}

void fsync_dir(const std::string& dir, FileSystem& fs) { (void)sync_dir(fs, dir); }

}  // namespace brivak::storage
