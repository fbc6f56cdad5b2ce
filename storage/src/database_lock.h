#pragma once
// DatabaseLock: keeps two processes from opening one data directory.
//
// The lock is an exclusive flock on `<dir>/.lock`, a file holding the holder's process id
// in decimal and a line feed. The flock belongs to the open file, so the system drops it
// when the holder dies in any way, and a `.lock` left behind by a crash is taken over at
// once.
//
// One holder at a time, also across release: a release unlinks `.lock` before unlocking
// it, and an acquirer that wins a flock checks that the file it locked is still the one
// at the path (device and inode) and otherwise starts again. A flocked `.lock` is never
// deleted by a waiter, even when the pid in it names no live process (the holder may not
// have written its pid yet): the flock, not the pid, says who holds the directory.
//
// A waiter polls every 100 ms until the timeout (5 s by default), then fails.
// Thread safety: a DatabaseLock is owned by one object; acquisition may run on any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/src/brivak_error.h"
#include "core/src/result.h"

namespace brivak::storage {

inline constexpr char kLockFile[] = ".lock";
inline constexpr std::chrono::seconds kLockTimeout{5};
inline constexpr std::chrono::milliseconds kLockPollInterval{100};

class LockError {
 public:
  enum class Kind : uint8_t { kLocked, kTimeout, kStaleLock, kIo };

  static LockError locked(std::optional<uint32_t> pid, std::string path);
  static LockError timeout(std::chrono::nanoseconds waited, std::chrono::nanoseconds allowed);
  static LockError stale_lock(uint32_t pid);
  static LockError io(IoError error);

  Kind kind() const { return kind_; }
  // "Database is locked by process {} (lock file: {})" / "Database is locked (lock file:
  // {})", "Lock acquisition timed out after {} (timeout: {})", "Stale lock detected from
  // crashed process {}", "Lock I/O error: {}".
  std::string to_string() const;
  // BrivakError Lock around this text.
  BrivakError to_brivak() const { return BrivakError::lock(to_string()); }

 private:
  explicit LockError(Kind kind) : kind_(kind), io_(IoError::other({})) {}

  Kind kind_;
  std::optional<uint32_t> pid_;
  std::string path_;
  std::chrono::nanoseconds waited_{0};
  std::chrono::nanoseconds allowed_{0};
  IoError io_;
};

class DatabaseLock {
 public:
  // Takes the lock of `dir` (creating the directory when it is missing), waiting up to
  // `timeout`. Errors: Timeout; Io for a `.lock` that cannot be opened, locked or
  // written (at once, without waiting).
  static Result<DatabaseLock, LockError> acquire(
      const std::string& dir, std::chrono::nanoseconds timeout = kLockTimeout);

  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  // Release: unlinks `.lock` (when it is still this lock's file), unlocks, closes.
  ~DatabaseLock();

  const std::string& path() const { return path_; }
  uint32_t pid() const { return pid_; }

 private:
  DatabaseLock(std::string path, int fd, uint32_t pid) : path_(std::move(path)), fd_(fd), pid_(pid) {}
  void release();

  std::string path_;
  int fd_ = -1;
  uint32_t pid_ = 0;
};

// flock(LOCK_EX | LOCK_NB): Locked (no pid, empty path) when held elsewhere, Io otherwise.
Status<LockError> try_flock(int fd);
// The pid in an open `.lock`: trimmed decimal u32 with an optional "+"; none otherwise.
std::optional<uint32_t> read_pid(int fd);
// Replaces the file's text with "<pid>\n" and fsyncs it.
Status<LockError> write_pid(int fd, uint32_t pid);

}  // namespace brivak::storage
