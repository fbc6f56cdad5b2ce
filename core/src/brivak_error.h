#pragma once
// BrivakError: the one failure type of the storage engine and the SQL layer above it.
// Each variant has a fixed text (see `to_string`); variable context travels beside it.
// Thread safety: plain values; share like any other value.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/result.h"

namespace brivak {

// An I/O failure: an operating-system error number, an unexpected end of data, or another
// failure known only by its description.
class IoError {
 public:
  enum class Kind : uint8_t { kOs, kUnexpectedEof, kOther };

  // "<system message> (os error N)".
  static IoError from_errno(int errnum);
  // A read that ended before the wanted bytes arrived: "failed to fill whole buffer".
  static IoError unexpected_eof();
  static IoError other(std::string description);

  Kind kind() const { return kind_; }
  bool is_unexpected_eof() const { return kind_ == Kind::kUnexpectedEof; }
  // The error number for kOs, else 0.
  int os_errno() const { return errno_; }
  std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int errnum, std::string description)
      : kind_(kind), errno_(errnum), description_(std::move(description)) {}

  Kind kind_;
  int errno_;
  std::string description_;
};

class BrivakError {
 public:
  // The tag is the variant's position; never renumber.
  enum class Kind : uint8_t {
    kIo = 0,
    kSerialization = 1,
    kDataCorruption = 2,
    kCorruption = 3,
    kKeyNotFound = 4,
    kInvalidArgument = 5,
    kInvalidTimestampRange = 6,
    kInvalidTimestamp = 7,
    kResourceExhausted = 8,
    kInternal = 9,
    kCompaction = 10,
    kIndex = 11,
    kBackup = 12,
    kValidation = 13,
    kInvalidData = 14,
    kInvalidReference = 15,
    kCircuitBreakerOpen = 16,
    kWriteStall = 17,
    kSchemaEvolution = 18,
    kLock = 19,
    kDatabaseLocked = 20,
    kWalEpochMismatch = 21,
    kSplitBrain = 22,
    kEncryption = 23,
  };

  static BrivakError io(IoError e);
  static BrivakError io_errno(int errnum) { return io(IoError::from_errno(errnum)); }
  // What was found, where, and the advice to the operator.
  static BrivakError data_corruption(std::string found, std::string location,
                                     std::string recommendation);
  // place, the timestamp, what is wrong with it, and the valid bounds.
  static BrivakError invalid_timestamp_range(std::string place, uint64_t timestamp,
                                             std::string problem, uint64_t lower,
                                             uint64_t upper);
  static BrivakError database_locked();
  static BrivakError wal_epoch_mismatch(uint64_t expected, uint64_t found);
  // Every variant whose payload is one text.
  static BrivakError with_text(Kind kind, std::string text);

  static BrivakError serialization(std::string t) { return with_text(Kind::kSerialization, std::move(t)); }
  static BrivakError corruption(std::string t) { return with_text(Kind::kCorruption, std::move(t)); }
  static BrivakError key_not_found(std::string t) { return with_text(Kind::kKeyNotFound, std::move(t)); }
  static BrivakError invalid_argument(std::string t) { return with_text(Kind::kInvalidArgument, std::move(t)); }
  static BrivakError invalid_timestamp(std::string t) { return with_text(Kind::kInvalidTimestamp, std::move(t)); }
  static BrivakError resource_exhausted(std::string t) { return with_text(Kind::kResourceExhausted, std::move(t)); }
  static BrivakError internal(std::string t) { return with_text(Kind::kInternal, std::move(t)); }
  static BrivakError lock(std::string t) { return with_text(Kind::kLock, std::move(t)); }
  static BrivakError encryption(std::string t) { return with_text(Kind::kEncryption, std::move(t)); }
  static BrivakError validation(std::string t) { return with_text(Kind::kValidation, std::move(t)); }
  static BrivakError invalid_data(std::string t) { return with_text(Kind::kInvalidData, std::move(t)); }
  // A failure seen second-hand (a waiter of a failed group flush): Internal around the
  // other error's display text, so both prefixes show.
  static BrivakError internal_from(const BrivakError& cause) { return internal(cause.to_string()); }

  Kind kind() const { return kind_; }
  // The I/O error of an kIo value; nullptr for the other variants.
  const IoError* io_error() const { return kind_ == Kind::kIo ? &io_ : nullptr; }
  bool is_unexpected_eof() const { return kind_ == Kind::kIo && io_.is_unexpected_eof(); }
  // The payload text of one-text variants (the first text of DataCorruption, the place of
  // InvalidTimestampRange); empty for the others.
  const std::string& text() const { return text_; }

  // The display text, e.g. "Corruption detected: WAL entry too short".
  std::string to_string() const;

  friend bool operator==(const BrivakError&, const BrivakError&) = default;

 private:
  explicit BrivakError(Kind kind) : kind_(kind), io_(IoError::other({})) {}

  Kind kind_;
  IoError io_;
  std::string text_;    // the one text; DataCorruption: found; InvalidTimestampRange: place
  std::string text2_;   // DataCorruption: location; InvalidTimestampRange: what is wrong
  std::string text3_;   // DataCorruption: recommendation
  uint64_t n1_ = 0;     // timestamp / expected epoch
  uint64_t n2_ = 0;     // lower bound / found epoch
  uint64_t n3_ = 0;     // upper bound
};

template <typename T>
using BrivakResult = Result<T, BrivakError>;
using BrivakStatus = Status<BrivakError>;

}  // namespace brivak
