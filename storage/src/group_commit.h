#pragma once
// EventDrivenGroupCommit: many committing transactions share one write-and-sync of the
// log. A committer queues its transaction and waits; a committer that finds
// the queue at the target batch size becomes a leader, takes a batch from the front, has
// the flush callback append one Commit record per transaction and sync once, and wakes
// every committer of the batch with the common outcome. There is no background flusher:
// a committer that waits 2 x max_wait_us (20 ms) without news flushes by itself.
//
// When no flush is under way, a committer that finds at least min_batch queued (with the
// default of 1: itself) flushes at once instead of waiting for the target: companions
// arrive only while a flush runs, and they leave together in the next flush, which the
// last flush under way runs as it ends. A caller that commits one transaction at a time
// thus never waits out the timeout, and concurrent committers still share syncs.
//
// A leader is itself a committer whose caller waits for it, so under steady load it does
// not flush for others indefinitely: once its own commit is settled it flushes at most one
// more batch (those who queued behind its own flush), then hands the role to the first
// committer still queued, which wakes and leads in its place.
//
// Target batch: sqrt(2 x (arrival_rate / 1000) x (flush_latency_us / 1e6)), truncated
// (saturating), clamped to [min_batch, max_batch]. The running means are atomics updated
// by a separate load and store (a sample may be lost under a race).
//
// Arrival-rate estimate (a deviation allowed by the issue, results unchanged): a mean of
// 1/gap overestimates bursty arrivals (two commits 1 us apart count as a million per
// second), which made lone committers wait out the 20 ms timeout below a target they
// could never reach. The rate is therefore estimated as 1 / (running mean of the gap),
// the gap's running mean kept in microseconds with the same alpha.
//
// Thread safety: every member function may be called from any thread; the queue mutex is
// held only to add or remove entries, never during the callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/brivak_error.h"
#include "core/src/mutex.h"

namespace brivak::storage {

// The flush callback: the ids of a batch in queue order; nullopt on success, else the
// failure's display text.
using GroupFlushFn = std::function<std::optional<std::string>(const std::vector<uint64_t>&)>;

// Shared by a committer and its queue entry.
class CommitWaiter {
 public:
  // kLead: no outcome yet, but the committer is asked to flush the queue itself.
  enum class State : uint8_t { kPending, kCommitted, kFailed, kLead };

  void set(State state, std::string text = {});
  // Asks a pending committer to lead; no effect once it has an outcome.
  void ask_to_lead();
  // Waits up to `timeout` for an outcome or a request to lead; returns the state (kPending
  // on timeout; kLead once per request, the waiter then pending again).
  State wait_for(std::chrono::microseconds timeout, std::string* text);
  // True once the commit has an outcome.
  bool settled();

 private:
  Mutex mu_;
  std::condition_variable cv_;
  State state_ BRIVAK_GUARDED_BY(mu_) = State::kPending;
  std::string text_ BRIVAK_GUARDED_BY(mu_);
};

struct PendingCommitV2 {
  uint64_t txn_id = 0;
  std::shared_ptr<CommitWaiter> waiter;
  std::chrono::steady_clock::time_point enqueued_at;
};

struct GroupCommitParams {
  uint64_t min_batch = 1;
  uint64_t max_batch = 1000;
  uint64_t max_wait_us = 10'000;
  uint64_t unused = 5000;  // read by no operation
  double ewma_alpha = 0.1;
  uint64_t target_batch = 10;
  uint64_t arrival_rate = 100'000;  // thousandths of a commit per second
  uint64_t flush_latency_us = 5000;
};

class EventDrivenGroupCommit {
 public:
  EventDrivenGroupCommit(GroupFlushFn flush_fn, GroupCommitParams params = {});

  // Queues `txn_id` and blocks until a flush containing it has run. Error: Internal with
  // the flush's failure text ("Internal error: " + text).
  BrivakStatus submit(uint64_t txn_id);
  // Takes one batch (up to the target) from the queue and flushes it; when that was the
  // last flush under way and at least min_batch committers queued meanwhile, flushes them
  // too, and so on, but only one batch more once `own` (the caller's commit) is settled;
  // then the first committer still queued is asked to lead. Called by submit.
  void flush_batch(CommitWaiter* own);

  // The target batch size for the current estimates (also stored in target_batch).
  uint64_t compute_target() const;
  // The target for given estimates (pure; for tests).
  static uint64_t target_for(uint64_t arrival_rate, uint64_t flush_latency_us,
                             uint64_t min_batch, uint64_t max_batch);

  uint64_t target_batch() const { return target_batch_.load(); }
  uint64_t arrival_rate() const { return arrival_rate_.load(); }
  uint64_t flush_latency_us() const { return flush_latency_us_.load(); }
  uint64_t total_commits() const { return total_commits_.load(); }
  uint64_t total_flushes() const { return total_flushes_.load(); }
  uint64_t total_flush_us() const { return total_flush_us_.load(); }
  const GroupCommitParams& params() const { return params_; }
  // Committers waiting in the queue.
  size_t queued() const;
  // Test hook: sets the estimates.
  void set_estimates(uint64_t arrival_rate, uint64_t flush_latency_us);

 private:
  uint64_t alpha_permille() const;
  // One batch of flush_batch; true when the queue should be flushed again by this caller.
  bool flush_one_batch();
  // Asks the first queued committer to lead, when no flush is under way.
  void hand_on();
  void note_arrival();

  // Immutable after construction.
  const GroupFlushFn flush_fn_;
  const GroupCommitParams params_;

  mutable Mutex queue_mu_;
  std::deque<PendingCommitV2> queue_ BRIVAK_GUARDED_BY(queue_mu_);

  std::atomic<uint64_t> target_batch_;
  std::atomic<uint64_t> arrival_rate_;
  std::atomic<uint64_t> flush_latency_us_;
  std::atomic<uint64_t> mean_gap_us_{0};  // 0: no gap seen yet
  std::atomic<uint64_t> total_commits_{0};
  std::atomic<uint64_t> total_flushes_{0};
  std::atomic<uint64_t> total_flush_us_{0};
  std::atomic<uint64_t> last_arrival_us_{0};
  // Flushes taken from the queue and not yet ended; changed under queue_mu_.
  std::atomic<uint64_t> flushes_running_{0};
};

}  // namespace brivak::storage
