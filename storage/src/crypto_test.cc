#include "storage/src/crypto.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

namespace brivak::storage {
namespace {

// A child process must not hand out the nonce bytes its parent had buffered before fork.
TEST(Nonce, ForkedChildNeverRepeatsItsParentsNonces) {
  std::array<uint8_t, 12> before;
  fill_nonce(before);  // fills the parent's buffer
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<uint8_t, 12> child;
    fill_nonce(child);
    (void)!write(fds[1], child.data(), child.size());
    _exit(0);
  }
  close(fds[1]);
  std::array<uint8_t, 12> parent;
  fill_nonce(parent);
  std::array<uint8_t, 12> child;
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 12);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(parent, child);
}

TEST(Nonce, NoRepeatsAcrossBufferRefills) {
  std::set<std::array<uint8_t, 12>> seen;
  for (int i = 0; i < 2000; ++i) {  // several 4 KiB refills
    std::array<uint8_t, 12> n;
    fill_nonce(n);
    EXPECT_TRUE(seen.insert(n).second);
  }
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  const Bytes a = {1, 2, 3};
  EXPECT_TRUE(constant_time_equal(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 4}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2}));
  EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
}

}  // namespace
}  // namespace brivak::storage
