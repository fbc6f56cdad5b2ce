#pragma once
// FileSystem: the POSIX file calls the store makes, behind one interface so that tests can
// make any of them fail (see FaultInjectingFileSystem). The methods keep the POSIX
// conventions: -1 (or a negative count) with errno set on failure.
//
// The helpers below the class wrap these calls into Result values with IoError payloads,
// retry on EINTR and finish partial reads and writes.
//
// Thread safety: PosixFileSystem is stateless; FaultInjectingFileSystem locks internally.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/src/brivak_error.h"

namespace brivak::storage {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The process-wide plain POSIX implementation.
  static FileSystem& posix();

  virtual int open(const std::string& path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t n) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int ftruncate(int fd, off_t size) = 0;
  // Reserves the blocks of [offset, offset + len) and extends the file's size to cover
  // them (reads of the new range give zeros), as posix fallocate with mode 0.
  virtual int fallocate(int fd, off_t offset, off_t len) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  // The number of names the open file `fd` has (0 once its last name is removed), or -1
  // with errno set. Reads no timestamps, unlike fstat: where file systems keep fine-grained
  // timestamps, reading a file's change time makes its next write stamp a new one, which
  // dirties the inode, and the next fdatasync then writes the inode besides the data. The
  // default asks fstat.
  virtual int64_t link_count(int fd);
  virtual int stat(const std::string& path, struct stat* st) = 0;
  virtual int mkdir(const std::string& path, mode_t mode) = 0;
  // Moves `from` to `to` only when `to` does not exist (EEXIST otherwise), atomically.
  virtual int rename_noreplace(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
};

// Closes the descriptor on destruction; moves only.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fs_(o.fs_), fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now; returns the close error, if any.
  BrivakStatus close();
  void reset();

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

// Opens `path`; errors carry the errno. The descriptor is opened with O_CLOEXEC.
BrivakResult<UniqueFd> open_file(FileSystem& fs, const std::string& path, int flags,
                                 mode_t mode = 0);
// Writes all of `data`, retrying on EINTR and short writes.
BrivakStatus write_all(FileSystem& fs, int fd, std::span<const uint8_t> data);
// Reads exactly data.size() bytes; a short file gives IoError::unexpected_eof().
BrivakStatus read_exact(FileSystem& fs, int fd, std::span<uint8_t> data);
// Reads up to data.size() bytes, stopping early only at the end of the file.
BrivakResult<size_t> read_up_to(FileSystem& fs, int fd, std::span<uint8_t> data);
// Reads a whole file.
BrivakResult<std::string> read_file(FileSystem& fs, const std::string& path);
BrivakStatus fsync_fd(FileSystem& fs, int fd);
// Creates `path` and its missing parents (mode 0777 less the umask); an existing
// directory is fine.
BrivakStatus create_dir_all(FileSystem& fs, const std::string& path);
// Opens a directory and fsyncs it, so that entries created or renamed in it are durable.
BrivakStatus sync_dir(FileSystem& fs, const std::string& path);
bool path_exists(FileSystem& fs, const std::string& path);
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace brivak::storage
