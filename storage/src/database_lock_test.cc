/*
 * Exercises the directory lock against real processes and real files. Forked children play rival
 * holders: a pipe tells the parent when a child has its lock, and SIGKILL ends it with no cleanup
 * of its own. Elapsed time on the steady clock separates an immediate result from a wait for the
 * timeout. Further tests check the pid parser and the error texts alone, and the last one lets
 * eight processes compete for one directory.
 */
#include "storage/src/database_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "storage/src/internal/temp_dir.h"

namespace brivak::storage {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A process id that names no live process: a child that has exited and been reaped.
pid_t dead_pid() {
  pid_t pid = fork();
  // _exit leaves at once, without running the exit handlers copied from the parent.
  if (pid == 0) _exit(0);
  // Until it is reaped, an exited child still occupies its pid, so the wait is what frees it.
  waitpid(pid, nullptr, 0);
  return pid;
}

// A child process that holds an flock on `path` (with `text` in it) until killed.
pid_t spawn_holder(const std::string& path, const std::string& text) {
  // The child sends one byte once it has both the flock and its text in place, and the parent
  // waits for that byte before returning. A child that fails exits instead, and the parent's read
  // then ends without a byte.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    if (ftruncate(fd, 0) != 0 || write(fd, text.data(), text.size()) < 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  // With the parent's write end still open, the read below would hang if the child died early.
  close(ready[1]);
  char c;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  return pid;
}

void kill_and_reap(pid_t pid) {
  // SIGKILL cannot be caught, so the holder never unlinks its file; the system drops the flock as
  // it closes the process's descriptors, before the wait returns.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// "At once" against the five-second wait for a held lock: the lock file is written and
// synced, which a busy disk can slow to a good part of a second, so the bound leaves room
// for that and still tells an immediate take from a wait for the timeout.
constexpr double kAtOnce = 2.5;

TEST(DatabaseLock, TakesWritesAndReleasesTheLockFile) {
  TempDir dir;
  const std::string lock_path = dir.file(kLockFile);
  {
    // The inner scope ends the lock's life, so the checks after it see the effects of the release.
    auto lock = DatabaseLock::acquire(dir.path());
    ASSERT_TRUE(lock.is_ok()) << lock.error().to_string();
    EXPECT_EQ(lock->path(), lock_path);
    EXPECT_EQ(lock->pid(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(slurp(lock_path), std::to_string(getpid()) + "\n");
  }
  EXPECT_NE(access(lock_path.c_str(), F_OK), 0) << ".lock outlived its release";
  auto again = DatabaseLock::acquire(dir.path(), milliseconds(500));
  EXPECT_TRUE(again.is_ok());
}

TEST(DatabaseLock, CreatesAMissingDataDirectory) {
  TempDir dir;
  auto lock = DatabaseLock::acquire(dir.file("a/b"));
  ASSERT_TRUE(lock.is_ok()) << lock.error().to_string();
  EXPECT_EQ(slurp(dir.file("a/b/.lock")), std::to_string(getpid()) + "\n");
}

TEST(DatabaseLock, LeftoverFileOfADeadProcessIsTakenAtOnce) {
  TempDir dir;
  spit(dir.file(kLockFile), std::to_string(dead_pid()) + "\n");
  const auto start = Clock::now();
  auto lock = DatabaseLock::acquire(dir.path());
  ASSERT_TRUE(lock.is_ok());
  EXPECT_LT(seconds_since(start), kAtOnce);
  EXPECT_EQ(slurp(dir.file(kLockFile)), std::to_string(getpid()) + "\n");
}

TEST(DatabaseLock, HeldDirectoryTimesOutAfterFiveSeconds) {
  TempDir dir;
  // The text names this very process, which is alive but holds nothing, so the wait can only come
  // from the flock.
  pid_t holder = spawn_holder(dir.file(kLockFile), std::to_string(getpid()) + "\n");
  ASSERT_GT(holder, 0);
  const auto start = Clock::now();
  auto lock = DatabaseLock::acquire(dir.path());
  const double waited = seconds_since(start);
  kill_and_reap(holder);
  ASSERT_TRUE(lock.is_err());
  EXPECT_EQ(lock.error().kind(), LockError::Kind::kTimeout);
  EXPECT_EQ(lock.error().to_brivak().to_string(),
            "Lock error: Lock acquisition timed out after 5s (timeout: 5s)");
  // The lower bound allows a little slack; the upper one covers the last 100 ms poll and a slow
  // machine.
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 7.0);
}

// Whatever the file says, a held flock means a live holder: no stale check deletes it.
TEST(DatabaseLock, HeldLockIsNeverStolen) {
  // Empty, unparsable, signed and dead pids: acquire writes its own pid only after winning the
  // flock, so each text must come through unchanged.
  const std::vector<std::string> texts = {"", "abc", "-5", "+42\n", std::to_string(dead_pid()) + "\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE("lock text: [" + text + "]");
    TempDir dir;
    pid_t holder = spawn_holder(dir.file(kLockFile), text);
    ASSERT_GT(holder, 0);
    auto lock = DatabaseLock::acquire(dir.path(), milliseconds(300));
    ASSERT_TRUE(lock.is_err());
    EXPECT_EQ(lock.error().to_string(),
              "Lock acquisition timed out after 300ms (timeout: 300ms)");
    EXPECT_EQ(slurp(dir.file(kLockFile)), text);
    kill_and_reap(holder);
  }
}

TEST(DatabaseLock, SecondOpenInTheSameProcessWaits) {
  TempDir dir;
  auto first = DatabaseLock::acquire(dir.path());
  ASSERT_TRUE(first.is_ok());
  // An flock is tied to the open file and not to the process, so a second open conflicts even with
  // the same pid.
  auto second = DatabaseLock::acquire(dir.path(), milliseconds(250));
  ASSERT_TRUE(second.is_err());
  EXPECT_EQ(second.error().kind(), LockError::Kind::kTimeout);
}

TEST(DatabaseLock, KilledHolderReleasesAtOnce) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    auto lock = DatabaseLock::acquire(dir.path());
    (void)!write(ready[1], lock.is_ok() ? "y" : "n", 1);
    // The child never leaves this loop, so its lock object is never destroyed and the file stays
    // behind when it is killed.
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(slurp(dir.file(kLockFile)), std::to_string(holder) + "\n");
  kill_and_reap(holder);
  const auto start = Clock::now();
  auto lock = DatabaseLock::acquire(dir.path());
  ASSERT_TRUE(lock.is_ok());
  EXPECT_LT(seconds_since(start), kAtOnce);
}

TEST(DatabaseLock, UnopenableLockFileFailsAtOnce) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file(kLockFile).c_str(), 0755), 0);  // a directory cannot be opened O_RDWR
  const auto start = Clock::now();
  auto lock = DatabaseLock::acquire(dir.path());
  ASSERT_TRUE(lock.is_err());
  EXPECT_LT(seconds_since(start), kAtOnce);
  EXPECT_EQ(lock.error().to_brivak().to_string(),
            "Lock error: Lock I/O error: Is a directory (os error 21)");
}

TEST(DatabaseLock, ReadPid) {
  struct Case {
    std::string text;
    std::optional<uint32_t> pid;
  };
  // 4294967295 is the largest 32-bit value and one more overflows. "0x10" fails because decimal
  // parsing stops at the x.
  const Case cases[] = {
      {"42\n", 42u}, {"  +42 \n", 42u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt}, {"abc", std::nullopt}, {"-5", std::nullopt}, {"4 2", std::nullopt},
      {"+", std::nullopt}, {"++4", std::nullopt}, {"0x10", std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    spit(dir.file("pid"), c.text);
    int fd = ::open(dir.file("pid").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 0, SEEK_END);  // read_pid seeks to the start itself
    EXPECT_EQ(read_pid(fd), c.pid);
    ::close(fd);
  }
}

TEST(LockError, Texts) {
  EXPECT_EQ(LockError::locked(7, "/d/.lock").to_string(),
            "Database is locked by process 7 (lock file: /d/.lock)");
  EXPECT_EQ(LockError::locked(std::nullopt, "/d/.lock").to_string(),
            "Database is locked (lock file: /d/.lock)");
  EXPECT_EQ(LockError::stale_lock(9).to_string(), "Stale lock detected from crashed process 9");
  EXPECT_EQ(LockError::io(IoError::from_errno(EACCES)).to_string(),
            "Lock I/O error: Permission denied (os error 13)");
}

// Many processes take and release one directory's lock over and over; a marker file
// created exclusively while holding it shows whether two ever held it at once.
TEST(DatabaseLock, RacingProcessesNeverShareTheLock) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 25;
  TempDir dir;
  const std::string data = dir.file("data");
  const std::string marker = dir.file("holder");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The read below returns when every copy of the write end is closed, so each child has to
      // give up the one it inherited.
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);
      for (int r = 0; r < kRounds; ++r) {
        auto lock = DatabaseLock::acquire(data, std::chrono::seconds(30));
        if (lock.is_err()) _exit(2);
        // O_EXCL fails if the marker exists. The marker is unlinked before the lock is destroyed
        // at the end of the round, so a rightful next holder does not find it.
        int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) _exit(1);  // someone else holds the lock too
        usleep(200);
        ::close(fd);
        ::unlink(marker.c_str());
      }
      // _exit skips the destructors, so a child does not run TempDir's on the directory they all
      // share.
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // start every child at once
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (pid_t pid : children) {
    int status = -1;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        // A child ended by the signal has not exited normally, so the WIFEXITED assertion below
        // also fails and ends the test.
        for (pid_t p : children) kill(p, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "racing processes did not finish in time";
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: two holders at once; 2: acquisition failed";
  }
}

}  // namespace
}  // namespace brivak::storage
