#pragma once
// Keyring: decides at open whether a store is encrypted and yields the engine that seals
// its write-ahead log.
//
// The data is sealed under a random 32-byte data-encryption key (DEK). `keyring.json` in
// the data directory keeps the DEK wrapped under a subkey of the operator's
// key-encryption key (KEK), a canary that proves the right KEK was given, and a MAC over
// the whole record that detects tampering. The file is written once, when an encrypted
// store is created, and never rewritten.
//
// keyring.json: one JSON object, two-space indentation, members in this order, no newline
// after the closing brace, file mode 0600:
//   "format_version"  number  1
//   "encrypted"       bool    true
//   "db_uuid"         string  16 random bytes, hex (32 digits)
//   "kek_source_id"   string  where the KEK came from, e.g. "env:BRIVAK_ENCRYPTION_KEY"
//   "key_epoch"       number  u32, 0
//   "salt"            string  16 random bytes, hex (32 digits)
//   "wrapped_dek"     string  the DEK sealed under the wrap subkey: 61-byte blob, hex
//   "canary"          string  kCanaryToken sealed under the DEK: 53-byte blob, hex
//   "mac"             string  HMAC-SHA256 of mac_input under the MAC subkey, hex (64)
// Hex is written in lower case and read in either case. Reading is strict (see
// json_record.h); the nine values may also stand in a JSON array in this order.
//
// Subkeys: wrap subkey = HKDF-SHA256(KEK, salt, kWrapLabel); MAC subkey =
// HKDF-SHA256(KEK, salt, kMacLabel). Associated data: of the wrapped DEK, db_uuid (16 raw
// bytes) + key_epoch (u32 LE) + kek_source_id bytes; of the canary, db_uuid + key_epoch.
//
// Key bytes (KEK, DEK, subkeys) are wiped when dropped and never appear in an error text.
// Thread safety: the functions share no state; load_or_init runs under the directory
// lock, and stays correct without it (a keyring published first wins).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/brivak_error.h"
#include "storage/src/crypto.h"
#include "storage/src/encryption_engine.h"
#include "storage/src/file_system.h"

namespace brivak::storage {

inline constexpr char kKeyringFile[] = "keyring.json";
inline constexpr uint32_t kKeyringFormatVersion = 1;

// Fixed values of the format: changing any of them makes every existing encrypted store
// unreadable.
inline constexpr std::string_view kWrapLabel = "brivak-keyring-wrap-v1";
inline constexpr std::string_view kMacLabel = "brivak-keyring-mac-v1";
inline constexpr std::string_view kCanaryToken = "brivak-keyring-canary-v1";
static_assert(kWrapLabel.size() == 22 && kMacLabel.size() == 21 && kCanaryToken.size() == 24);

using DbUuid = std::array<uint8_t, 16>;

// The in-memory form of keyring.json; the hex members are kept as text, as the MAC covers
// them.
struct KeyringFile {
  uint32_t format_version = 0;
  bool encrypted = false;
  std::string db_uuid;
  std::string kek_source_id;
  uint32_t key_epoch = 0;
  std::string salt;
  std::string wrapped_dek;
  std::string canary;
  std::string mac;
};

// The outcome of load_or_init: with an engine the store is encrypted; without one the
// uuid and epoch mean nothing (zeros).
struct EncryptionState {
  std::shared_ptr<const EncryptionEngine> data_engine;
  DbUuid db_uuid{};
  uint32_t key_epoch = 0;

  bool encrypted() const { return data_engine != nullptr; }
  // The data engine, or a disabled engine that passes data through.
  std::shared_ptr<const EncryptionEngine> engine() const;
};

// Opens or creates the keyring of `dir`. `kek` is null when no key is configured;
// `kek_source_id` is stored only when a keyring is created; `is_new_store` says that
// wal.log does not exist yet. Every failure is BrivakError Encryption, except file-system
// failures while creating the keyring (IO).
BrivakResult<EncryptionState> load_or_init(const std::string& dir, const SecretKey* kek,
                                           std::string_view kek_source_id, bool is_new_store,
                                           FileSystem& fs = FileSystem::posix());

// Reads and parses a keyring file. Errors: IO; Encryption "malformed keyring: <parser>".
BrivakResult<KeyringFile> read_keyring(const std::string& path,
                                       FileSystem& fs = FileSystem::posix());
// Checks the MAC under `kek`; Encryption "keyring authentication failed: ..." otherwise.
BrivakStatus verify_mac(const KeyringFile& file, const SecretKey& kek);
// Unwraps the DEK and checks the canary.
BrivakResult<EncryptionState> open_encrypted(const KeyringFile& file, const SecretKey& kek);
// Decodes a 16-byte hex member; `name` names it in the error text.
BrivakResult<DbUuid> decode_fixed(std::string_view hex, std::string_view name);

Bytes wrap_aad(const DbUuid& db_uuid, uint32_t key_epoch, std::string_view kek_source_id);
Bytes canary_aad(const DbUuid& db_uuid, uint32_t key_epoch);
Bytes mac_input(const KeyringFile& file);
// The file text in the layout above; Encryption "serialize keyring: ..." on failure.
BrivakResult<std::string> serialize_keyring(const KeyringFile& file);

}  // namespace brivak::storage
