#include "grpc/src/security/tls_provider.h"
#include "grpc/src/security/test_pki.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

namespace fs = std::filesystem;
using test_support::Pki;

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brivak-tls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }
  static std::string outcome(const Status<TlsError>& s) { return s.is_ok() ? "ok" : s.error().display(); }

  Pki pki_;
  fs::path dir_;
};

TEST_F(Tls, ValidatePemLooksForTheExactBlockMarker) {
  const std::string chain = Pki::cert_pem(pki_.server) + Pki::cert_pem(pki_.ca);
  const std::string key_expected = "Invalid PEM: Expected PEM block with '-----BEGIN PRIVATE KEY', not found";
  struct Case {
    std::string name;
    std::string bytes;
    std::string label;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chain of two", chain, "CERTIFICATE", "ok"},
      {"text before the block", "Subject: test\n" + chain, "CERTIFICATE", "ok"},
      {"pkcs8 key", Pki::pkcs8_pem(pki_.server_key), "PRIVATE KEY", "ok"},
      {"traditional EC key", Pki::traditional_pem(pki_.server_key), "PRIVATE KEY", key_expected},
      {"encrypted pkcs8 key", Pki::encrypted_pem(pki_.server_key), "PRIVATE KEY", key_expected},
      {"certificate as key", Pki::cert_pem(pki_.server), "PRIVATE KEY", key_expected},
      {"key as certificate", Pki::pkcs8_pem(pki_.server_key), "CERTIFICATE",
       "Invalid PEM: Expected PEM block with '-----BEGIN CERTIFICATE', not found"},
      {"not UTF-8", "-----BEGIN CERTIFICATE\xff", "CERTIFICATE", "Invalid PEM: Not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(TlsProvider::validate_pem(c.bytes, c.label)), c.expected);
  }
}

TEST_F(Tls, MissingFilesAreNamedWithTheSystemError) {
  const std::string cert = write("cert.pem", Pki::cert_pem(pki_.server));
  const std::string missing = (dir_ / "missing.pem").string();
  struct Case {
    std::string cert, key;
    std::optional<std::string> ca;
  };
  for (const Case& c : {Case{cert, missing, std::nullopt}, Case{missing, cert, std::nullopt}}) {
    TlsProvider p(c.cert, c.key, c.ca);
    auto r = p.reload();
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), (TlsError{TlsError::Kind::kCertReadError, missing + ": No such file or directory (os error 2)"}));
    EXPECT_EQ(r.error().display(), "Certificate read error: " + missing + ": No such file or directory (os error 2)");
    EXPECT_EQ(r.error().debug_text(), "CertReadError(\"" + missing + ": No such file or directory (os error 2)\")");
    EXPECT_EQ(p.configure_server().error().kind, TlsError::Kind::kNoCertificate);
  }
  EXPECT_EQ((TlsError{TlsError::Kind::kInvalidPem, "a \"b\""}).debug_text(), R"(InvalidPem("a \"b\""))");
  EXPECT_EQ((TlsError{TlsError::Kind::kNoCertificate, ""}).debug_text(), "NoCertificate");
}

TEST_F(Tls, ServerSettingsRequireClientCertificatesOnlyWithACa) {
  const std::string cert = write("cert.pem", Pki::cert_pem(pki_.server));
  const std::string key = write("key.pem", Pki::pkcs8_pem(pki_.server_key));
  const std::string ca = write("ca.pem", Pki::cert_pem(pki_.ca));

  TlsProvider plain(cert, key, std::nullopt);
  ASSERT_EQ(outcome(plain.reload()), "ok");
  auto options = plain.configure_server();
  ASSERT_TRUE(options.is_ok());
  EXPECT_EQ(options->client_certificate_request, GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  EXPECT_TRUE(options->pem_root_certs.empty());
  ASSERT_EQ(options->pem_key_cert_pairs.size(), 1u);
  EXPECT_EQ(options->pem_key_cert_pairs[0].cert_chain, Pki::cert_pem(pki_.server));
  EXPECT_TRUE(check_tls_material(*options).is_ok());

  TlsProvider mutual(cert, key, ca);
  ASSERT_EQ(outcome(mutual.reload()), "ok");
  options = mutual.configure_server();
  ASSERT_TRUE(options.is_ok());
  EXPECT_EQ(options->client_certificate_request, GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  EXPECT_EQ(options->pem_root_certs, Pki::cert_pem(pki_.ca));
  EXPECT_TRUE(check_tls_material(*options).is_ok());
}

TEST_F(Tls, UnreadableCaFailsAfterTheIdentityLoaded) {
  const std::string cert = write("cert.pem", Pki::cert_pem(pki_.server));
  const std::string key = write("key.pem", Pki::pkcs8_pem(pki_.server_key));
  TlsProvider p(cert, key, (dir_ / "no-ca.pem").string());
  auto r = p.reload();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, TlsError::Kind::kCertReadError);
  EXPECT_TRUE(p.configure_server().is_ok());
}

TEST_F(Tls, DamagedOrMismatchedMaterialIsCaughtBeforeTheServerIsBuilt) {
  std::string damaged = Pki::cert_pem(pki_.server);
  damaged[damaged.find('\n') + 10] ^= 0x01;  // flips a Base64 character of the body
  struct Case {
    std::string name;
    std::string cert, key, ca;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"damaged certificate", damaged, Pki::pkcs8_pem(pki_.server_key), "", "cannot parse the certificate chain"},
      {"key of another certificate", Pki::cert_pem(pki_.server), Pki::pkcs8_pem(pki_.other_key), "",
       "the private key does not match the certificate"},
      {"damaged CA", Pki::cert_pem(pki_.server), Pki::pkcs8_pem(pki_.server_key), "-----BEGIN CERTIFICATE-----\nAAAA\n",
       "cannot parse the client CA certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block markers are all present, so the provider itself accepts the files.
    TlsProvider p(write("c.pem", c.cert), write("k.pem", c.key),
                  c.ca.empty() ? std::nullopt : std::optional<std::string>(write("ca.pem", c.ca)));
    ASSERT_EQ(outcome(p.reload()), "ok");
    auto options = p.configure_server();
    ASSERT_TRUE(options.is_ok());
    auto checked = check_tls_material(*options);
    ASSERT_TRUE(checked.is_err());
    EXPECT_EQ(checked.error().substr(0, c.expected_prefix.size()), c.expected_prefix) << checked.error();
  }
}

}  // namespace
}  // namespace brivak::grpc
