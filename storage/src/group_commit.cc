#include "storage/src/group_commit.h"

#include <algorithm>
#include <cmath>

#include "core/src/checked_math.h"
#include "storage/src/txn_wal.h"

namespace brivak::storage {

namespace {

uint64_t wall_now_us() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

}  // namespace

void CommitWaiter::set(State state, std::string text) {
  {
    std::lock_guard<std::mutex> lock(mu_.native());
    state_ = state;
    text_ = std::move(text);
  }
  cv_.notify_one();
}

void CommitWaiter::ask_to_lead() {
  {
    std::lock_guard<std::mutex> lock(mu_.native());
    if (state_ != State::kPending) return;
    state_ = State::kLead;
  }
  cv_.notify_one();
}

CommitWaiter::State CommitWaiter::wait_for(std::chrono::microseconds timeout, std::string* text) {
  std::unique_lock<std::mutex> lock(mu_.native());
  cv_.wait_for(lock, timeout, [&] { return state_ != State::kPending; });
  if (state_ == State::kFailed) *text = text_;
  if (state_ == State::kLead) {
    state_ = State::kPending;
    return State::kLead;
  }
  return state_;
}

bool CommitWaiter::settled() {
  std::lock_guard<std::mutex> lock(mu_.native());
  return state_ == State::kCommitted || state_ == State::kFailed;
}

EventDrivenGroupCommit::EventDrivenGroupCommit(GroupFlushFn flush_fn, GroupCommitParams params)
    : flush_fn_(std::move(flush_fn)),
      params_(params),
      target_batch_(params.target_batch),
      arrival_rate_(params.arrival_rate),
      flush_latency_us_(params.flush_latency_us) {}

uint64_t EventDrivenGroupCommit::alpha_permille() const {
  return saturating_cast<uint64_t>(params_.ewma_alpha * 1000.0);
}

uint64_t EventDrivenGroupCommit::target_for(uint64_t arrival_rate, uint64_t flush_latency_us,
                                            uint64_t min_batch, uint64_t max_batch) {
  const double per_s = static_cast<double>(arrival_rate) / 1000.0;
  const double flush_s = static_cast<double>(flush_latency_us) / 1'000'000.0;
  uint64_t t = saturating_cast<uint64_t>(std::sqrt(2.0 * per_s * flush_s));
  if (t < min_batch) t = min_batch;
  if (t > max_batch) t = max_batch;
  return t;
}

uint64_t EventDrivenGroupCommit::compute_target() const {
  return target_for(arrival_rate_.load(), flush_latency_us_.load(), params_.min_batch,
                    params_.max_batch);
}

size_t EventDrivenGroupCommit::queued() const {
  MutexLock lock(queue_mu_);
  return queue_.size();
}

void EventDrivenGroupCommit::set_estimates(uint64_t arrival_rate, uint64_t flush_latency_us) {
  arrival_rate_.store(arrival_rate);
  flush_latency_us_.store(flush_latency_us);
  mean_gap_us_.store(arrival_rate == 0 ? 0 : 1'000'000'000 / std::max<uint64_t>(arrival_rate, 1));
}

void EventDrivenGroupCommit::note_arrival() {
  const uint64_t now = wall_now_us();
  const uint64_t prev = last_arrival_us_.exchange(now);
  if (prev == 0 || prev >= now) return;
  const uint64_t d = std::min<uint64_t>(now - prev, 1'000'000'000);
  const uint64_t alpha = alpha_permille();
  // Running mean of the gap (see the header), then the rate it implies.
  const uint64_t old_gap = mean_gap_us_.load();
  const uint64_t gap = old_gap == 0 ? d : (alpha * d + (1000 - alpha) * old_gap) / 1000;
  mean_gap_us_.store(gap);
  arrival_rate_.store(gap >= 1'000'000'000 ? 0 : 1'000'000'000 / std::max<uint64_t>(gap, 1));
}

BrivakStatus EventDrivenGroupCommit::submit(uint64_t txn_id) {
  note_arrival();
  auto waiter = std::make_shared<CommitWaiter>();
  size_t queued;
  uint64_t target;
  bool idle;
  {
    MutexLock lock(queue_mu_);
    queue_.push_back(PendingCommitV2{txn_id, waiter, std::chrono::steady_clock::now()});
    target = compute_target();
    target_batch_.store(target);
    queued = queue_.size();
    // Read with the entry queued: a flush under way now ends after this and sees it.
    idle = flushes_running_.load() == 0;
  }
  // Waiting for companions pays only while a flush is under way: those who queue behind
  // it leave together in the next one. With none under way a committer at the configured
  // minimum flushes at once; it would otherwise wait out the timeout for companions who
  // may never come (a caller that commits one transaction at a time has none).
  if (queued >= target || (queued >= params_.min_batch && idle)) flush_batch(waiter.get());
  const auto timeout = std::chrono::microseconds(saturating_mul<uint64_t>(2, params_.max_wait_us));
  for (;;) {
    std::string text;
    switch (waiter->wait_for(timeout, &text)) {
      case CommitWaiter::State::kCommitted:
        return ok_status<BrivakError>();
      case CommitWaiter::State::kFailed:
        return make_err(BrivakError::internal(std::move(text)));
      case CommitWaiter::State::kPending:
      case CommitWaiter::State::kLead:
        flush_batch(waiter.get());
        break;
    }
  }
}

void EventDrivenGroupCommit::flush_batch(CommitWaiter* own) {
  // Committers that queued behind this flush, waiting for it, leave in the next one: the
  // last flush under way to end flushes them (at once, not after their timeout). Its
  // caller waits meanwhile, so once its own commit is settled it flushes one batch more
  // and hands the role on.
  bool extra_round_done = false;
  while (flush_one_batch()) {
    if (!own->settled()) continue;
    if (extra_round_done) {
      hand_on();
      return;
    }
    extra_round_done = true;
  }
}

void EventDrivenGroupCommit::hand_on() {
  MutexLock lock(queue_mu_);
  // A flush under way hands on (or flushes) as it ends; so does a committer that queues
  // now and finds none under way.
  if (flushes_running_.load() != 0 || queue_.empty()) return;
  queue_.front().waiter->ask_to_lead();
}

bool EventDrivenGroupCommit::flush_one_batch() {
  std::vector<PendingCommitV2> batch;
  {
    MutexLock lock(queue_mu_);
    if (queue_.empty()) return false;
    flushes_running_.fetch_add(1);
    const uint64_t target = compute_target();
    target_batch_.store(target);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(queue_.size(), target));
    batch.reserve(std::max<size_t>(4, n));
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  std::vector<uint64_t> ids;
  ids.reserve(batch.size());
  for (const PendingCommitV2& p : batch) ids.push_back(p.txn_id);

  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> failure = flush_fn_(ids);
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - t0)
                           .count();
  const uint64_t dur = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  const uint64_t alpha = alpha_permille();
  flush_latency_us_.store((alpha * dur + (1000 - alpha) * flush_latency_us_.load()) / 1000);
  total_flushes_.fetch_add(1);
  total_commits_.fetch_add(batch.size());
  total_flush_us_.fetch_add(dur);

  for (PendingCommitV2& p : batch) {
    if (failure) {
      p.waiter->set(CommitWaiter::State::kFailed, *failure);
    } else {
      p.waiter->set(CommitWaiter::State::kCommitted);
    }
  }
  MutexLock lock(queue_mu_);
  return flushes_running_.fetch_sub(1) == 1 && queue_.size() >= params_.min_batch;
}

}  // namespace brivak::storage
