#include "grpc/src/security/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/encoding.h"

namespace brivak::grpc {
namespace {

TEST(Crypto, Sha256MatchesKnownDigests) {
  EXPECT_EQ(digest_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first), and the
// empty key, whose MAC must differ from a plain digest.
TEST(Crypto, HmacSha256MatchesReferenceVectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac_hex;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    HmacSha256Key key(c.key);
    EXPECT_EQ(digest_hex(key.mac(c.data)), c.mac_hex);
    // The same key used again (its context is copied, never consumed) gives the same MAC,
    // also when the message arrives in parts.
    const size_t half = c.data.size() / 2;
    EXPECT_EQ(digest_hex(key.mac(c.data.substr(0, half), "", c.data.substr(half))), c.mac_hex);
  }
}

TEST(Crypto, ConstantTimeEqualComparesWholeContents) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(Crypto, WipeLeavesTheStringEmpty) {
  std::string s(100, 'k');
  s.resize(3);
  wipe(s);
  EXPECT_TRUE(s.empty());
  // The buffer that held the longer value is all zeros now.
  const char* p = s.data();
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(p[i], '\0') << i;
}

}  // namespace
}  // namespace brivak::grpc
