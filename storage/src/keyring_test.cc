/*
 * Exercises the keyring through load_or_init, mostly against real files in a temporary directory.
 * The usual pattern is to create a keyring, rewrite its text on disk, open it again, and compare
 * the exact error text. This also pins the order of the checks, since a file with several reasons
 * to fail must report the first one. Further tests inject file-system faults during publishing,
 * race several processes on one directory, and fix the byte layout of the associated data and the
 * MAC input.
 */
#include "storage/src/keyring.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/src/fault_injecting_file_system.h"
#include "storage/src/internal/temp_dir.h"

namespace brivak::storage {
namespace {

// Shared by a wrong key and an edited record: both show up as a MAC that does not match, so the
// text cannot tell them apart.
const std::string kAuthFailed =
    "Encryption error: keyring authentication failed: wrong encryption key or tampered "
    "keyring; refusing to open";

// Repeats one byte over the whole key, so different fills give different, reproducible keys.
SecretKey key_of(uint8_t fill) {
  SecretKey k;
  for (uint8_t& b : k.mutable_bytes()) b = fill;
  return k;
}

// Binary mode keeps the bytes exact for the layout and rewrite checks. A file that cannot be
// opened yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is flushed and closed on return, so the next open sees the
// full text.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sorted because readdir promises no order. A directory that cannot be opened gives an empty list,
// just like an empty one.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Both states hold engines over the same data key: a blob sealed by one opens with the other.
void expect_same_data_key(const EncryptionState& a, const EncryptionState& b) {
  // Both must be encrypted first, because a plain state hands out the disabled engine, which
  // passes data through and would prove nothing about keys. A failed ASSERT here leaves only this
  // helper; the calling test goes on.
  ASSERT_TRUE(a.encrypted());
  ASSERT_TRUE(b.encrypted());
  auto blob = a.engine()->encrypt_with_aad(as_bytes("frame"), as_bytes("aad"));
  ASSERT_TRUE(blob.is_ok());
  auto opened = b.engine()->decrypt_with_aad(*blob, as_bytes("aad"));
  ASSERT_TRUE(opened.is_ok());
  EXPECT_EQ(*opened, Bytes(as_bytes("frame").begin(), as_bytes("frame").end()));
}

// Gives each test its own directory and two fixed keys. Tests call open for both creation and
// reopening, and reach the file itself through keyring_path.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // is_new defaults to false, so a bare open(&kek_) is a reopen and fails when no keyring exists.
  // Creation has to ask for is_new explicitly.
  BrivakResult<EncryptionState> open(const SecretKey* kek, bool is_new = false,
                                     std::string_view label = "env:BRIVAK_ENCRYPTION_KEY") {
    return load_or_init(dir_.path(), kek, label, is_new);
  }
  std::string keyring_path() const { return dir_.file(kKeyringFile); }

  TempDir dir_;
  const SecretKey kek_ = key_of(0x11);
  const SecretKey other_kek_ = key_of(0x22);
};

TEST_F(KeyringTest, CreatesTheFileInItsExactLayoutAndReopensWithTheSameKey) {
  auto created = open(&kek_, /*is_new=*/true);
  ASSERT_TRUE(created.is_ok()) << created.error().to_string();
  ASSERT_TRUE(created->encrypted());
  EXPECT_EQ(created->key_epoch, 0u);

  const std::string text = slurp(keyring_path());
  // The digit counts are twice the byte counts: 122 for the 61-byte wrapped DEK, 106 for the
  // 53-byte canary, 64 for the 32-byte MAC. regex_match needs the whole text to fit, so even a
  // newline after the closing brace would fail.
  const std::regex layout(
      "\\{\n"
      "  \"format_version\": 1,\n"
      "  \"encrypted\": true,\n"
      "  \"db_uuid\": \"[0-9a-f]{32}\",\n"
      "  \"kek_source_id\": \"env:BRIVAK_ENCRYPTION_KEY\",\n"
      "  \"key_epoch\": 0,\n"
      "  \"salt\": \"[0-9a-f]{32}\",\n"
      "  \"wrapped_dek\": \"[0-9a-f]{122}\",\n"
      "  \"canary\": \"[0-9a-f]{106}\",\n"
      "  \"mac\": \"[0-9a-f]{64}\"\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  struct stat st;
  ASSERT_EQ(::stat(keyring_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A leftover temporary file would show up in this list.
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"keyring.json"});

  auto reopened = open(&kek_);
  ASSERT_TRUE(reopened.is_ok()) << reopened.error().to_string();
  EXPECT_EQ(reopened->db_uuid, created->db_uuid);
  // Checked in both directions, so each engine has to both seal and open.
  expect_same_data_key(*created, *reopened);
  expect_same_data_key(*reopened, *created);
  // The store keeps its keyring: reopening never rewrites it.
  EXPECT_EQ(slurp(keyring_path()), text);
}

TEST_F(KeyringTest, OpenRefusals) {
  ASSERT_TRUE(open(&kek_, /*is_new=*/true).is_ok());
  struct Case {
    const char* name;
    const SecretKey* kek;
    std::string text;
  };
  // The other key is stopped by the MAC check, before an unwrap is tried, hence the authentication
  // text and not the one about the data key.
  const Case cases[] = {
      {"another key", &other_kek_, kAuthFailed},
      {"no key",
       nullptr,
       "Encryption error: database has a keyring (encryption configured) but no encryption key "
       "was provided (set the KEK, e.g. BRIVAK_ENCRYPTION_KEY); refusing to open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open(c.kek);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), BrivakError::Kind::kEncryption);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST_F(KeyringTest, SameKeyUnderAnotherSourceLabelOpens) {
  auto created = open(&kek_, true, "env:BRIVAK_ENCRYPTION_KEY");
  ASSERT_TRUE(created.is_ok());
  // The label given on a reopen is not compared with the file. The wrapped DEK is opened with the
  // stored label as associated data, so only the key has to match.
  auto reopened = open(&kek_, false, "mount:/run/secrets");
  ASSERT_TRUE(reopened.is_ok()) << reopened.error().to_string();
  expect_same_data_key(*created, *reopened);
  EXPECT_NE(slurp(keyring_path()).find("env:BRIVAK_ENCRYPTION_KEY"), std::string::npos);
}

TEST_F(KeyringTest, EveryChangedByteIsRefused) {
  ASSERT_TRUE(open(&kek_, true).is_ok());
  const std::string original = slurp(keyring_path());
  for (size_t i = 0; i < original.size(); ++i) {
    std::string changed = original;
    // Flipping the lowest bit reaches different checks: a space becomes '!' and breaks the JSON,
    // the version 1 becomes 0 and is unsupported, and a hex 0 becomes 1, which still decodes and
    // is caught by the MAC.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    spit(keyring_path(), changed);
    auto r = open(&kek_);
    ASSERT_TRUE(r.is_err()) << "byte " << i << " ('" << original[i] << "') accepted";
    EXPECT_EQ(r.error().kind(), BrivakError::Kind::kEncryption);
  }
  // Shows that the refusals came from the changed bytes and not from some lasting effect of the
  // failed opens.
  spit(keyring_path(), original);
  EXPECT_TRUE(open(&kek_).is_ok());
}

TEST_F(KeyringTest, MemberEditsAreRefusedWithTheirTexts) {
  ASSERT_TRUE(open(&kek_, true).is_ok());
  const std::string original = slurp(keyring_path());
  // Returns the member as it stands in the file, name included, such as "key_epoch": 0. The
  // pattern accepts a quoted string or a bare number or word.
  auto member = [&](const std::string& name) {
    std::smatch m;
    std::regex re("\"" + name + "\": (\"[^\"]*\"|[a-z0-9]+)");
    EXPECT_TRUE(std::regex_search(original, m, re));
    return m[0].str();
  };
  // Swaps one member in a fresh copy of the text. The value is inserted as raw JSON, so strings
  // must bring their own quotes.
  auto with = [&](const std::string& name, const std::string& value) {
    std::string text = original;
    const std::string old = member(name);
    text.replace(text.find(old), old.size(), "\"" + name + "\": " + value);
    return text;
  };
  // The opening "salt": " is 9 characters long, so the 32 digits start at offset 9.
  const std::string salt_hex = member("salt").substr(9, 32);
  struct Case {
    const char* name;
    std::string text;
    const SecretKey* kek;
    std::string error;
  };
  const SecretKey* right = &kek_;
  // The rows follow the order of the checks. The version row uses the wrong key and must still
  // report the version. A salt of 30 digits fails its length check before a MAC is computed. The
  // mac "xyz" fails to decode, while "00" decodes to a single byte and fails only in the
  // comparison.
  const Case cases[] = {
      {"kek_source_id", with("kek_source_id", "\"mount:/elsewhere\""), right, kAuthFailed},
      {"encrypted", with("encrypted", "false"), right, kAuthFailed},
      {"key_epoch", with("key_epoch", "1"), right, kAuthFailed},
      {"db_uuid", with("db_uuid", "\"00000000000000000000000000000000\""), right, kAuthFailed},
      {"salt uppercased", with("salt", "\"" + [&] {
                                  // Upper case decodes to the same 16 bytes and so to the same
                                  // subkeys; the refusal comes from the MAC covering the text of
                                  // the member.
                                  std::string u = salt_hex;
                                  for (char& ch : u) ch = static_cast<char>(std::toupper(ch));
                                  return u;
                                }() + "\""),
       right, kAuthFailed},
      {"version checked before the key",
       with("format_version", "2"), &other_kek_,
       "Encryption error: unsupported keyring format version 2 (expected 1)"},
      {"short salt", with("salt", "\"" + salt_hex.substr(0, 30) + "\""), right,
       "Encryption error: keyring salt wrong length: 15 != 16"},
      {"salt with a non-hex digit", with("salt", "\"g" + salt_hex.substr(1) + "\""), right,
       "Encryption error: malformed keyring salt"},
      {"mac not hex", with("mac", "\"xyz\""), right, "Encryption error: malformed keyring mac"},
      {"mac too short", with("mac", "\"00\""), right, kAuthFailed},
      {"empty file", "", right,
       "Encryption error: malformed keyring: parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(keyring_path(), c.text);
    auto r = open(c.kek);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(KeyringTest, StrictReadingRefusesDuplicatesAndTrailingText) {
  ASSERT_TRUE(open(&kek_, true).is_ok());
  const std::string original = slurp(keyring_path());
  // Cuts the final newline and brace, two characters, and closes the object again after the extra
  // member. The file still opens because the MAC covers the parsed values and not the file text.
  const std::string unknown_member =
      original.substr(0, original.size() - 2) + ",\n  \"comment\": [1, {\"x\": null}]\n}";
  spit(keyring_path(), unknown_member);
  EXPECT_TRUE(open(&kek_).is_ok()) << "unknown members are ignored";

  struct Case {
    const char* name;
    std::string text;
    std::string error_prefix;
  };
  // In the first row substr(1) drops the opening brace, so the added key_epoch comes first and the
  // file's own one is the duplicate. The value 0.0 equals 0 but is refused for its type, before
  // the MAC is looked at.
  const Case cases[] = {
      {"duplicate member", "{\n  \"key_epoch\": 0," + original.substr(1),
       "Encryption error: malformed keyring: duplicate field `key_epoch` at line"},
      {"trailing text", original + "\n{}", "Encryption error: malformed keyring: parse error"},
      {"negative number", std::regex_replace(original, std::regex("\"key_epoch\": 0"),
                                             "\"key_epoch\": -1"),
       "Encryption error: malformed keyring: invalid type"},
      {"fractional number", std::regex_replace(original, std::regex("\"key_epoch\": 0"),
                                               "\"key_epoch\": 0.0"),
       "Encryption error: malformed keyring: invalid type: floating point `0.0`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(keyring_path(), c.text);
    auto r = open(&kek_);
    ASSERT_TRUE(r.is_err());
    // Only the start is compared, as the rest of the message may hold details such as positions.
    EXPECT_EQ(r.error().to_string().substr(0, c.error_prefix.size()), c.error_prefix)
        << r.error().to_string();
  }
}

TEST_F(KeyringTest, ArrayFormOpens) {
  ASSERT_TRUE(open(&kek_, true).is_ok());
  auto file = read_keyring(keyring_path());
  ASSERT_TRUE(file.is_ok());
  // An array carries no names, so the order alone assigns the values. The stored MAC stays valid
  // because mac_input is built from the same nine-member record, whichever form it was read from.
  const std::string array = "[1, true, \"" + file->db_uuid + "\", \"" + file->kek_source_id +
                            "\", 0, \"" + file->salt + "\", \"" + file->wrapped_dek + "\", \"" +
                            file->canary + "\", \"" + file->mac + "\"]";
  spit(keyring_path(), array);
  EXPECT_TRUE(open(&kek_).is_ok());
}

TEST_F(KeyringTest, PlainStores) {
  // A new store without a key stays plain and writes no keyring.
  auto plain = open(nullptr, /*is_new=*/true);
  ASSERT_TRUE(plain.is_ok());
  EXPECT_FALSE(plain->encrypted());
  // engine() is not null for a plain store; it returns the disabled engine.
  EXPECT_FALSE(plain->engine()->enabled());
  EXPECT_TRUE(list_dir(dir_.path()).empty());

  // An existing store without a keyring is never encrypted in place.
  auto refused = open(&kek_, /*is_new=*/false);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().to_string(),
            "Encryption error: an encryption key was provided for a database that has no "
            "keyring (existing plaintext data must be migrated explicitly, not encrypted in "
            "place); refusing to open");
  // The refusal comes before create_keyring, so no file is written.
  EXPECT_TRUE(list_dir(dir_.path()).empty());
  // The same directory still opens as plain when no key is given.
  EXPECT_TRUE(open(nullptr, /*is_new=*/false).is_ok());
}

TEST_F(KeyringTest, CreatesMissingDataDirectory) {
  // None of the three levels exists yet, so the directories have to be made before the temporary
  // file can be opened.
  const std::string nested = dir_.file("a/b/c");
  auto r = load_or_init(nested, &kek_, "env:BRIVAK_ENCRYPTION_KEY", true);
  ASSERT_TRUE(r.is_ok()) << r.error().to_string();
  EXPECT_EQ(list_dir(nested), std::vector<std::string>{"keyring.json"});
}

// Failures while publishing: nothing half-made is left behind, and a keyring that was
// published but whose directory entry could not be made durable fails the open.
TEST_F(KeyringTest, PublishFailures) {
  using Op = FaultInjectingFileSystem::Op;
  struct Case {
    const char* name;
    FaultInjectingFileSystem::Fault fault;
    std::string error;
    bool keyring_left;
  };
  // The first three faults hit before the keyring is published, so the guard removes the temporary
  // file. EXDEV is not EEXIST, so it is reported as a failed publish and not taken for a lost
  // race. In the last row the 2 agrees with the two fsync_fd calls on the file, before and after
  // the rename, that precede the directory sync.
  const Case cases[] = {
      {"temp file write", {Op::kWrite, ENOSPC, ".tmp", 0, 1, 10},
       "IO error: No space left on device (os error 28)", false},
      {"temp file sync", {Op::kFsync, EIO, ".tmp", 0, 1},
       "IO error: Input/output error (os error 5)", false},
      {"publish", {Op::kRenameNoReplace, EXDEV, "keyring.json", 0, 1},
       "Encryption error: failed to publish keyring: Invalid cross-device link (os error 18)",
       false},
      {"directory sync after publish", {Op::kFsync, EIO, "", 2, 1},
       "IO error: Input/output error (os error 5)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and file system for each case keep one fault from affecting the next.
    TempDir dir;
    FaultInjectingFileSystem fs;
    fs.add_fault(c.fault);
    auto r = load_or_init(dir.path(), &kek_, "env:BRIVAK_ENCRYPTION_KEY", true, fs);
    ASSERT_TRUE(r.is_err());
    // Confirms that the fault was really hit, so the error below does not come from somewhere
    // else.
    EXPECT_EQ(fs.injected(), 1);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(list_dir(dir.path()),
              c.keyring_left ? std::vector<std::string>{"keyring.json"}
                             : std::vector<std::string>{});
    if (c.keyring_left) {
      // The next open with the same key uses the published keyring.
      auto again = load_or_init(dir.path(), &kek_, "env:BRIVAK_ENCRYPTION_KEY", false);
      EXPECT_TRUE(again.is_ok());
    }
  }
}

// Processes creating the keyring of one new directory at the same moment end with one
// keyring that all of them opened.
TEST(KeyringRace, ConcurrentCreatorsAgreeOnOneKeyring) {
  constexpr int kRounds = 10;
  constexpr int kProcesses = 4;
  const SecretKey kek = key_of(0x33);
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The go pipe holds the children back until its write end is closed everywhere; the results
    // pipe carries their reports to the parent.
    int go[2];
    int results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Each child must close its inherited write end, or the read below would never see end of
        // file and the children would wait forever.
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // start together
        auto r = load_or_init(dir.path(), &kek, "env:BRIVAK_ENCRYPTION_KEY", true);
        // One byte for success and 16 for the uuid. It stays all zero on failure, which the parent
        // detects by the first byte. A write this small to a pipe is atomic, so the reports of
        // different children do not mix.
        uint8_t report[17] = {};
        if (r.is_ok() && r->encrypted()) {
          report[0] = 1;
          std::copy(r->db_uuid.begin(), r->db_uuid.end(), report + 1);
        }
        (void)!write(results[1], report, sizeof(report));
        // Ends the child without returning into the test body or running exit handlers, which
        // belong to the parent.
        _exit(0);
      }
      children.push_back(pid);
    }
    close(go[0]);
    // With its own write end closed, the parent reads end of file and fails, rather than hanging,
    // if a child dies without reporting.
    close(results[1]);
    close(go[1]);  // releases every child at once
    std::vector<DbUuid> uuids;
    for (int p = 0; p < kProcesses; ++p) {
      uint8_t report[17];
      ASSERT_EQ(read(results[0], report, sizeof(report)), static_cast<ssize_t>(sizeof(report)));
      ASSERT_EQ(report[0], 1) << "a creator failed in round " << round;
      DbUuid u;
      std::copy(report + 1, report + 17, u.begin());
      uuids.push_back(u);
    }
    close(results[0]);
    for (pid_t pid : children) {
      int status = 0;
      // Reaps the child, so no zombies pile up over the rounds.
      waitpid(pid, &status, 0);
    }
    for (const DbUuid& u : uuids) EXPECT_EQ(u, uuids[0]);
    // The losers must have removed their temporary files as well.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"keyring.json"});
    auto reopened = load_or_init(dir.path(), &kek, "x", false);
    ASSERT_TRUE(reopened.is_ok());
    EXPECT_EQ(reopened->db_uuid, uuids[0]);
  }
}

TEST(KeyringFormat, AssociatedDataAndMacInput) {
  DbUuid uuid;
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<uint8_t>(i);
  const Bytes canary = canary_aad(uuid, 0x01020304);
  // 16 bytes of uuid and 4 of epoch make 20; the wrap data adds the 5 characters of "env:X" for
  // 25.
  ASSERT_EQ(canary.size(), 20u);
  EXPECT_EQ(Bytes(canary.begin() + 16, canary.end()), (Bytes{4, 3, 2, 1}));
  const Bytes wrap = wrap_aad(uuid, 0, "env:X");
  EXPECT_EQ(wrap.size(), 25u);
  EXPECT_EQ(std::string(wrap.begin() + 20, wrap.end()), "env:X");

  KeyringFile f;
  f.format_version = 1;
  f.encrypted = true;
  // The values need not be valid hex, as mac_input copies the text without decoding it.
  f.db_uuid = "ab";
  f.kek_source_id = "";
  f.key_epoch = 7;
  f.salt = "s";
  f.wrapped_dek = "w";
  f.canary = "c";
  // Each member starts with its length as four bytes. The empty kek_source_id still adds its four
  // zero bytes, so it keeps its place in the sequence, and mac does not appear at all.
  const Bytes expected = {4, 0, 0, 0, 1, 0, 0, 0,   // format_version
                          1, 0, 0, 0, 1,            // encrypted
                          2, 0, 0, 0, 'a', 'b',     // db_uuid as text
                          0, 0, 0, 0,               // kek_source_id
                          4, 0, 0, 0, 7, 0, 0, 0,   // key_epoch
                          1, 0, 0, 0, 's',          // salt
                          1, 0, 0, 0, 'w',          // wrapped_dek
                          1, 0, 0, 0, 'c'};         // canary
  EXPECT_EQ(mac_input(f), expected);
}

}  // namespace
}  // namespace brivak::storage
