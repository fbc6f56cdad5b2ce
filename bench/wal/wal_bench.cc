// Append throughput of the transaction log beside the same bytes written with plain
// write(2) (+ fdatasync) on the same file system.
//
// Workloads: records of 100 B and 4 KiB on disk (plain record size), buffered (one sync
// at the end) or with a sync per record, plain and encrypted. The peer writes the same
// number of bytes per record with one write(2) each, and fdatasync per record in the
// synced workloads. ratio = log appends/s ÷ peer writes/s. In the synced workloads a second
// peer writes into a file preallocated with fallocate and synced beforehand, as the log
// reserves its space (unwritten extents, so no sync changes the file's size):
// "prealloc rec/s" and "x prealloc".
//
// The files go to $BRIVAK_BENCH_DIR (default: the current directory). Each case runs
// 0.5 s or 200,000 records (BRIVAK_BENCH_BIG=1: 3 s or 2,000,000), whichever comes first.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/src/internal/temp_dir.h"
#include "storage/src/txn_wal.h"

namespace {

using namespace brivak::storage;
using Clock = std::chrono::steady_clock;

struct Rate {
  double per_s = 0;
  double mb_per_s = 0;
  long long count = 0;
};

struct Limits {
  double seconds;
  long long max_count;
};

Rate rate_of(long long count, size_t bytes_each, Clock::time_point start) {
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(count) / s,
          static_cast<double>(count) * static_cast<double>(bytes_each) / s / 1e6, count};
}

// Appends Write records until the limits; syncs per record or once at the end.
bool run_log(const std::string& dir, size_t record_size, bool sync_each,
             std::shared_ptr<const EncryptionEngine> engine, Limits limits, Rate* out) {
  const std::string path = dir + "/wal.log";
  DbUuid uuid{};
  auto wal = TxnWal::open(path, engine, uuid, 0);
  if (wal.is_err() || (*wal)->recover_state().is_err()) return false;
  const Bytes key(8, 'k');
  const Bytes value(record_size - 33 - key.size(), 'v');
  const TxnWalEntry entry = TxnWalEntry::make(TxnWalEntryType::kWrite, 1, 1, key, value);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(limits.seconds);
  long long n = 0;
  while (n < limits.max_count && (n % 64 != 0 || Clock::now() < deadline)) {
    if ((*wal)->append(entry).is_err()) return false;
    if (sync_each && (*wal)->sync().is_err()) return false;
    ++n;
  }
  if ((*wal)->sync().is_err()) return false;
  const size_t on_disk = record_size + (engine->enabled() ? kBlobOverhead : 0);
  *out = rate_of(n, on_disk, start);
  return true;
}

// The same bytes per record with write(2), and fdatasync per record when syncing.
// With `preallocated`, into a file preallocated with fallocate and synced first, from its
// start.
bool run_peer(const std::string& dir, size_t bytes_each, bool sync_each, long long count,
              bool preallocated, Rate* out) {
  const std::string path = dir + (preallocated ? "/prealloc.log" : "/peer.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (preallocated ? 0 : O_APPEND) | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> record(bytes_each, 'p');
  if (preallocated) {
    const off_t len = static_cast<off_t>(count) * static_cast<off_t>(bytes_each);
    if (::fallocate(fd, 0, 0, std::max<off_t>(len, 1)) != 0 || ::fsync(fd) != 0) return false;
  }
  const auto start = Clock::now();
  for (long long i = 0; i < count; ++i) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) return false;
    if (sync_each && ::fdatasync(fd) != 0) return false;
  }
  if (::fdatasync(fd) != 0) return false;
  *out = rate_of(count, bytes_each, start);
  ::close(fd);
  return true;
}

}  // namespace

int main() {
  const bool big = std::getenv("BRIVAK_BENCH_BIG") != nullptr;
  const Limits buffered{big ? 3.0 : 0.5, big ? 2'000'000 : 200'000};
  const Limits synced{big ? 3.0 : 0.5, big ? 200'000 : 20'000};
  const char* base = std::getenv("BRIVAK_BENCH_DIR");
  if (base == nullptr || *base == '\0') base = ".";
  setenv("TMPDIR", base, 1);

  SecretKey key;
  fill_random(key.mutable_bytes());
  auto encrypted = EncryptionEngine::create(key);
  if (encrypted.is_err()) return 1;
  auto plain = EncryptionEngine::disabled();

  std::printf("files in %s\n", base);
  std::printf("%-8s %-9s %-9s %12s %10s %12s %10s %7s %15s %11s\n", "record", "mode", "log", "log rec/s",
              "log MB/s", "peer rec/s", "peer MB/s", "ratio", "prealloc rec/s", "x prealloc");
  for (size_t size : {size_t{100}, size_t{4096}}) {
    for (bool sync_each : {false, true}) {
      for (bool enc : {false, true}) {
        TempDir dir;
        if (dir.path().empty()) return 1;
        Rate log, peer, prealloc;
        auto engine = enc ? *encrypted : plain;
        if (!run_log(dir.path(), size, sync_each, engine, sync_each ? synced : buffered, &log)) {
          std::fprintf(stderr, "log run failed\n");
          return 1;
        }
        const size_t on_disk = size + (enc ? kBlobOverhead : 0);
        if (!run_peer(dir.path(), on_disk, sync_each, log.count, false, &peer) ||
            (sync_each && !run_peer(dir.path(), on_disk, true, log.count, true, &prealloc))) {
          std::fprintf(stderr, "peer run failed\n");
          return 1;
        }
        std::printf("%-8s %-9s %-9s %12.0f %10.1f %12.0f %10.1f %7.2f", size == 100 ? "100 B" : "4 KiB",
                    sync_each ? "sync/rec" : "buffered", enc ? "encrypted" : "plain", log.per_s, log.mb_per_s,
                    peer.per_s, peer.mb_per_s, log.per_s / peer.per_s);
        if (sync_each) {
          std::printf(" %15.0f %11.2f\n", prealloc.per_s, log.per_s / prealloc.per_s);
        } else {
          std::printf(" %15s %11s\n", "-", "-");
        }
      }
    }
  }
  return 0;
}
