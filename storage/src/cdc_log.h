#pragma once
// CdcLog: an in-memory, bounded log of change events that readers follow with cursors.
//
// Events carry strictly increasing sequence numbers from 1. The log retains at most
// `capacity` events, dropping the oldest; a reader whose cursor fell behind the oldest
// retained event gets kEvicted and decides how to resume. Readers wait for new events on
// the log's wake-up signal (a flag under a mutex and a condition variable) that `append`
// raises.
//
// CdcSubscriber: one reader over a shared log, with an optional table filter and a cursor
// (the sequence of the last event consumed). One subscriber belongs to one task at a time.
//
// Thread safety: CdcLog's members may be called concurrently; a CdcSubscriber is not
// shared between threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/mutex.h"
#include "core/src/result.h"

namespace brivak::storage {

// The kind of change. Variant order is the operation code minus one (1 Insert, 2 Update,
// 3 Delete, 4 SchemaChange): never reorder.
struct CdcInsert {
  std::string after;
  friend bool operator==(const CdcInsert&, const CdcInsert&) = default;
};
struct CdcUpdate {
  std::optional<std::string> before;
  std::string after;
  friend bool operator==(const CdcUpdate&, const CdcUpdate&) = default;
};
struct CdcDelete {
  std::optional<std::string> before;
  friend bool operator==(const CdcDelete&, const CdcDelete&) = default;
};
struct CdcSchemaChange {
  std::string ddl;
  friend bool operator==(const CdcSchemaChange&, const CdcSchemaChange&) = default;
};
using CdcOperation = std::variant<CdcInsert, CdcUpdate, CdcDelete, CdcSchemaChange>;

// 1 Insert, 2 Update, 3 Delete, 4 SchemaChange.
inline int32_t operation_code(const CdcOperation& op) {
  return static_cast<int32_t>(op.index()) + 1;
}

// The structural debug text: Insert { after: [1, 2] }, Delete { before: None },
// Update { before: Some([1]), after: [2] }, SchemaChange { ddl: "..." }.
std::string debug_text(const CdcOperation& op);

struct CdcEvent {
  uint64_t sequence = 0;
  uint64_t timestamp_us = 0;
  uint64_t txn_id = 0;
  std::string table;
  std::string key;
  CdcOperation operation;
  friend bool operator==(const CdcEvent&, const CdcEvent&) = default;
};

enum class CdcReadErrorKind : uint8_t { kEvicted, kTimedOut };

struct CdcReadError {
  CdcReadErrorKind kind = CdcReadErrorKind::kTimedOut;
  uint64_t requested = 0;  // kEvicted: the start sequence that is no longer retained
};

std::string_view cdc_read_error_text(CdcReadErrorKind kind);

class CdcLog {
 public:
  static constexpr uint64_t kDefaultCapacity = 65536;

  explicit CdcLog(uint64_t capacity = kDefaultCapacity);
  CdcLog(const CdcLog&) = delete;
  CdcLog& operator=(const CdcLog&) = delete;

  // Appends an event with the next sequence number (which it returns), drops the oldest
  // event beyond the capacity and wakes waiting readers.
  uint64_t append(uint64_t timestamp_us, uint64_t txn_id, std::string table, std::string key,
                  CdcOperation operation);

  // The newest sequence handed out; 0 while nothing has been appended.
  uint64_t current_sequence() const;

  // The oldest retained sequence; 0 while the log is empty.
  uint64_t oldest_sequence() const;

  // Copies of the retained events with sequence >= `start`, oldest first, at most `max`.
  // Empty when the log is empty or `start` is past the newest event; kEvicted when `start`
  // lies before the oldest retained event.
  Result<std::vector<CdcEvent>, CdcReadError> read_from(uint64_t start, size_t max) const;

  // Cleared only by close(); readers of a closed log get no events.
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  // Marks the log closed and wakes every waiting reader.
  void close();

 private:
  friend class CdcSubscriber;

  // Immutable after construction.
  const uint64_t capacity_;

  mutable SharedMutex events_mu_;
  std::deque<CdcEvent> events_ BRIVAK_GUARDED_BY(events_mu_);
  std::atomic<uint64_t> next_sequence_{1};
  std::atomic<bool> open_{true};

  // Wake-up signal: `has_new_` is set by append and cleared by the reader that took events.
  std::mutex notify_mu_;
  bool has_new_ = false;  // guarded by notify_mu_
  std::condition_variable notify_cv_;
};

class CdcSubscriber {
 public:
  // Delivers events with sequence > `cursor`; with `tables`, only those whose table equals
  // one of the names byte for byte (an empty list keeps none).
  CdcSubscriber(std::shared_ptr<CdcLog> log, std::optional<std::vector<std::string>> tables,
                uint64_t cursor);

  // Reads up to `max` events after the cursor; when there are none, waits on the log's
  // wake-up signal for at most `timeout` and reads again. Advances the cursor past every
  // event read and returns those of the subscriber's tables (possibly none). kTimedOut when
  // nothing arrived in time (also on a closed log), kEvicted when the cursor fell behind
  // the log. Blocks the calling thread while it waits; a zero timeout never waits.
  Result<std::vector<CdcEvent>, CdcReadError> next_batch(size_t max,
                                                         std::chrono::milliseconds timeout);

  // After kEvicted: moves the cursor to just before the oldest retained event, so reading
  // resumes there and the gap is skipped.
  void skip_evicted();

  uint64_t cursor() const { return cursor_; }

 private:
  std::vector<CdcEvent> keep(std::vector<CdcEvent> events);

  std::shared_ptr<CdcLog> log_;
  std::optional<std::vector<std::string>> tables_;
  uint64_t cursor_;
};

}  // namespace brivak::storage
