/*
 * Decides at open whether a store is plain or encrypted and produces the matching engine.
 * load_or_init is the entry: an existing keyring is read, version-checked, authenticated by
 * verify_mac and then unwrapped by open_encrypted, while a new store with a key goes through
 * create_keyring. That order matters, because open_encrypted does not check the MAC itself.
 * Creation fills the record, computes the MAC last, and publishes through a temporary file and a
 * rename that refuses to replace. A creator that loses this race drops its own key and opens the
 * winner's file.
 */
#include "storage/src/keyring.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/encoding.h"
#include "core/src/text_format.h"
#include "storage/src/json_record.h"

namespace brivak::storage {
namespace {

// Bounds the retries after a name collision; other open errors end the loop at once.
constexpr int kTempNameAttempts = 16;

BrivakError keyring_error(std::string text) { return BrivakError::encryption(std::move(text)); }

// Lowest byte first, whatever the byte order of the host: 0x01020304 becomes 4, 3, 2, 1. The
// associated data and the MAC input both depend on this layout.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length prefix fixes where a field ends. Without it the neighbours "ab", "c" and "a", "bc"
// would give the same MAC input.
void put_field(Bytes& out, std::span<const uint8_t> bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string to_hex(std::span<const uint8_t> bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Decodes hex into bytes; false on a malformed text.
bool from_hex(std::string_view hex, Bytes* out) {
  auto decoded = hex_decode(hex);
  if (decoded.is_err()) return false;
  out->assign(decoded->begin(), decoded->end());
  // The intermediate copy is wiped once out holds the bytes; out itself is left to the caller.
  secure_wipe(decoded->data(), decoded->size());
  return true;
}

std::string random_temp_name() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each byte becomes one character. As 256 = 4 * 62 + 8, the letters A to H come up 5 times in
  // 256 and the other characters 4 times.
  std::array<uint8_t, 6> r;
  fill_random(r);
  std::string name = ".tmp";
  // 62 letters and digits; the slight bias of the modulo does not matter for a name.
  for (uint8_t b : r) name.push_back(kAlphabet[b % 62]);
  return name;
}

// The version is checked before the MAC or the key comes into play, so a file of another format is
// reported as such and not as a failed authentication.
BrivakResult<KeyringFile> read_checked_version(const std::string& path, FileSystem& fs) {
  auto file = read_keyring(path, fs);
  if (file.is_err()) return file;
  if (file->format_version != kKeyringFormatVersion) {
    return make_err(keyring_error(fmt::format("unsupported keyring format version {} (expected {})",
                                              file->format_version, kKeyringFormatVersion)));
  }
  return file;
}

// Serves the creator that finds a keyring already published. verify_mac must come first, since
// open_encrypted leaves that check to its caller.
BrivakResult<EncryptionState> open_existing(const std::string& path, const SecretKey& kek,
                                            FileSystem& fs) {
  auto file = read_checked_version(path, fs);
  if (file.is_err()) return make_err(std::move(file).error());
  BRIVAK_TRY(verify_mac(*file, kek));
  return open_encrypted(*file, kek);
}

// Removes the temporary file unless it was published.
class TempFileGuard {
 public:
  TempFileGuard(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  // An empty path means released. The result of unlink is dropped, so the error the caller is
  // returning stays the one reported.
  ~TempFileGuard() {
    if (!path_.empty()) fs_.unlink(path_);
  }
  void release() { path_.clear(); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

 private:
  FileSystem& fs_;
  std::string path_;
};

BrivakResult<EncryptionState> create_keyring(const std::string& dir, const SecretKey& kek,
                                             std::string_view kek_source_id, FileSystem& fs) {
  DbUuid db_uuid;
  std::array<uint8_t, 16> salt;
  SecretKey dek;
  fill_random(db_uuid);
  fill_random(salt);
  fill_random(dek.mutable_bytes());

  KeyringFile file;
  file.format_version = kKeyringFormatVersion;
  file.encrypted = true;
  file.db_uuid = to_hex(db_uuid);
  file.kek_source_id = std::string(kek_source_id);
  file.key_epoch = 0;
  file.salt = to_hex(salt);

  {
    // The block limits the wrap subkey to the one sealing it is needed for.
    SecretKey wrap_key = derive_subkey(kek, salt, kWrapLabel);
    auto wrap_engine = EncryptionEngine::create(wrap_key);
    if (wrap_engine.is_err()) return make_err(wrap_engine.error().to_brivak());
    // The blob is 29 bytes longer than what it seals: 32 bytes of DEK give 61, written as 122 hex
    // digits.
    auto wrapped = (*wrap_engine)->encrypt_with_aad(
        dek.bytes(), wrap_aad(db_uuid, file.key_epoch, file.kek_source_id));
    if (wrapped.is_err()) return make_err(wrapped.error().to_brivak());
    file.wrapped_dek = to_hex(*wrapped);
  }
  auto data_engine = EncryptionEngine::create(dek);
  if (data_engine.is_err()) return make_err(data_engine.error().to_brivak());
  {
    // Sealed by the very engine that is returned below, so a later open that can read the canary
    // has recovered the same DEK.
    auto canary = (*data_engine)->encrypt_with_aad(as_bytes(kCanaryToken),
                                                   canary_aad(db_uuid, file.key_epoch));
    if (canary.is_err()) return make_err(canary.error().to_brivak());
    file.canary = to_hex(*canary);
  }
  {
    // The MAC comes last because mac_input reads the other eight members. A member changed after
    // this point would make the file fail verify_mac.
    SecretKey mac_key = derive_subkey(kek, salt, kMacLabel);
    file.mac = to_hex(hmac_sha256(mac_key.bytes(), mac_input(file)));
  }

  BRIVAK_TRY(create_dir_all(fs, dir));
  auto text = serialize_keyring(file);
  if (text.is_err()) return make_err(std::move(text).error());

  // Write the whole file under a temporary name first, so that keyring.json is never seen
  // half-written.
  std::string temp_path;
  UniqueFd fd;
  // O_EXCL refuses a name that already exists, and only that case (EEXIST) draws a new name. The
  // mode is given at creation, so the file is at no time open to group or others.
  for (int attempt = 0; attempt < kTempNameAttempts && !fd.valid(); ++attempt) {
    temp_path = join_path(dir, random_temp_name());
    auto opened = open_file(fs, temp_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened.is_ok()) {
      fd = std::move(*opened);
    } else if (opened.error().io_error() == nullptr ||
               opened.error().io_error()->os_errno() != EEXIST) {
      return make_err(std::move(opened).error());
    }
  }
  if (!fd.valid()) return make_err(BrivakError::io_errno(EEXIST));
  // Armed only once the file is known to be ours; armed before the open, it would delete another
  // creator's file after a name collision.
  TempFileGuard guard(fs, temp_path);
  BRIVAK_TRY(write_all(fs, fd.get(), as_bytes(*text)));
  // The contents must be on disk before the rename, or a crash could leave keyring.json pointing
  // at missing or partial data.
  BRIVAK_TRY(fsync_fd(fs, fd.get()));

  const std::string final_path = join_path(dir, kKeyringFile);
  // Replacing an existing keyring would lose its DEK, and with it the data sealed under that key,
  // so the rename must fail when the name is taken.
  if (fs.rename_noreplace(temp_path, final_path) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == EEXIST) {
      // Another process published its keyring first: that one is the store's keyring.
      fd.reset();
      // The DEK and uuid generated here are dropped. If the winner used a different KEK,
      // verify_mac refuses the open. The guard is still armed and removes our temporary file on
      // return.
      return open_existing(final_path, kek, fs);
    }
    return make_err(keyring_error("failed to publish keyring: " + format_os_error(err)));
  }
  // After the rename the temporary name is no longer ours to unlink, even if a step below fails.
  guard.release();
  BRIVAK_TRY(fsync_fd(fs, fd.get()));
  BRIVAK_TRY(fd.close());
  // The keyring must survive a crash once encrypted data may follow it: without its
  // directory entry every frame of the log would be unreadable.
  BRIVAK_TRY(sync_dir(fs, dir));

  EncryptionState state;
  state.data_engine = std::move(*data_engine);
  state.db_uuid = db_uuid;
  state.key_epoch = file.key_epoch;
  return state;
}

}  // namespace

// Gives callers a usable engine in both cases, so they need no null check of data_engine.
std::shared_ptr<const EncryptionEngine> EncryptionState::engine() const {
  return data_engine != nullptr ? data_engine : EncryptionEngine::disabled();
}

// Binds the wrapped DEK to its store, epoch and source label. The label needs no length prefix: it
// comes last, after 16 + 4 bytes of fixed size.
Bytes wrap_aad(const DbUuid& db_uuid, uint32_t key_epoch, std::string_view kek_source_id) {
  Bytes out(db_uuid.begin(), db_uuid.end());
  put_u32(out, key_epoch);
  out.insert(out.end(), kek_source_id.begin(), kek_source_id.end());
  return out;
}

Bytes canary_aad(const DbUuid& db_uuid, uint32_t key_epoch) {
  Bytes out(db_uuid.begin(), db_uuid.end());
  put_u32(out, key_epoch);
  return out;
}

// Covers the member values except mac itself, in a fixed order. Hex members enter as text, so "ab"
// gives 2, 0, 0, 0, 'a', 'b', and changing only the case of a digit breaks the MAC.
Bytes mac_input(const KeyringFile& f) {
  Bytes out;
  Bytes number;
  put_u32(number, f.format_version);
  put_field(out, number);
  const uint8_t encrypted = f.encrypted ? 1 : 0;
  put_field(out, std::span<const uint8_t>(&encrypted, 1));
  put_field(out, as_bytes(f.db_uuid));
  put_field(out, as_bytes(f.kek_source_id));
  // The buffer is reused; without the clear the epoch field would carry the version's four bytes
  // too.
  number.clear();
  put_u32(number, f.key_epoch);
  put_field(out, number);
  put_field(out, as_bytes(f.salt));
  put_field(out, as_bytes(f.wrapped_dek));
  put_field(out, as_bytes(f.canary));
  return out;
}

BrivakResult<std::string> serialize_keyring(const KeyringFile& f) {
  try {
    // ordered_json keeps insertion order, where plain nlohmann::json would sort the members by
    // name.
    nlohmann::ordered_json j;
    j["format_version"] = f.format_version;
    j["encrypted"] = f.encrypted;
    j["db_uuid"] = f.db_uuid;
    j["kek_source_id"] = f.kek_source_id;
    j["key_epoch"] = f.key_epoch;
    j["salt"] = f.salt;
    j["wrapped_dek"] = f.wrapped_dek;
    j["canary"] = f.canary;
    j["mac"] = f.mac;
    // dump throws on a string that is not valid UTF-8, such as a bad kek_source_id; the handler
    // turns that into an error result.
    return j.dump(2);
  } catch (const std::exception& e) {
    return make_err(keyring_error(std::string("serialize keyring: ") + e.what()));
  }
}

BrivakResult<KeyringFile> read_keyring(const std::string& path, FileSystem& fs) {
  auto text = read_file(fs, path);
  if (text.is_err()) return make_err(std::move(text).error());
  // The position in this table is the index into the result below, so the two must change
  // together.
  static constexpr std::array<JsonField, 9> kFields = {{
      {"format_version", JsonFieldType::kU32},
      {"encrypted", JsonFieldType::kBool},
      {"db_uuid", JsonFieldType::kString},
      {"kek_source_id", JsonFieldType::kString},
      {"key_epoch", JsonFieldType::kU32},
      {"salt", JsonFieldType::kString},
      {"wrapped_dek", JsonFieldType::kString},
      {"canary", JsonFieldType::kString},
      {"mac", JsonFieldType::kString},
  }};
  auto v = read_json_record(*text, kFields);
  if (v.is_err()) return make_err(keyring_error("malformed keyring: " + v.error()));
  KeyringFile f;
  f.format_version = static_cast<uint32_t>((*v)[0].number);
  f.encrypted = (*v)[1].boolean;
  f.db_uuid = std::move((*v)[2].text);
  f.kek_source_id = std::move((*v)[3].text);
  f.key_epoch = static_cast<uint32_t>((*v)[4].number);
  f.salt = std::move((*v)[5].text);
  f.wrapped_dek = std::move((*v)[6].text);
  f.canary = std::move((*v)[7].text);
  f.mac = std::move((*v)[8].text);
  return f;
}

// Serves the salt as well as the uuid, as both are 16 bytes. A text of 30 digits decodes to 15
// bytes and is refused with "15 != 16".
BrivakResult<DbUuid> decode_fixed(std::string_view hex, std::string_view name) {
  Bytes bytes;
  if (!from_hex(hex, &bytes)) return make_err(keyring_error(fmt::format("malformed keyring {}", name)));
  DbUuid out{};
  if (bytes.size() != out.size()) {
    return make_err(keyring_error(
        fmt::format("keyring {} wrong length: {} != {}", name, bytes.size(), out.size())));
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The salt is decoded first because the MAC subkey is derived from it, so a malformed salt gets
// its own error and not the authentication failure.
BrivakStatus verify_mac(const KeyringFile& file, const SecretKey& kek) {
  auto salt = decode_fixed(file.salt, "salt");
  if (salt.is_err()) return make_err(std::move(salt).error());
  SecretKey mac_key = derive_subkey(kek, *salt, kMacLabel);
  Bytes stored;
  if (!from_hex(file.mac, &stored)) return make_err(keyring_error("malformed keyring mac"));
  const std::array<uint8_t, 32> expected = hmac_sha256(mac_key.bytes(), mac_input(file));
  // A plain comparison could stop at the first difference and show by its timing how many bytes
  // match. A stored MAC of the wrong length also ends here.
  if (!constant_time_equal(stored, expected)) {
    return make_err(keyring_error(
        "keyring authentication failed: wrong encryption key or tampered keyring; refusing to "
        "open"));
  }
  return ok_status<BrivakError>();
}

// Expects a record that has passed verify_mac. The associated data is rebuilt from the stored
// uuid, epoch and source label, not from what the caller is configured with.
BrivakResult<EncryptionState> open_encrypted(const KeyringFile& file, const SecretKey& kek) {
  auto salt = decode_fixed(file.salt, "salt");
  if (salt.is_err()) return make_err(std::move(salt).error());
  auto db_uuid = decode_fixed(file.db_uuid, "db_uuid");
  if (db_uuid.is_err()) return make_err(std::move(db_uuid).error());
  const uint32_t epoch = file.key_epoch;

  SecretKey dek;
  {
    SecretKey wrap_key = derive_subkey(kek, *salt, kWrapLabel);
    Bytes wrapped;
    if (!from_hex(file.wrapped_dek, &wrapped)) {
      return make_err(keyring_error("malformed wrapped_dek"));
    }
    auto wrap_engine = EncryptionEngine::create(wrap_key);
    if (wrap_engine.is_err()) return make_err(wrap_engine.error().to_brivak());
    auto plain = (*wrap_engine)->decrypt_with_aad(wrapped,
                                                  wrap_aad(*db_uuid, epoch, file.kek_source_id));
    if (plain.is_err()) {
      return make_err(keyring_error("failed to unwrap data key: wrong encryption key; refusing to open"));
    }
    const bool ok = SecretKey::from_bytes(*plain, &dek);
    // Wiped before ok is tested, so the plain DEK is cleared on the failure path too.
    secure_wipe(*plain);
    if (!ok) return make_err(keyring_error("unwrapped DEK is not 32 bytes"));
  }
  auto data_engine = EncryptionEngine::create(dek);
  if (data_engine.is_err()) return make_err(data_engine.error().to_brivak());
  Bytes canary;
  if (!from_hex(file.canary, &canary)) return make_err(keyring_error("malformed canary"));
  auto token = (*data_engine)->decrypt_with_aad(canary, canary_aad(*db_uuid, epoch));
  if (token.is_err()) {
    return make_err(keyring_error("canary decryption failed: wrong encryption key; refusing to open"));
  }
  if (!constant_time_equal(*token, as_bytes(kCanaryToken))) {
    return make_err(keyring_error("canary token mismatch; refusing to open"));
  }
  EncryptionState state;
  state.data_engine = std::move(*data_engine);
  state.db_uuid = *db_uuid;
  state.key_epoch = epoch;
  return state;
}

// With a keyring present the file decides and is_new_store is ignored. Without one, no key means a
// plain store, and a key is accepted only for a new store.
BrivakResult<EncryptionState> load_or_init(const std::string& dir, const SecretKey* kek,
                                           std::string_view kek_source_id, bool is_new_store,
                                           FileSystem& fs) {
  const std::string path = join_path(dir, kKeyringFile);
  if (path_exists(fs, path)) {
    auto file = read_checked_version(path, fs);
    if (file.is_err()) return make_err(std::move(file).error());
    if (kek == nullptr) {
      return make_err(keyring_error(
          "database has a keyring (encryption configured) but no encryption key was provided "
          "(set the KEK, e.g. BRIVAK_ENCRYPTION_KEY); refusing to open"));
    }
    // The MAC is checked before the encrypted flag is believed; otherwise editing that flag to
    // false would open an encrypted store as plain.
    BRIVAK_TRY(verify_mac(*file, *kek));
    if (!file->encrypted) return EncryptionState{};
    return open_encrypted(*file, *kek);
  }
  if (kek == nullptr) return EncryptionState{};
  if (!is_new_store) {
    return make_err(keyring_error(
        "an encryption key was provided for a database that has no keyring (existing plaintext "
        "data must be migrated explicitly, not encrypted in place); refusing to open"));
  }
  return create_keyring(dir, *kek, kek_source_id, fs);
}

}  // namespace brivak::storage
