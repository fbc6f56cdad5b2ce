/*
 * Guards one directory with an exclusive flock on a file inside it. An acquire opens the file,
 * tries the flock without blocking, confirms that the path still leads to the locked file and only
 * then writes the pid; a busy file means a sleep and a fresh open until the deadline. The
 * resulting object owns the descriptor, and its release unlinks, unlocks and closes in that order.
 * The helpers work on a bare descriptor and return errors as values.
 */
#include "storage/src/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/src/text_format.h"
#include "storage/src/file_system.h"

namespace brivak::storage {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Sleeps for `d` on the monotonic clock, going on after signals for the time that remains.
void sleep_for(std::chrono::nanoseconds d) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // An absolute wake time keeps repeated signals from stretching the sleep. From 7.95 s, a sleep
  // of 100 ms gives 8'050'000'000 ns, split below into 8 s and 50'000'000 ns, because tv_nsec must
  // stay below one second.
  const int64_t until_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec + d.count();
  timespec until{static_cast<time_t>(until_ns / 1'000'000'000),
                 static_cast<long>(until_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Whether `fd` is the file now linked at `path`.
bool is_linked_at(int fd, const std::string& path) {
  struct stat by_fd, by_path;
  // A path that is missing counts as not linked. Inode numbers are unique only within one device,
  // so both numbers have to match.
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

LockError LockError::locked(std::optional<uint32_t> pid, std::string path) {
  LockError e(Kind::kLocked);
  e.pid_ = pid;
  e.path_ = std::move(path);
  return e;
}

LockError LockError::timeout(std::chrono::nanoseconds waited, std::chrono::nanoseconds allowed) {
  LockError e(Kind::kTimeout);
  e.waited_ = waited;
  e.allowed_ = allowed;
  return e;
}

LockError LockError::stale_lock(uint32_t pid) {
  LockError e(Kind::kStaleLock);
  e.pid_ = pid;
  return e;
}

LockError LockError::io(IoError error) {
  LockError e(Kind::kIo);
  e.io_ = std::move(error);
  return e;
}

std::string LockError::to_string() const {
  switch (kind_) {
    case Kind::kLocked:
      if (pid_) return fmt::format("Database is locked by process {} (lock file: {})", *pid_, path_);
      return fmt::format("Database is locked (lock file: {})", path_);
    case Kind::kTimeout:
      return fmt::format("Lock acquisition timed out after {} (timeout: {})",
                         format_duration(waited_), format_duration(allowed_));
    case Kind::kStaleLock:
      return fmt::format("Stale lock detected from crashed process {}", pid_.value_or(0));
    case Kind::kIo:
      return "Lock I/O error: " + io_.to_string();
  }
  return {};
}

Status<LockError> try_flock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Only the descriptor is known here, so the error carries neither pid nor path; acquire takes
    // it as a reason to keep waiting.
    if (errno == EWOULDBLOCK) return make_err(LockError::locked(std::nullopt, {}));
    return make_err(LockError::io(IoError::from_errno(errno)));
  }
  return ok_status<LockError>();
}

std::optional<uint32_t> read_pid(int fd) {
  (void)::lseek(fd, 0, SEEK_SET);
  std::string text;
  char chunk[256];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > 4096) return std::nullopt;  // no pid is this long
  }
  size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  // from_chars takes no plus sign, so one is skipped by hand; the digit test then refuses "+"
  // alone and "++4".
  if (b < e && text[b] == '+') ++b;
  if (b == e || text[b] < '0' || text[b] > '9') return std::nullopt;
  uint32_t pid = 0;
  auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + e, pid);
  // The whole text must be consumed: "4 2" stops after the 4, and 4294967296 overflows 32 bits, so
  // both give none.
  if (ec != std::errc() || ptr != text.data() + e) return std::nullopt;
  return pid;
}

Status<LockError> write_pid(int fd, uint32_t pid) {
  auto io_error = [] { return make_err(LockError::io(IoError::from_errno(errno))); };
  // Truncation leaves the file offset alone, so without the seek a write after earlier reads would
  // start past the new end and leave a gap of zero bytes.
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_error();
  if (::ftruncate(fd, 0) != 0) return io_error();
  const std::string text = fmt::format("{}\n", pid);
  auto written = write_all(FileSystem::posix(), fd,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                    text.size()));
  if (written.is_err()) {
    const IoError* io = written.error().io_error();
    return make_err(LockError::io(io != nullptr ? *io : IoError::other("write failed")));
  }
  if (::fsync(fd) != 0) return io_error();
  return ok_status<LockError>();
}

Result<DatabaseLock, LockError> DatabaseLock::acquire(const std::string& dir,
                                                      std::chrono::nanoseconds timeout) {
  const std::string path = join_path(dir, kLockFile);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    auto made = create_dir_all(FileSystem::posix(), dir);
    if (made.is_err()) {
      const IoError* io = made.error().io_error();
      return make_err(LockError::io(io != nullptr ? *io : IoError::other(made.error().to_string())));
    }
  }
  // Set after the directory exists, so creating it does not use up the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  for (;;) {
    // Reopened on every round, because a release unlinks the file and an old descriptor would then
    // refer to one that newcomers cannot find. O_CLOEXEC keeps an exec'd program from inheriting
    // the descriptor and with it the flock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return make_err(LockError::io(IoError::from_errno(errno)));
    }
    auto locked = try_flock(fd);
    if (locked.is_ok()) {
      // The last holder may have unlinked this file between our open and our flock; a lock
      // on an unlinked file would let a newcomer lock a fresh `.lock` beside us.
      if (!is_linked_at(fd, path)) {
        ::close(fd);
        continue;
      }
      auto written = write_pid(fd, pid);
      if (written.is_err()) {
        ::close(fd);
        return make_err(std::move(written).error());
      }
      return DatabaseLock(path, fd, pid);
    }
    if (locked.error().kind() == LockError::Kind::kIo) {
      ::close(fd);
      return make_err(std::move(locked).error());
    }
    // Checked only after a failed try, so a zero timeout still gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return make_err(LockError::timeout(timeout, timeout));
    }
    sleep_for(kLockPollInterval);
    ::close(fd);
  }
}

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), pid_(other.pid_) {
  // The source must forget the descriptor, or its destructor would release the lock the new object
  // holds.
  other.fd_ = -1;
}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() { release(); }

void DatabaseLock::release() {
  // A moved-from or already released object has -1 here and does nothing.
  if (fd_ < 0) return;
  // Unlink first, while still holding the flock: a waiter that then locks the old file
  // sees that it is no longer linked and starts again.
  if (is_linked_at(fd_, path_)) (void)::unlink(path_.c_str());
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace brivak::storage
