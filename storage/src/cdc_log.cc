/*
 * Keeps recent change events in a deque and hands copies to subscribers, each with its own cursor.
 * append publishes an event under events_mu_ and then signals under notify_mu_; next_batch reads
 * after its cursor, waits on that signal when nothing is there, and passes what it read through
 * keep, which moves the cursor and filters by table. A subscriber that fell behind gets an error
 * until skip_evicted moves its cursor forward.
 */
#include "storage/src/cdc_log.h"

#include <algorithm>

#include "core/src/text_format.h"

namespace brivak::storage {
namespace {

std::string bytes_debug(const std::string& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out += ", ";
    // The cast to unsigned char makes byte 0xff print as 255 where char is signed, instead of
    // being sign-extended.
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(b[i])));
  }
  out += "]";
  return out;
}

std::string optional_bytes_debug(const std::optional<std::string>& b) {
  return b ? "Some(" + bytes_debug(*b) + ")" : "None";
}

}  // namespace

std::string debug_text(const CdcOperation& op) {
  struct Visitor {
    std::string operator()(const CdcInsert& o) const {
      return "Insert { after: " + bytes_debug(o.after) + " }";
    }
    std::string operator()(const CdcUpdate& o) const {
      return "Update { before: " + optional_bytes_debug(o.before) +
             ", after: " + bytes_debug(o.after) + " }";
    }
    std::string operator()(const CdcDelete& o) const {
      return "Delete { before: " + optional_bytes_debug(o.before) + " }";
    }
    std::string operator()(const CdcSchemaChange& o) const {
      return "SchemaChange { ddl: " + format_string_debug(o.ddl) + " }";
    }
  };
  // The visitor needs an overload for every alternative of CdcOperation; a new one without it does
  // not compile.
  return std::visit(Visitor{}, op);
}

std::string_view cdc_read_error_text(CdcReadErrorKind kind) {
  switch (kind) {
    case CdcReadErrorKind::kEvicted:
      return "requested sequence is no longer retained";
    case CdcReadErrorKind::kTimedOut:
      return "no change event arrived before the timeout";
  }
  return "unknown change log error";
}

// A capacity of 0 becomes 1, so the event just appended survives the trimming in append.
CdcLog::CdcLog(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {}

uint64_t CdcLog::append(uint64_t timestamp_us, uint64_t txn_id, std::string table,
                        std::string key, CdcOperation operation) {
  uint64_t sequence = 0;
  {
    // The sequence is taken under the write lock so the deque stays in sequence order.
    WriterLock lock(events_mu_);
    sequence = next_sequence_.fetch_add(1, std::memory_order_acq_rel);
    events_.push_back(CdcEvent{sequence, timestamp_us, txn_id, std::move(table), std::move(key),
                               std::move(operation)});
    while (events_.size() > capacity_) events_.pop_front();
  }
  {
    // Taken only after events_mu_ is released. A waiting reader holds notify_mu_ while read_from
    // takes events_mu_, so nesting the two here in the opposite order could deadlock.
    std::lock_guard<std::mutex> lock(notify_mu_);
    has_new_ = true;
  }
  notify_cv_.notify_all();
  return sequence;
}

uint64_t CdcLog::current_sequence() const {
  // The counter starts at 1, hence 0 before the first append. It is read without events_mu_, so
  // the number may belong to an event that append has not yet pushed.
  return next_sequence_.load(std::memory_order_acquire) - 1;
}

uint64_t CdcLog::oldest_sequence() const {
  ReaderLock lock(events_mu_);
  return events_.empty() ? 0 : events_.front().sequence;
}

Result<std::vector<CdcEvent>, CdcReadError> CdcLog::read_from(uint64_t start, size_t max) const {
  ReaderLock lock(events_mu_);
  std::vector<CdcEvent> out;
  if (events_.empty()) return out;
  // Sequences start at 1, so a start of 0 counts as evicted once the log holds an event, yet reads
  // as empty before that.
  if (start < events_.front().sequence) {
    return make_err(CdcReadError{CdcReadErrorKind::kEvicted, start});
  }
  if (start > events_.back().sequence) return out;
  // Sequences are consecutive within the deque, so the start's position is computed.
  const size_t first = static_cast<size_t>(start - events_.front().sequence);
  // Counting what is left avoids start + max, which could overflow. With 3, 4, 5 retained, start 4
  // and max 10, first is 1 and n is 2.
  const size_t n = std::min(max, events_.size() - first);
  out.reserve(n);
  for (size_t i = first; i < first + n; ++i) out.push_back(events_[i]);
  return out;
}

void CdcLog::close() {
  // Cleared before notify_mu_ is taken. A reader holds that mutex from its is_open check until it
  // waits, so it either sees the log closed or is already waiting when the notification comes.
  open_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    has_new_ = true;
  }
  notify_cv_.notify_all();
}

CdcSubscriber::CdcSubscriber(std::shared_ptr<CdcLog> log,
                             std::optional<std::vector<std::string>> tables, uint64_t cursor)
    : log_(std::move(log)), tables_(std::move(tables)), cursor_(cursor) {}

std::vector<CdcEvent> CdcSubscriber::keep(std::vector<CdcEvent> events) {
  if (events.empty()) return events;
  // The cursor moves before the filter runs, so events of other tables are not read again. If 1
  // and 2 are both filtered out, the result is empty and the cursor is 2.
  cursor_ = events.back().sequence;
  if (!tables_) return events;
  std::vector<CdcEvent> kept;
  for (CdcEvent& e : events) {
    if (std::find(tables_->begin(), tables_->end(), e.table) != tables_->end()) {
      kept.push_back(std::move(e));
    }
  }
  return kept;
}

Result<std::vector<CdcEvent>, CdcReadError> CdcSubscriber::next_batch(
    size_t max, std::chrono::milliseconds timeout) {
  const CdcReadError timed_out{CdcReadErrorKind::kTimedOut, 0};
  if (!log_->is_open()) return make_err(timed_out);
  // Saturates: a cursor at the top of the range has nothing after it.
  const uint64_t start = cursor_ == UINT64_MAX ? UINT64_MAX : cursor_ + 1;
  // This first read leaves notify_mu_ alone, so a subscriber with a backlog returns without
  // touching the signal.
  auto first = log_->read_from(start, max);
  if (first.is_err()) return make_err(first.error());
  if (!first->empty()) return keep(std::move(*first));
  if (cursor_ == UINT64_MAX) return make_err(timed_out);

  // Each read happens under the signal's mutex, and append raises the signal under it
  // after publishing, so an event appended between a read and the wait is never missed.
  std::unique_lock<std::mutex> lock(log_->notify_mu_);
  // A fixed deadline keeps repeated or spurious wake-ups from stretching the total wait beyond the
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto again = log_->read_from(start, max);
    if (again.is_err()) return make_err(again.error());
    if (!again->empty()) {
      log_->has_new_ = false;
      lock.unlock();
      return keep(std::move(*again));
    }
    // Checked after the read, so an event that arrived just before the deadline, or before a close
    // during the wait, is still delivered.
    if (!log_->is_open() || std::chrono::steady_clock::now() >= deadline) {
      return make_err(timed_out);
    }
    log_->notify_cv_.wait_until(lock, deadline);
  }
}

void CdcSubscriber::skip_evicted() {
  const uint64_t oldest = log_->oldest_sequence();
  // With 3 as the oldest, the cursor becomes 2 and the next read starts at 3. An empty log gives 0
  // and leaves the cursor alone. Appends between this call and the next read can evict again, so
  // kEvicted may come back.
  if (oldest > 0) cursor_ = oldest - 1;
}

}  // namespace brivak::storage
