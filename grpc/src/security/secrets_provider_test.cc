/*
 * Runs the provider against a real temporary directory and a map standing in for the environment,
 * so files, links and overrides behave as in use without touching the process's own variables.
 * Each test fills the two sources first and then builds a provider, which loads them on an
 * explicit refresh or on the first get. The later tests pass the provider to a SecurityService and
 * check what was registered there, including by verifying a signed token.
 */
#include "grpc/src/security/secrets_provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/src/encoding.h"
#include "grpc/src/security/jwt.h"
#include "grpc/src/security/security_service.h"

namespace brivak::grpc {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A fresh secrets directory and a fake environment per test.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and tests apart; the removal below
    // clears what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("brivak-secrets-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  EnvLookup env() {
    // The lambda captures the fixture, so it sees env_ as it is at the time of the load, and the
    // provider must not outlive the test.
    return [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  // The provider cannot be copied or moved; returning it works because the temporary is
  // constructed directly in the caller's variable.
  SecretsProvider provider() { return SecretsProvider(dir_.string(), seconds(30), env()); }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(Secrets, LoadsRegularFilesAndSkipsDotFilesAndDirectories) {
  write("jwt-secret", "s3cret\n");
  write(".hidden", "x");
  write("other", "y");
  fs::create_directories(dir_ / "subdir");
  write("target", "z");
  // One link leads to a file and the other to a directory, to show that the target's type decides
  // and not the link itself.
  fs::create_symlink(dir_ / "target", dir_ / "linked");
  fs::create_symlink(dir_ / "subdir", dir_ / "dirlink");
  SecretsProvider p = provider();
  auto n = p.refresh();
  ASSERT_TRUE(n.is_ok());
  EXPECT_EQ(*n, 4u);  // jwt-secret, other, target, linked
  EXPECT_EQ(p.get("jwt-secret"), "s3cret\n");  // raw bytes, trailing line feed kept
  EXPECT_EQ(p.get_string("jwt-secret"), "s3cret");
  EXPECT_EQ(p.get("linked"), "z");
  EXPECT_EQ(p.get(".hidden"), std::nullopt);
  EXPECT_EQ(p.get("subdir"), std::nullopt);
  EXPECT_EQ(p.get("dirlink"), std::nullopt);
}

TEST_F(Secrets, EnvironmentOverridesFilesAndEmptyCountsAsSet) {
  write("jwt-secret", "from-file");
  write("api-keys", "file-key");
  env_["BRIVAK_JWT_SECRET"] = "";
  env_["BRIVAK_API_KEYS"] = "a, b,";
  env_["BRIVAK_ENCRYPTION_KEY"] = std::string("\xff", 1);  // not UTF-8: not applied
  SecretsProvider p = provider();
  // Two files and two applied overrides make 4, although only two names end up in the cache.
  EXPECT_EQ(*p.refresh(), 4u);
  EXPECT_EQ(p.get("jwt-secret"), "");
  // Only the commas are replaced. The space before "b" stays in the cache and is trimmed later,
  // when the lines are registered as keys.
  EXPECT_EQ(p.get("api-keys"), "a\n b\n");
  EXPECT_EQ(p.get("encryption-key"), std::nullopt);
}

TEST_F(Secrets, MissingDirectoryIsPassedOverButOverridesApply) {
  env_["BRIVAK_JWT_SECRET"] = "k";
  SecretsProvider p((dir_ / "absent").string(), seconds(30), env());
  EXPECT_EQ(*p.refresh(), 1u);
  SecretsProvider env_only(std::nullopt, seconds(60), env());
  EXPECT_EQ(env_only.get("jwt-secret"), "k");  // the first get loads a never-loaded cache
}

TEST_F(Secrets, NothingRemovesAnEntryOnReload) {
  write("other", "v1");
  SecretsProvider p = provider();
  ASSERT_TRUE(p.refresh().is_ok());
  fs::remove(dir_ / "other");
  ASSERT_TRUE(p.refresh().is_ok());
  EXPECT_EQ(p.get("other"), "v1");
}

// The 32-byte key encodes to 44 characters ending in one "=", and the "without padding" row cuts
// that sign off. Bytes of 0xFB encode to a text starting with "+", which the last row swaps for
// "-", its counterpart in the URL alphabet that strict standard Base64 refuses.
TEST_F(Secrets, EncryptionKeyMustBeStrictBase64OfThirtyTwoBytes) {
  const std::string k32 = base64_encode(std::string(32, '\x07'));
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"32 bytes", k32, true},
      {"32 bytes with a line feed", k32 + "\n", true},
      {"31 bytes", base64_encode(std::string(31, 'a')), false},
      {"33 bytes", base64_encode(std::string(33, 'a')), false},
      {"without padding", k32.substr(0, k32.size() - 1), false},
      {"empty", "", false},
      {"only white space", " \n", false},
      {"base64url alphabet", base64_encode(std::string(32, '\xfb')).replace(0, 1, "-"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_["BRIVAK_ENCRYPTION_KEY"] = c.text;
    SecretsProvider p = provider();
    auto key = p.encryption_key();
    EXPECT_EQ(key.has_value(), c.accepted);
    if (key) {
      EXPECT_EQ((*key)[31], 7);
    }
  }
}

// The file mixes CRLF and LF endings, blank lines and padding around a key. Splitting on line
// feeds and trimming leaves "k1", "#k2" and "k1" again.
TEST_F(Secrets, ApiKeyLinesBecomeEditorPrincipalsNamedByTheirHash) {
  write("api-keys", "  k1  \r\n\n   \n#k2\r\nk1\n");
  SecretsProvider p = provider();
  ASSERT_TRUE(p.refresh().is_ok());
  SecurityConfig config;
  config.api_key_pepper = "pepper";
  SecurityService security(config);
  p.apply_to_security(security);
  EXPECT_EQ(security.api_key_count(), 2u);  // "k1" twice is one entry; "#k2" is a key like any other
  auto k1 = security.lookup_api_key("k1");
  ASSERT_TRUE(k1.has_value());
  EXPECT_EQ(k1->id, "apikey-" + security.hash_api_key("k1").substr(0, 8));
  EXPECT_EQ(k1->tenant_id, "default");
  EXPECT_EQ(k1->auth_method, AuthMethod::kApiKey);
  EXPECT_EQ(k1->capabilities, Role(Role::kEditor).capabilities());
  EXPECT_FALSE(k1->expires_at.has_value());
  EXPECT_TRUE(security.lookup_api_key("#k2").has_value());
  // Trimming happens at registration only; a lookup takes the presented key as it is.
  EXPECT_FALSE(security.lookup_api_key("  k1  ").has_value());
  EXPECT_FALSE(security.has_jwt_key());
}

TEST_F(Secrets, JwtSecretIsInstalledAsItIsButNeverWhenEmpty) {
  write("jwt-secret", "key\n");
  {
    SecretsProvider p = provider();
    SecurityService security(SecurityConfig{});
    // No refresh is called first: the provider has never loaded, so the first get inside does it.
    p.apply_to_security(security);
    ASSERT_TRUE(security.has_jwt_key());
    // The trailing line feed is part of the key.
    HmacSha256Key with_lf("key\n");
    const std::string token = encode_hs256(R"({"alg":"HS256"})", R"({"sub":"u","exp":1700000100})", with_lf);
    EXPECT_TRUE(security.verify_jwt_at(token, 1'700'000'000).is_ok());
  }
  // The file still holds "key\n", but the empty variable counts as set and replaces it.
  env_["BRIVAK_JWT_SECRET"] = "";
  SecretsProvider p = provider();
  SecurityService security(SecurityConfig{});
  p.apply_to_security(security);
  EXPECT_FALSE(security.has_jwt_key());
  // An empty key would accept tokens anyone can sign; verification fails closed instead.
  HmacSha256Key empty("");
  auto r = security.verify_jwt_at(encode_hs256(R"({"alg":"HS256"})", R"({"sub":"u","exp":1700000100})", empty),
                                  1'700'000'000);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), AuthError::internal("JWT verification key not configured"));
}

// The UTF-8 check covers the whole list, not single lines, so the invalid second line also keeps
// "good" from being registered.
TEST_F(Secrets, NonUtf8ApiKeysRegisterNothing) {
  write("api-keys", "good\n\xff\xfe\n");
  SecretsProvider p = provider();
  SecurityService security(SecurityConfig{});
  p.apply_to_security(security);
  EXPECT_EQ(security.api_key_count(), 0u);
}

}  // namespace
}  // namespace brivak::grpc
