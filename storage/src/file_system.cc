/*
 * Implements the file interface with direct system calls and builds the store's helpers on top of
 * it. The helpers take the FileSystem as a parameter, so the same retry and error paths run over
 * the real calls or over a fault-injecting wrapper. They turn a failed call's errno into an error
 * value at once, before another call can change it. Descriptors opened through open_file belong to
 * a UniqueFd, which closes them on early returns.
 */
#include "storage/src/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace brivak::storage {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  int open(const std::string& path, int flags, mode_t mode) override {
    return ::open(path.c_str(), flags, mode);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buf, size_t n) override { return ::read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int fallocate(int fd, off_t offset, off_t len) override { return ::fallocate(fd, 0, offset, len); }
  off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int64_t link_count(int fd) override {
    // Any statx failure (a sandbox that denies the call, a kernel without it) asks fstat,
    // which reports its own error when the descriptor itself is at fault.
    struct statx sx {};
    // The empty path with AT_EMPTY_PATH makes statx describe `fd` itself. The mask is checked
    // because statx can succeed without filling in the link count.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_NLINK, &sx) != 0 || (sx.stx_mask & STATX_NLINK) == 0) {
      return FileSystem::link_count(fd);
    }
    return static_cast<int64_t>(sx.stx_nlink);
  }
  int stat(const std::string& path, struct stat* st) override {
    return ::stat(path.c_str(), st);
  }
  int mkdir(const std::string& path, mode_t mode) override { return ::mkdir(path.c_str(), mode); }
  int rename_noreplace(const std::string& from, const std::string& to) override {
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // An existing target ends here with EEXIST; only EINVAL and ENOSYS, which can mean the flag or
    // the call is unsupported, go on to the link.
    if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name, too.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    return 0;
  }
  int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
};

}  // namespace

int64_t FileSystem::link_count(int fd) {
  struct stat st;
  // A virtual call, so a derived class's own fstat supplies the count.
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_nlink);
}

FileSystem& FileSystem::posix() {
  // Built on the first call, which C++ makes safe against concurrent first callers, and shared by
  // all callers.
  static PosixFileSystem fs;
  return fs;
}

// The old descriptor must be closed before fs_ is replaced, since it belongs to the old file
// system. Without the self check, a self-move would close the descriptor it should keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fs_ = o.fs_;
    fd_ = o.release();
  }
  return *this;
}

// Drops any close error; use close() where it matters. A second call does nothing, and a
// default-constructed object never touches its null fs_.
void UniqueFd::reset() {
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = -1;
}

// EINTR counts as success because the descriptor is already gone.
BrivakStatus UniqueFd::close() {
  if (fd_ < 0) return ok_status<BrivakError>();
  // Give up ownership first, so that the destructor cannot close the same number again after
  // another open has reused it.
  int fd = release();
  // Linux releases the descriptor even when close fails; never retry it.
  if (fs_->close(fd) != 0 && errno != EINTR) return make_err(BrivakError::io_errno(errno));
  return ok_status<BrivakError>();
}

BrivakResult<UniqueFd> open_file(FileSystem& fs, const std::string& path, int flags,
                                 mode_t mode) {
  int fd;
  do {
    fd = fs.open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_err(BrivakError::io_errno(errno));
  return UniqueFd(fs, fd);
}

// After an error, part of `data` may already be written, and the caller is not told how much. For
// 10 bytes, a write that returns 4 is followed by one for the remaining 6 from offset 4.
BrivakStatus write_all(FileSystem& fs, int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = fs.write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(BrivakError::io_errno(errno));
    }
    // Without this check a write that keeps returning 0 would loop forever.
    if (n == 0) return make_err(BrivakError::io(IoError::other("failed to write whole buffer")));
    done += static_cast<size_t>(n);
  }
  return ok_status<BrivakError>();
}

// An error after some bytes were read returns only the error, although the file offset has moved.
BrivakResult<size_t> read_up_to(FileSystem& fs, int fd, std::span<uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = fs.read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(BrivakError::io_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

BrivakStatus read_exact(FileSystem& fs, int fd, std::span<uint8_t> data) {
  auto got = read_up_to(fs, fd, data);
  if (got.is_err()) return make_err(std::move(got).error());
  if (*got != data.size()) return make_err(BrivakError::io(IoError::unexpected_eof()));
  return ok_status<BrivakError>();
}

BrivakResult<std::string> read_file(FileSystem& fs, const std::string& path) {
  auto fd = open_file(fs, path, O_RDONLY);
  if (fd.is_err()) return make_err(std::move(fd).error());
  std::string out;
  uint8_t chunk[8192];
  for (;;) {
    auto got = read_up_to(fs, fd->get(), chunk);
    if (got.is_err()) return make_err(std::move(got).error());
    out.append(reinterpret_cast<const char*>(chunk), *got);
    // read_up_to fills the chunk unless the file ends. A 10000-byte file gives 8192 and then 1808
    // bytes and stops; one of exactly 8192 bytes needs a second read that returns 0.
    if (*got < sizeof(chunk)) break;
  }
  return out;
}

BrivakStatus fsync_fd(FileSystem& fs, int fd) {
  // No retry on failure: after a failed fsync the kernel may have dropped the dirty pages,
  // and a second fsync would report success for data that never reached the disk.
  if (fs.fsync(fd) != 0) return make_err(BrivakError::io_errno(errno));
  return ok_status<BrivakError>();
}

// Works from the deepest missing directory back up: for "a/b/c" with nothing present it recurses
// to "a", then creates "a", "a/b" and "a/b/c" as the calls return.
BrivakStatus create_dir_all(FileSystem& fs, const std::string& path) {
  if (path.empty()) return ok_status<BrivakError>();
  struct stat st;
  if (fs.stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status<BrivakError>();
    return make_err(BrivakError::io_errno(ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // A slash at position 0 is the root, which needs no creating.
  if (slash != std::string::npos && slash > 0) {
    BRIVAK_TRY(create_dir_all(fs, path.substr(0, slash)));
  }
  // EEXIST is accepted because another thread or process may create the directory after the stat.
  // It also covers "a/b/", whose parent step has already made "a/b".
  if (fs.mkdir(path, 0777) != 0 && errno != EEXIST) return make_err(BrivakError::io_errno(errno));
  return ok_status<BrivakError>();
}

BrivakStatus sync_dir(FileSystem& fs, const std::string& path) {
  auto fd = open_file(fs, path, O_RDONLY | O_DIRECTORY);
  if (fd.is_err()) return make_err(std::move(fd).error());
  BRIVAK_TRY(fsync_fd(fs, fd->get()));
  // Closed explicitly so that a close error reaches the caller.
  return fd->close();
}

// False for any stat failure, including a denied search permission or a dangling symbolic link,
// not just a missing name.
bool path_exists(FileSystem& fs, const std::string& path) {
  struct stat st;
  return fs.stat(path, &st) == 0;
}

// An empty `dir` leaves `name` relative instead of turning it into "/name".
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace brivak::storage
