#pragma once
// WalManifest: the optional `wal.manifest` of a data directory, a JSON record describing
// the write-ahead log:
//   {"format_version": 1, "db_uuid": "<text>", "last_checkpoint_lsn": <u64>}
// (or the three values as an array in this order). The store reads and checks it at open
// but never writes it, and its values steer nothing: replay always starts at the first
// record of `wal.log`.
//
// Thread safety: plain value; the functions are safe to call from any thread.

#include <cstdint>
#include <string>

#include "core/src/brivak_error.h"
#include "storage/src/file_system.h"

namespace brivak::storage {

inline constexpr char kWalManifestFile[] = "wal.manifest";
inline constexpr uint32_t kWalManifestVersion = 1;

struct WalManifest {
  uint32_t format_version = 0;
  std::string db_uuid;
  uint64_t last_checkpoint_lsn = 0;

  // True when the metadata of `<dir>/wal.manifest` can be read.
  static bool exists(const std::string& dir, FileSystem& fs = FileSystem::posix());
  // Reads and checks the manifest. Errors: IO (unreadable file); Corruption
  // "malformed wal.manifest: <parser text>" and
  // "unsupported wal.manifest version <v> (expected 1)".
  static BrivakResult<WalManifest> load(const std::string& dir,
                                        FileSystem& fs = FileSystem::posix());
};

// Opens the directory, fsyncs it and closes it; failures are ignored. Callers that must
// know whether a new directory entry is durable use sync_dir (file_system.h) instead.
void fsync_dir(const std::string& dir, FileSystem& fs = FileSystem::posix());

}  // namespace brivak::storage
