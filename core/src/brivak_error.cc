/*
 * Builds error values and renders them as display text. Each factory fixes the kind first, then
 * moves its context into general text and number slots, so what a slot holds depends on the kind.
 * BrivakError::to_string switches on that kind and reads the same slots back, which means a
 * factory and its case must agree on the slot order. An I/O failure is nested: IoError renders
 * itself and BrivakError puts a prefix before it.
 */
#include "core/src/brivak_error.h"

#include <fmt/format.h>

#include "core/src/text_format.h"

namespace brivak {

// The description stays empty because to_string derives the text from the number, so two errors
// with the same number compare equal.
IoError IoError::from_errno(int errnum) { return IoError(Kind::kOs, errnum, {}); }

IoError IoError::unexpected_eof() {
  return IoError(Kind::kUnexpectedEof, 0, "failed to fill whole buffer");
}

IoError IoError::other(std::string description) {
  return IoError(Kind::kOther, 0, std::move(description));
}

std::string IoError::to_string() const {
  switch (kind_) {
    case Kind::kOs:
      return format_os_error(errno_);
    case Kind::kUnexpectedEof:
    case Kind::kOther:
      return description_;
  }
  // Every enumerator returns above; without a default label, compilers can warn when a new kind
  // has no case.
  return description_;
}

BrivakError BrivakError::io(IoError e) {
  BrivakError r(Kind::kIo);
  // Replaces the empty kOther value that the constructor puts in io_ for every kind.
  r.io_ = std::move(e);
  return r;
}

BrivakError BrivakError::data_corruption(std::string found, std::string location,
                                         std::string recommendation) {
  BrivakError r(Kind::kDataCorruption);
  r.text_ = std::move(found);
  r.text2_ = std::move(location);
  r.text3_ = std::move(recommendation);
  return r;
}

BrivakError BrivakError::invalid_timestamp_range(std::string place, uint64_t timestamp,
                                                 std::string problem, uint64_t lower,
                                                 uint64_t upper) {
  BrivakError r(Kind::kInvalidTimestampRange);
  r.text_ = std::move(place);
  r.text2_ = std::move(problem);
  // Bounds are stored as given, with no check that lower <= upper or that the timestamp lies
  // outside them.
  r.n1_ = timestamp;
  r.n2_ = lower;
  r.n3_ = upper;
  return r;
}

BrivakError BrivakError::database_locked() { return BrivakError(Kind::kDatabaseLocked); }

// Both epochs have the same type, so swapped arguments still compile: (3, 4) must mean expected 3,
// found 4.
BrivakError BrivakError::wal_epoch_mismatch(uint64_t expected, uint64_t found) {
  BrivakError r(Kind::kWalEpochMismatch);
  r.n1_ = expected;
  r.n2_ = found;
  return r;
}

// The kind must be one whose case in to_string reads text_ alone; it is not checked here. A kind
// such as kDatabaseLocked would keep the text but not display it.
BrivakError BrivakError::with_text(Kind kind, std::string text) {
  BrivakError r(kind);
  r.text_ = std::move(text);
  return r;
}

std::string BrivakError::to_string() const {
  switch (kind_) {
    case Kind::kIo:
      return "IO error: " + io_.to_string();
    case Kind::kSerialization:
      return "Serialization error: " + text_;
    case Kind::kDataCorruption:
      return fmt::format("Data corruption detected: {}. Location: {}. Recommendation: {}", text_,
                         text2_, text3_);
    case Kind::kCorruption:
      return "Corruption detected: " + text_;
    case Kind::kKeyNotFound:
      return "Key not found: " + text_;
    case Kind::kInvalidArgument:
      return "Invalid argument: " + text_;
    case Kind::kInvalidTimestampRange:
      // Texts and numbers alternate here, unlike the slot order: ("commit", 42, "in the future",
      // 1, 9) gives "Invalid timestamp in commit: 42 is in the future. Valid range: 1 to 9".
      return fmt::format("Invalid timestamp in {}: {} is {}. Valid range: {} to {}", text_, n1_,
                         text2_, n2_, n3_);
    case Kind::kInvalidTimestamp:
      return "Invalid timestamp: " + text_;
    case Kind::kResourceExhausted:
      return "Resource exhausted: " + text_;
    case Kind::kInternal:
      return "Internal error: " + text_;
    case Kind::kCompaction:
      return "Compaction error: " + text_;
    case Kind::kIndex:
      return "Index error: " + text_;
    case Kind::kBackup:
      return "Backup error: " + text_;
    case Kind::kValidation:
      return "Validation error: " + text_;
    case Kind::kInvalidData:
      return "Invalid data: " + text_;
    case Kind::kInvalidReference:
      return "Invalid reference: " + text_;
    case Kind::kCircuitBreakerOpen:
      return "Circuit breaker open: " + text_;
    case Kind::kWriteStall:
      return "Write stall timeout: " + text_;
    case Kind::kSchemaEvolution:
      return "Schema evolution error: " + text_;
    case Kind::kLock:
      return "Lock error: " + text_;
    case Kind::kDatabaseLocked:
      return "Database is locked by another process";
    case Kind::kWalEpochMismatch:
      return fmt::format("WAL epoch mismatch: expected {}, got {}", n1_, n2_);
    case Kind::kSplitBrain:
      return "Split-brain detected in WAL: " + text_;
    case Kind::kEncryption:
      return "Encryption error: " + text_;
  }
  // A kind added without a case above would display as an empty string.
  return {};
}

}  // namespace brivak
