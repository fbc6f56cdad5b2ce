/*
 * Checks manifest loading and directory syncing against temporary directories. The manifest tests
 * write their text with spit under the name load looks for, then compare the loaded fields or the
 * rendered error. Error texts are matched literally, so rewording a message in load or in the JSON
 * reader breaks these tests.
 */
#include "storage/src/wal_manifest.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage/src/fault_injecting_file_system.h"
#include "storage/src/internal/temp_dir.h"

namespace brivak::storage {
namespace {

// Truncation lets one test write the same path repeatedly. The stream closes on return, so the
// text is in the file before load reads it.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(WalManifest, LoadsValidManifests) {
  TempDir dir;
  EXPECT_FALSE(WalManifest::exists(dir.path()));
  // The same record three ways: keys in order, keys shuffled with an unknown one that must be
  // ignored, and a positional array.
  for (const char* text : {R"({"format_version": 1, "db_uuid": "x", "last_checkpoint_lsn": 7})",
                           R"({"last_checkpoint_lsn": 7, "other": [1], "db_uuid": "x",
                               "format_version": 1})",
                           R"([1, "x", 7])"}) {
    SCOPED_TRACE(text);
    spit(dir.file(kWalManifestFile), text);
    EXPECT_TRUE(WalManifest::exists(dir.path()));
    auto m = WalManifest::load(dir.path());
    ASSERT_TRUE(m.is_ok()) << m.error().to_string();
    EXPECT_EQ(m->format_version, 1u);
    EXPECT_EQ(m->db_uuid, "x");
    EXPECT_EQ(m->last_checkpoint_lsn, 7u);
  }
}

TEST(WalManifest, RefusesMalformedManifests) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"version 2", R"({"format_version": 2, "db_uuid": "x", "last_checkpoint_lsn": 7})",
       "Corruption detected: unsupported wal.manifest version 2 (expected 1)"},
      {"missing lsn", R"({"format_version": 1, "db_uuid": "x"})",
       "Corruption detected: malformed wal.manifest: missing field `last_checkpoint_lsn` at line 1"},
      {"negative lsn", R"({"format_version": 1, "db_uuid": "x", "last_checkpoint_lsn": -7})",
       "Corruption detected: malformed wal.manifest: invalid type: integer `-7`, expected u64"},
      {"text after the brace",
       R"({"format_version": 1, "db_uuid": "x", "last_checkpoint_lsn": 7} trailing)",
       "Corruption detected: malformed wal.manifest: parse error at line 1, column"},
      {"empty file", "",
       "Corruption detected: malformed wal.manifest: parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    spit(dir.file(kWalManifestFile), c.text);
    auto m = WalManifest::load(dir.path());
    ASSERT_TRUE(m.is_err());
    // Only a prefix is compared, since the case with trailing text stops at "column" and leaves
    // the position open.
    EXPECT_EQ(m.error().to_string().substr(0, c.error_prefix.size()), c.error_prefix)
        << m.error().to_string();
  }
}

TEST(WalManifest, UnreadableFileIsAnIoError) {
  TempDir dir;
  // An empty object would fail as malformed if it were parsed, so the IO error below proves that
  // load stopped at the read.
  spit(dir.file(kWalManifestFile), "{}");
  FaultInjectingFileSystem fs;
  fs.add_fault({FaultInjectingFileSystem::Op::kRead, EIO, kWalManifestFile, 0, 1});
  auto m = WalManifest::load(dir.path(), fs);
  ASSERT_TRUE(m.is_err());
  EXPECT_EQ(m.error().to_string(), "IO error: Input/output error (os error 5)");
}

TEST(FsyncDir, IgnoresMissingDirectoriesButSyncDirReportsThem) {
  TempDir dir;
  // There is no result to check: returning without a crash or exception is the pass condition. The
  // same missing path given to sync_dir below yields the error that fsync_dir drops.
  fsync_dir(dir.file("missing"));  // returns quietly
  fsync_dir(dir.path());
  FileSystem& fs = FileSystem::posix();
  EXPECT_TRUE(sync_dir(fs, dir.path()).is_ok());
  auto missing = sync_dir(fs, dir.file("missing"));
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brivak::storage
