/*
 * Reads a file to its end in chunks of up to 8192 bytes and returns either everything or an errno,
 * never a partial result.
 */
#include "grpc/src/security/secret_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "grpc/src/security/crypto.h"

namespace brivak::grpc {

Result<std::string, int> read_secret_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[8192];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because the close below may overwrite errno.
      err = errno;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  if (err != 0) {
    // Bytes read before the failure may already be part of the secret.
    wipe(out);
    return make_err(err);
  }
  return out;
}

}  // namespace brivak::grpc
