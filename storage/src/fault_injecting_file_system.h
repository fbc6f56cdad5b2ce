#pragma once
// FaultInjectingFileSystem: a FileSystem over the real POSIX calls that fails chosen calls
// on request, for crash and fsync tests. A fault names the operation, an optional path
// fragment, how many matching calls pass first and how many then fail; a failing write may
// first write a prefix of its bytes, as a torn write leaves them.
//
// Thread safety: all methods may be called from any thread.

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/src/mutex.h"
#include "storage/src/file_system.h"

namespace brivak::storage {

class FaultInjectingFileSystem final : public FileSystem {
 public:
  enum class Op : uint8_t {
    kOpen, kClose, kRead, kWrite, kFsync, kFdatasync, kFtruncate, kLseek, kFstat, kStat,
    kMkdir, kRenameNoReplace, kUnlink, kFallocate,
  };
  static constexpr size_t kOpCount = 14;

  struct Fault {
    Op op = Op::kOpen;
    int error = 5;             // errno to report (EIO)
    std::string path_part;     // only calls on a path containing this; empty: every call
    int pass_first = 0;        // matching calls that succeed before the fault fires
    int times = 1;             // failures to inject; -1: every later matching call
    size_t write_prefix = 0;   // kWrite: bytes really written before the failure
  };

  FaultInjectingFileSystem() = default;

  void add_fault(Fault fault);
  void clear_faults();
  // Calls of `op` seen so far (failed ones included).
  int calls(Op op) const;
  // Injected failures so far.
  int injected() const;

  int open(const std::string& path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buf, size_t n) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  int fsync(int fd) override;
  // Also fails by a kFsync fault: both flush the file's data, and a fault on a file's sync
  // should fire whichever of the two its writer uses.
  int fdatasync(int fd) override;
  int fallocate(int fd, off_t offset, off_t len) override;
  int ftruncate(int fd, off_t size) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fstat(int fd, struct stat* st) override;
  // Fails by a kFstat fault (both read a file's metadata); otherwise asks the wrapped file
  // system, so tests check links the way the real one does.
  int64_t link_count(int fd) override;
  int stat(const std::string& path, struct stat* st) override;
  int mkdir(const std::string& path, mode_t mode) override;
  int rename_noreplace(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;

 private:
  // Counts the call and returns the fault to inject, if any (copied out under the lock).
  bool should_fail(Op op, const std::string& path, Fault* fired);
  // The fault to inject for a call of `op`, if any, without counting the call.
  bool matches_fault(Op op, const std::string& path, Fault* fired);
  std::string path_of(int fd) const;

  FileSystem& base_ = FileSystem::posix();
  mutable Mutex mu_;
  std::vector<Fault> faults_ BRIVAK_GUARDED_BY(mu_);
  std::map<int, std::string> fd_paths_ BRIVAK_GUARDED_BY(mu_);
  std::array<int, kOpCount> calls_ BRIVAK_GUARDED_BY(mu_){};
  int injected_ BRIVAK_GUARDED_BY(mu_) = 0;
};

}  // namespace brivak::storage
