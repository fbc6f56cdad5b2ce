/*
 * Forwards file calls to the POSIX file system and lets a list of armed faults decide which of
 * them report failure. An operation passes its path to should_fail, and on a match sets errno from
 * the fault and returns -1. Calls that have only a descriptor take the path from a table that open
 * fills and close clears. One mutex guards the faults, this table and the counters, and is not
 * held during the real call.
 */
#include "storage/src/fault_injecting_file_system.h"

#include <cerrno>

namespace brivak::storage {

void FaultInjectingFileSystem::add_fault(Fault fault) {
  MutexLock lock(mu_);
  faults_.push_back(std::move(fault));
}

// Leaves the call counts, the injected count and the descriptor paths as they are.
void FaultInjectingFileSystem::clear_faults() {
  MutexLock lock(mu_);
  faults_.clear();
}

int FaultInjectingFileSystem::calls(Op op) const {
  MutexLock lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

int FaultInjectingFileSystem::injected() const {
  MutexLock lock(mu_);
  return injected_;
}

bool FaultInjectingFileSystem::should_fail(Op op, const std::string& path, Fault* fired) {
  {
    MutexLock lock(mu_);
    ++calls_[static_cast<size_t>(op)];
  }
  return matches_fault(op, path, fired);
}

// The first fault to fire ends the search, so later faults spend nothing on that call; a fault
// still letting calls pass does not end it. With pass_first 2 and times 1, two matching calls
// pass, the third fails and lowers times to 0, and the fourth skips the fault.
bool FaultInjectingFileSystem::matches_fault(Op op, const std::string& path, Fault* fired) {
  MutexLock lock(mu_);
  for (Fault& f : faults_) {
    if (f.op != op || f.times == 0) continue;
    if (!f.path_part.empty() && path.find(f.path_part) == std::string::npos) continue;
    if (f.pass_first > 0) {
      --f.pass_first;
      continue;
    }
    if (f.times > 0) --f.times;
    ++injected_;
    *fired = f;
    return true;
  }
  return false;
}

// An unknown descriptor gives an empty path, which only faults without a path_part match.
std::string FaultInjectingFileSystem::path_of(int fd) const {
  MutexLock lock(mu_);
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

int FaultInjectingFileSystem::open(const std::string& path, int flags, mode_t mode) {
  Fault f;
  if (should_fail(Op::kOpen, path, &f)) {
    errno = f.error;
    return -1;
  }
  int fd = base_.open(path, flags, mode);
  if (fd >= 0) {
    MutexLock lock(mu_);
    fd_paths_[fd] = path;
  }
  return fd;
}

int FaultInjectingFileSystem::close(int fd) {
  std::string path = path_of(fd);
  {
    // Must come before the real close: after it another thread's open may get the same number, and
    // this erase would remove the new entry.
    MutexLock lock(mu_);
    fd_paths_.erase(fd);
  }
  Fault f;
  // The descriptor is released even when close reports an error, as on Linux.
  int rc = base_.close(fd);
  if (should_fail(Op::kClose, path, &f)) {
    errno = f.error;
    return -1;
  }
  return rc;
}

ssize_t FaultInjectingFileSystem::read(int fd, void* buf, size_t n) {
  Fault f;
  if (should_fail(Op::kRead, path_of(fd), &f)) {
    errno = f.error;
    return -1;
  }
  return base_.read(fd, buf, n);
}

ssize_t FaultInjectingFileSystem::write(int fd, const void* buf, size_t n) {
  Fault f;
  if (should_fail(Op::kWrite, path_of(fd), &f)) {
    if (f.write_prefix > 0) {
      // A prefix longer than the buffer is cut to it: write_prefix 100 with n 40 writes at most 40
      // bytes and still reports failure.
      size_t prefix = f.write_prefix < n ? f.write_prefix : n;
      (void)base_.write(fd, buf, prefix);
    }
    // Set after the prefix write, which may change errno itself.
    errno = f.error;
    return -1;
  }
  return base_.write(fd, buf, n);
}

int FaultInjectingFileSystem::fsync(int fd) {
  Fault f;
  if (should_fail(Op::kFsync, path_of(fd), &f)) {
    errno = f.error;
    return -1;
  }
  return base_.fsync(fd);
}

int FaultInjectingFileSystem::fdatasync(int fd) {
  Fault f;
  const std::string path = path_of(fd);
  // The second check uses matches_fault so that an fdatasync does not raise the kFsync count; it
  // runs only when no kFdatasync fault fired.
  if (should_fail(Op::kFdatasync, path, &f) || matches_fault(Op::kFsync, path, &f)) {
    errno = f.error;
    return -1;
  }
  return base_.fdatasync(fd);
}

int FaultInjectingFileSystem::fallocate(int fd, off_t offset, off_t len) {
  Fault f;
  if (should_fail(Op::kFallocate, path_of(fd), &f)) {
    errno = f.error;
    return -1;
  }
  return base_.fallocate(fd, offset, len);
}

int FaultInjectingFileSystem::ftruncate(int fd, off_t size) {
  Fault f;
  if (should_fail(Op::kFtruncate, path_of(fd), &f)) {
    errno = f.error;
    return -1;
  }
  return base_.ftruncate(fd, size);
}

off_t FaultInjectingFileSystem::lseek(int fd, off_t offset, int whence) {
  Fault f;
  if (should_fail(Op::kLseek, path_of(fd), &f)) {
    errno = f.error;
    return -1;
  }
  return base_.lseek(fd, offset, whence);
}

int FaultInjectingFileSystem::fstat(int fd, struct stat* st) {
  Fault f;
  if (should_fail(Op::kFstat, path_of(fd), &f)) {
    errno = f.error;
    return -1;
  }
  return base_.fstat(fd, st);
}

int64_t FaultInjectingFileSystem::link_count(int fd) {
  Fault f;
  // Counted as kFstat, so calls(Op::kFstat) covers both methods.
  if (should_fail(Op::kFstat, path_of(fd), &f)) {
    errno = f.error;
    return -1;
  }
  return base_.link_count(fd);
}

int FaultInjectingFileSystem::stat(const std::string& path, struct stat* st) {
  Fault f;
  if (should_fail(Op::kStat, path, &f)) {
    errno = f.error;
    return -1;
  }
  return base_.stat(path, st);
}

int FaultInjectingFileSystem::mkdir(const std::string& path, mode_t mode) {
  Fault f;
  if (should_fail(Op::kMkdir, path, &f)) {
    errno = f.error;
    return -1;
  }
  return base_.mkdir(path, mode);
}

int FaultInjectingFileSystem::rename_noreplace(const std::string& from, const std::string& to) {
  Fault f;
  // Faults match the destination; a fragment found only in `from` does not fire.
  if (should_fail(Op::kRenameNoReplace, to, &f)) {
    errno = f.error;
    return -1;
  }
  return base_.rename_noreplace(from, to);
}

int FaultInjectingFileSystem::unlink(const std::string& path) {
  Fault f;
  if (should_fail(Op::kUnlink, path, &f)) {
    errno = f.error;
    return -1;
  }
  return base_.unlink(path);
}

}  // namespace brivak::storage
