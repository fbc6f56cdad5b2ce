/*
 * Pins the exact display text of the error variants and the way I/O details are exposed or lost. A
 * table drives each factory through to_string, so changed wording or swapped slots show up as a
 * text mismatch. Separate tests cover wrapping one error in another and the accessors that depend
 * on the kind.
 */
#include "core/src/brivak_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace brivak {
namespace {

using K = BrivakError::Kind;

TEST(BrivakError, DisplayTexts) {
  struct Case {
    BrivakError error;
    std::string text;
  };
  // Each kind has a row, and kIo has two, one for an error number and one for a short read.
  // Nothing enforces this, so a new kind needs its row added by hand. The ENOENT row expects the
  // number and wording used on Linux.
  const std::vector<Case> cases = {
      {BrivakError::io_errno(ENOENT), "IO error: No such file or directory (os error 2)"},
      {BrivakError::io(IoError::unexpected_eof()), "IO error: failed to fill whole buffer"},
      {BrivakError::serialization("s"), "Serialization error: s"},
      {BrivakError::data_corruption("bad record", "wal.log offset 35", "restore from backup"),
       "Data corruption detected: bad record. Location: wal.log offset 35. Recommendation: "
       "restore from backup"},
      {BrivakError::corruption("WAL entry too short"), "Corruption detected: WAL entry too short"},
      {BrivakError::key_not_found("k"), "Key not found: k"},
      {BrivakError::invalid_argument("a"), "Invalid argument: a"},
      {BrivakError::invalid_timestamp_range("commit", 42, "in the future", 1, 9),
       "Invalid timestamp in commit: 42 is in the future. Valid range: 1 to 9"},
      {BrivakError::invalid_timestamp("t"), "Invalid timestamp: t"},
      {BrivakError::resource_exhausted("r"), "Resource exhausted: r"},
      {BrivakError::internal("i"), "Internal error: i"},
      {BrivakError::with_text(K::kCompaction, "c"), "Compaction error: c"},
      {BrivakError::with_text(K::kIndex, "x"), "Index error: x"},
      {BrivakError::with_text(K::kBackup, "b"), "Backup error: b"},
      {BrivakError::validation("v"), "Validation error: v"},
      {BrivakError::invalid_data("d"), "Invalid data: d"},
      {BrivakError::with_text(K::kInvalidReference, "r"), "Invalid reference: r"},
      {BrivakError::with_text(K::kCircuitBreakerOpen, "o"), "Circuit breaker open: o"},
      {BrivakError::with_text(K::kWriteStall, "w"), "Write stall timeout: w"},
      {BrivakError::with_text(K::kSchemaEvolution, "e"), "Schema evolution error: e"},
      {BrivakError::lock("l"), "Lock error: l"},
      {BrivakError::database_locked(), "Database is locked by another process"},
      {BrivakError::wal_epoch_mismatch(3, 4), "WAL epoch mismatch: expected 3, got 4"},
      {BrivakError::with_text(K::kSplitBrain, "s"), "Split-brain detected in WAL: s"},
      {BrivakError::encryption("e"), "Encryption error: e"},
  };
  for (const Case& c : cases) {
    // Adds the expected text to a failure message, which tells the rows apart.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// Wrapping flattens the cause to text, so the outer error is kInternal and the inner kind survives
// only as the second prefix.
TEST(BrivakError, InternalWrapsAnotherErrorsText) {
  BrivakError inner = BrivakError::io_errno(EIO);
  BrivakError outer = BrivakError::internal_from(inner);
  EXPECT_EQ(outer.kind(), K::kInternal);
  EXPECT_EQ(outer.to_string(), "Internal error: IO error: Input/output error (os error 5)");
}

TEST(BrivakError, IoErrorKeepsItsKind) {
  BrivakError eof = BrivakError::io(IoError::unexpected_eof());
  EXPECT_TRUE(eof.is_unexpected_eof());
  // ASSERT rather than EXPECT: a null pointer must end the test before the next line dereferences
  // it.
  ASSERT_NE(eof.io_error(), nullptr);
  // An early end of data has no system error number, so 0 is reported.
  EXPECT_EQ(eof.io_error()->os_errno(), 0);

  BrivakError os = BrivakError::io_errno(ENOSPC);
  EXPECT_FALSE(os.is_unexpected_eof());
  EXPECT_EQ(os.io_error()->os_errno(), ENOSPC);
  // Every BrivakError carries an io_ member, but the accessor looks at the kind first and gives
  // nullptr for a corruption.
  EXPECT_EQ(BrivakError::corruption("x").io_error(), nullptr);
  EXPECT_FALSE(BrivakError::corruption("x").is_unexpected_eof());
}

}  // namespace
}  // namespace brivak
