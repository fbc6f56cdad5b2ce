#include "storage/src/txn_wal.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/encoding.h"
#include "storage/src/fault_injecting_file_system.h"
#include "storage/src/internal/log_capture.h"
#include "storage/src/internal/temp_dir.h"

namespace brivak::storage {
namespace {

using Op = FaultInjectingFileSystem::Op;
using Type = TxnWalEntryType;

const uint64_t kPid = static_cast<uint32_t>(::getpid());

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(const Bytes& bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void append_raw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// Writes `bytes` over the file at `offset` (inside space a log reserved, as a write there
// would), leaving the rest of the file as it is.
void write_at(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::shared_ptr<const EncryptionEngine> engine_of(uint8_t fill) {
  SecretKey k;
  for (uint8_t& x : k.mutable_bytes()) x = fill;
  auto e = EncryptionEngine::create(k);
  EXPECT_TRUE(e.is_ok());
  return *e;
}

// The log's own lines.
class LogCapture : public brivak::storage::LogCapture {
 public:
  LogCapture() : brivak::storage::LogCapture(kWalLogTarget) {}
};

const DbUuid kUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Opened {
  std::unique_ptr<TxnWal> wal;
  std::vector<TxnWalEntry> entries;
};

// Opens and recovers the log, then reads every record back as replay does.
BrivakResult<Opened> open_and_read(const std::string& path,
                                   std::shared_ptr<const EncryptionEngine> engine = nullptr,
                                   FileSystem& fs = FileSystem::posix()) {
  auto wal = TxnWal::open(path, engine, engine ? kUuid : DbUuid{}, engine ? 3 : 0, fs);
  if (wal.is_err()) return make_err(std::move(wal).error());
  BRIVAK_TRY((*wal)->recover_state());
  Opened out;
  auto reader = WalReader::open(path);
  if (reader.is_err()) return make_err(std::move(reader).error());
  uint64_t index = 0;
  // Up to the end of the records, as replay reads: space reserved after them is no record.
  while (reader->offset() < (*wal)->length()) {
    auto e = (*wal)->read_record(*reader, index);
    if (e.is_err()) {
      if (!e.error().is_unexpected_eof()) return make_err(std::move(e).error());
      break;
    }
    out.entries.push_back(std::move(*e));
  }
  EXPECT_EQ(index, out.entries.size());
  out.wal = std::move(*wal);
  return out;
}

// Writes `n` records (Begin, Writes, Commit of one transaction) and syncs.
void write_log(const std::string& path, int n, std::shared_ptr<const EncryptionEngine> engine = nullptr) {
  auto opened = open_and_read(path, engine);
  ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
  TxnWal& wal = *opened->wal;
  for (int i = 0; i < n; ++i) {
    auto type = i == 0 ? Type::kBegin : i == n - 1 ? Type::kCommit : Type::kWrite;
    Bytes key = type == Type::kWrite ? b("key" + std::to_string(i)) : Bytes{};
    Bytes value = type == Type::kWrite ? b("value-" + std::to_string(i)) : Bytes{};
    ASSERT_TRUE(wal.append(TxnWalEntry::make(type, (kPid << 32) + 1, 1000 + i, key, value)).is_ok());
  }
  ASSERT_TRUE(wal.sync().is_ok());
  // The file keeps just its records, without the space the log reserved after them, so
  // bytes a test appends land right after the last record.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(wal.length())), 0);
}

// Replay reads records in place: the views agree with the copying reader, plain and
// encrypted, for bodies larger than the read buffer too; and a record appended after the
// open's check, which the open never read, is still checksummed.
TEST(TxnWal, RecordViewsAgreeWithCopiedRecordsAndCheckWhatTheOpenDidNotRead) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TempDir dir;
    const std::string path = dir.path() + "/wal.log";
    const auto engine = encrypted ? engine_of(4) : nullptr;
    {
      auto opened = open_and_read(path, engine);
      ASSERT_TRUE(opened.is_ok());
      TxnWal& wal = *opened->wal;
      const std::string big(20'000, 'v');
      const std::pair<std::string, std::string> writes[] = {{"a", "1"}, {std::string(9'000, 'k'), big},
                                                            {"gone", ""}, {"b", "2"}};
      ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kBegin, 5, 1)).is_ok());
      for (const auto& [k, v] : writes) {
        ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kWrite, 5, 2, b(k), b(v))).is_ok());
      }
      ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kCommit, 5, 3)).is_ok());
      ASSERT_TRUE(wal.sync().is_ok());
    }
    auto opened = open_and_read(path, engine);
    ASSERT_TRUE(opened.is_ok());
    ASSERT_EQ(opened->entries.size(), 6u);
    if (!encrypted) {
      // A record with a wrong checksum after the part the open checked.
      Bytes bad = TxnWalEntry::make(Type::kWrite, 9, 1, b("k"), b("v")).to_bytes();
      bad.back() ^= 0xff;
      write_at(path, opened->wal->length(), std::string(bad.begin(), bad.end()));
    }
    auto reader = WalReader::open(path);
    ASSERT_TRUE(reader.is_ok());
    TxnWalScratch scratch;
    uint64_t index = 0;
    for (const TxnWalEntry& want : opened->entries) {
      auto got = opened->wal->read_record_view(*reader, index, scratch);
      ASSERT_TRUE(got.is_ok()) << got.error().to_string();
      EXPECT_EQ(got->entry_type, want.entry_type);
      EXPECT_EQ(got->txn_id, want.txn_id);
      EXPECT_EQ(got->timestamp_us, want.timestamp_us);
      EXPECT_EQ(Bytes(got->key.begin(), got->key.end()), want.key);
      EXPECT_EQ(Bytes(got->value.begin(), got->value.end()), want.value);
    }
    EXPECT_EQ(index, 6u);
    if (encrypted) continue;
    auto late = opened->wal->read_record_view(*reader, index, scratch);
    ASSERT_TRUE(late.is_err());
    EXPECT_NE(late.error().to_string().find("WAL checksum mismatch for txn_id 9"), std::string::npos);
  }
}

TEST(TxnWalEntry, EncodesTheDocumentedBytes) {
  const TxnWalEntry write = TxnWalEntry::make(Type::kWrite, 1, 2, b("k"), b("v"));
  EXPECT_EQ(hex(write.to_bytes()),
            "1f000000"
            "01"
            "0100000000000000"
            "0200000000000000"
            "01000000"
            "01000000"
            "6b76"
            "185ace8d");
  EXPECT_EQ(write.checksum(), 0x8dce5a18u);
  const Bytes whole = write.to_bytes();
  EXPECT_EQ(write.body_bytes(), Bytes(whole.begin() + 4, whole.end()));

  const TxnWalEntry begin = TxnWalEntry::make(Type::kBegin, 1, 2);
  const Bytes record = begin.to_bytes();
  ASSERT_EQ(record.size(), 33u);
  EXPECT_EQ(record[0], 29);
  auto parsed = TxnWalEntry::parse_body(begin.body_bytes());
  ASSERT_TRUE(parsed.is_ok());
  EXPECT_EQ(*parsed, begin);

  // A delete is a Write record with an empty value.
  TxnWalBuffer buf(7);
  ASSERT_TRUE(buf.append(b("gone"), {}).is_ok());
  auto del = TxnWalEntry::parse_body(std::span<const uint8_t>(buf.buf()).subspan(4));
  ASSERT_TRUE(del.is_ok());
  EXPECT_EQ(del->entry_type, 1);
  EXPECT_EQ(del->txn_id, 7u);
  EXPECT_TRUE(del->value.empty());
  EXPECT_EQ(buf.record_count(), 1u);
}

TEST(TxnWalEntry, ParseBodyRefusals) {
  const Bytes good = TxnWalEntry::make(Type::kWrite, 9, 2, b("key"), b("value")).body_bytes();
  auto with = [&](size_t at, uint8_t v) {
    Bytes x = good;
    x[at] = v;
    return x;
  };
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "IO error: failed to fill whole buffer"},
      {"type 0", with(0, 0), "Corruption detected: Invalid record type: 0"},
      {"type 4", with(0, 4), "Corruption detected: Invalid record type: 4"},
      {"short header", Bytes(good.begin(), good.begin() + 20), "IO error: failed to fill whole buffer"},
      {"key past the end", with(17, 200), "IO error: failed to fill whole buffer"},
      {"no checksum", Bytes(good.begin(), good.end() - 4), "IO error: failed to fill whole buffer"},
      {"flipped value bit", with(25 + 3, good[25 + 3] ^ 0x10),
       "Corruption detected: WAL checksum mismatch for txn_id 9: expected "},
      {"extra bytes", [&] { Bytes x = good; x.push_back(0); return x; }(),
       "Corruption detected: WAL record length mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TxnWalEntry::parse_body(c.body);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error) << r.error().to_string();
  }
  // Types that are accepted and ignored parse like the written ones.
  for (uint8_t t : {2, 3, 19, 20, 21, 32, 33, 48, 64, 80, 81, 96, 97}) {
    TxnWalEntry e = TxnWalEntry::make(Type::kBegin, 1, 1);
    e.entry_type = t;
    EXPECT_TRUE(TxnWalEntry::parse_body(e.body_bytes()).is_ok()) << int{t};
  }
}

TEST(TxnWal, ReadRecordLengthRefusals) {
  TempDir dir;
  const std::string path = dir.file(kWalFile);
  auto wal = TxnWal::open(path, nullptr, {}, 0);
  ASSERT_TRUE(wal.is_ok());
  struct Case {
    uint32_t length;
    std::string error;
  };
  const Case cases[] = {
      {28, "Corruption detected: WAL entry too short"},
      {536870913, "Corruption detected: WAL entry length 536870913 exceeds maximum 536870912"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(c.length >> (8 * i));
    spit(path, bytes + std::string(40, 'x'));
    auto reader = WalReader::open(path);
    ASSERT_TRUE(reader.is_ok());
    uint64_t index = 0;
    auto r = (*wal)->read_record(*reader, index);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(index, 0u);
  }
}

TEST(TxnWal, RecoverStateRestoresCounters) {
  struct Case {
    const char* name;
    std::vector<uint64_t> txn_ids;
    uint64_t next_txn_id;
  };
  const Case cases[] = {
      {"empty log", {}, (kPid << 32) + 1},
      {"other process ids only", {(uint64_t{kPid + 1} << 32) + 50, 77}, (kPid << 32) + 1},
      {"own ids", {(kPid << 32) + 3, (kPid << 32) + 5, (kPid << 32) + 4}, (kPid << 32) + 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(kWalFile);
    std::string bytes;
    for (uint64_t id : c.txn_ids) {
      Bytes r = TxnWalEntry::make(Type::kBegin, id, 1).to_bytes();
      bytes.append(r.begin(), r.end());
    }
    spit(path, bytes);
    auto opened = open_and_read(path);
    ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
    TxnWal& wal = *opened->wal;
    EXPECT_EQ(wal.next_txn_id(), c.next_txn_id);
    EXPECT_EQ(wal.record_count(), c.txn_ids.size());
    EXPECT_EQ(wal.take_txn_id(), c.next_txn_id);
    EXPECT_EQ(wal.next_txn_id(), c.next_txn_id + 1);
    // Sequence numbers continue from the records found at open.
    for (uint64_t i = 0; i < 3; ++i) {
      auto seq = wal.append(TxnWalEntry::make(Type::kAbort, 1, 1));
      ASSERT_TRUE(seq.is_ok());
      EXPECT_EQ(*seq, c.txn_ids.size() + i);
    }
  }
}

// Damaged plain logs: the log is read up to the first record that cannot be read; what
// follows is copied to wal.log.cut-<offset> beside it, cut from the log, and reported in
// one WARN line. Nothing is destroyed.
TEST(TxnWal, DamagedPlainLogsAreCutAfterTheirBytesAreKept) {
  TempDir base;
  const std::string pristine_path = base.file("pristine.log");
  write_log(pristine_path, 4);  // records of 33, 44, 44, 33 bytes
  const std::string pristine = slurp(pristine_path);
  ASSERT_EQ(pristine.size(), 33u + 44 + 44 + 33);
  const size_t second = 33, third = 33 + 44, fourth = 33 + 44 + 44, end = pristine.size();

  auto flip = [&](size_t at, uint8_t mask) {
    std::string s = pristine;
    s[at] = static_cast<char>(s[at] ^ mask);
    return s;
  };
  auto set_byte = [&](size_t at, uint8_t v) {
    std::string s = pristine;
    s[at] = static_cast<char>(v);
    return s;
  };
  const std::string torn_length = "the last record's length field is cut short (torn write)";
  const std::string torn_record = "the last record runs past the end of the file (torn write)";
  const std::string corrupt = "Corruption detected: ";
  struct Case {
    const char* name;
    std::string file;
    size_t records;     // readable records after the open
    size_t cut_at;      // where the log is cut (its size: nothing cut)
    std::string cause;  // the start of the cause in the WARN line
  };
  const Case cases[] = {
      {"intact", pristine, 4, end, ""},
      {"one byte of a length field", pristine + std::string(1, '\x21'), 4, end, torn_length},
      {"three bytes of a length field", pristine + std::string("\x21\0\0", 3), 4, end, torn_length},
      {"length runs past the end", pristine + std::string("\x21\0\0\0\x10\x01", 6), 4, end, torn_record},
      {"last record cut short", pristine.substr(0, end - 5), 3, fourth, torn_record},
      // Space the log reserved ahead of its writes (or a file system extended and never
      // filled): the log's end, with nothing cut.
      {"zero-filled tail", pristine + std::string(4096, '\0'), 4, end + 4096, ""},
      // Zeros after the last written byte may be reserved space: a record torn inside it is
      // judged as if the file ended at its last nonzero byte, and its zeros are not kept.
      {"zero-filled tail after a cut record", pristine.substr(0, fourth + 4) + std::string(29, '\0'), 3,
       fourth, torn_length},
      {"record torn inside reserved space", pristine + pristine.substr(second, 20) + std::string(4096, '\0'),
       4, end, torn_record},
      // Bit 31 of a length: far past the end of the file, but above the maximum first.
      {"length above the maximum", flip(second + 3, 0x80), 1, second,
       corrupt + "WAL entry length 2147483688 exceeds maximum 536870912"},
      {"last record fails its checksum", flip(end - 2, 0x01), 3, fourth,
       corrupt + "WAL checksum mismatch for txn_id"},
      {"middle record fails its checksum", flip(third + 30, 0x04), 2, third,
       corrupt + "WAL checksum mismatch for txn_id"},
      {"middle record of an unknown type", set_byte(second + 4, 4), 1, second,
       corrupt + "Invalid record type: 4"},
      {"middle length field too short", set_byte(second, 28), 1, second, corrupt + "WAL entry too short"},
      {"middle inner lengths disagree", set_byte(second + 4 + 17, 0x40), 1, second,
       corrupt + "WAL record length mismatch"},
      {"zero bytes followed by records", std::string(33, '\0') + pristine, 0, 0,
       corrupt + "WAL entry too short"},
      {"last record of an unknown type", set_byte(fourth + 4, 0), 3, fourth, corrupt + "Invalid record type: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(kWalFile);
    spit(path, c.file);
    LogCapture log;
    auto opened = open_and_read(path);
    ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
    EXPECT_EQ(opened->entries.size(), c.records);
    EXPECT_EQ(opened->wal->record_count(), c.records);
    EXPECT_EQ(slurp(path), c.file.substr(0, c.cut_at));
    const std::string side = fmt::format("{}.cut-{}", path, c.cut_at);
    if (c.cause.empty()) {
      EXPECT_FALSE(path_exists(FileSystem::posix(), side));
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
      continue;
    }
    // The cut bytes up to the last nonzero one are kept.
    const size_t written = std::max(c.file.find_last_not_of('\0') + 1, c.cut_at) - c.cut_at;
    EXPECT_EQ(slurp(side), c.file.substr(c.cut_at, written));
    const std::string want = fmt::format(
        "[warning] Write-ahead log {} is unreadable from byte offset {}: {}", path, c.cut_at, c.cause);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].substr(0, want.size()), want);
    EXPECT_TRUE(log.lines()[0].ends_with(fmt::format(
        "; the {} bytes from there on were copied to {} and cut from the log", written, side)))
        << log.lines()[0];
  }
}

TEST(TxnWal, ASecondCutAtTheSameOffsetKeepsTheFirstSideFile) {
  TempDir dir;
  const std::string path = dir.file(kWalFile);
  write_log(path, 2);
  const std::string whole = slurp(path);
  spit(path + ".cut-" + std::to_string(whole.size()), "earlier");
  append_raw(path, "\x21\x01");
  auto opened = open_and_read(path);
  ASSERT_TRUE(opened.is_ok());
  EXPECT_EQ(slurp(path), whole);
  EXPECT_EQ(slurp(path + ".cut-" + std::to_string(whole.size())), "earlier");
  EXPECT_EQ(slurp(path + ".cut-" + std::to_string(whole.size()) + ".1"), "\x21\x01");
}

TEST(TxnWal, DamagedEncryptedLogs) {
  auto engine = engine_of(0x44);
  TempDir base;
  const std::string pristine_path = base.file("pristine.log");
  write_log(pristine_path, 3, engine);  // Begin, Write, Commit frames
  const std::string pristine = slurp(pristine_path);
  const size_t begin_frame = 62;
  const size_t write_frame = 62 + 4 + 7;  // key "key1", value "value-1"
  ASSERT_EQ(pristine.size(), begin_frame + write_frame + 62);
  const size_t last = begin_frame + write_frame;

  auto flip = [&](size_t at) {
    std::string s = pristine;
    s[at] = static_cast<char>(s[at] ^ 0x08);
    return s;
  };
  const std::string refused = "Encryption error: Decryption failed (wrong key or tampered data)";
  struct Case {
    const char* name;
    std::string file;
    std::shared_ptr<const EncryptionEngine> engine;
    size_t records;
    std::string error;
    // Bytes the open keeps (default: the readable frames).
    std::optional<size_t> kept = std::nullopt;
    // The cause the WARN line names, when the open cuts the log.
    const char* cause = nullptr;
  };
  const char* torn_frame = "the last record runs past the end of the file (torn write)";
  const std::string reserved(4096, '\0');  // space the log reserved ahead of its frames
  // Two equal-sized frames swapped: each opens only at its own position.
  std::string swapped = pristine.substr(last, 62) + pristine.substr(begin_frame, write_frame) +
                        pristine.substr(0, begin_frame);
  std::string version2 = pristine;
  version2[begin_frame + 4] = 2;
  const Case cases[] = {
      {"intact", pristine, engine, 3, ""},
      {"frame cut short", pristine.substr(0, pristine.size() - 10), engine, 2, "", std::nullopt, torn_frame},
      {"length past the end", pristine + std::string("\x40\0\0\0\x01", 5), engine, 3, ""},
      {"last frame fails authentication", flip(pristine.size() - 3), engine, 2, ""},
      {"zero tail", pristine + reserved, engine, 3, "", pristine.size() + reserved.size()},
      // Judged as if the file ended at its last nonzero byte.
      {"frame cut short inside reserved space",
       pristine.substr(0, pristine.size() - 10) + std::string(10, '\0') + reserved, engine, 2, "",
       std::nullopt, torn_frame},
      {"bit flipped in a middle frame before reserved space", flip(begin_frame + 30) + reserved, engine, 0,
       refused},
      {"first and last frames swapped", swapped, engine, 0, refused},
      {"frame length above the maximum", pristine.substr(0, begin_frame) + std::string("\x01\0\0\x80", 4) +
       pristine.substr(begin_frame + 4), engine, 0,
       "Data corruption detected: encrypted WAL frame length 2147483649 exceeds maximum 536870912"},
      {"bit flipped in a middle frame", flip(begin_frame + 30), engine, 0, refused},
      {"middle frame of version 2", version2, engine, 0,
       "Encryption error: Unsupported encryption version: 2"},
      {"another key", pristine, engine_of(0x45), 0, refused},
      {"only frame under another key", pristine.substr(0, begin_frame), engine_of(0x45), 0, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(kWalFile);
    spit(path, c.file);
    LogCapture log;
    auto opened = open_and_read(path, c.engine);
    if (!c.error.empty()) {
      ASSERT_TRUE(opened.is_err());
      EXPECT_EQ(opened.error().to_string().substr(0, c.error.size()), c.error);
      EXPECT_EQ(slurp(path), c.file) << "a refused open changed the file";
      continue;
    }
    ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
    EXPECT_EQ(opened->entries.size(), c.records);
    EXPECT_EQ(opened->wal->frame_index(), c.records);
    const size_t kept = c.kept ? *c.kept : c.records == 3 ? pristine.size() : last;
    EXPECT_EQ(slurp(path), c.file.substr(0, kept));
    if (c.file.size() > kept) {
      // Kept up to the last nonzero byte: the zeros of reserved space are not copied.
      const size_t written = std::max(c.file.find_last_not_of('\0') + 1, kept) - kept;
      EXPECT_EQ(slurp(path + ".cut-" + std::to_string(kept)), c.file.substr(kept, written));
    }
    if (c.cause != nullptr) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_NE(log.lines()[0].find(c.cause), std::string::npos) << log.lines()[0];
    }
  }
}

TEST(TxnWal, RecordsAppendedAfterATornTailAreReadBack) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto engine = encrypted ? engine_of(0x51) : nullptr;
    TempDir dir;
    const std::string path = dir.file(kWalFile);
    write_log(path, 3, engine);
    // 20 bytes of a valid record, as a crash in the middle of a write leaves them.
    Bytes next = TxnWalEntry::make(Type::kBegin, 5, 5).to_bytes();
    if (encrypted) {
      auto wal = TxnWal::open(dir.file("scratch"), engine, kUuid, 3);
      ASSERT_TRUE(wal.is_ok());
      auto frame = (*wal)->encrypt_frame(TxnWalEntry::make(Type::kBegin, 5, 5).body_bytes(), 3);
      ASSERT_TRUE(frame.is_ok());
      next = *frame;
    }
    append_raw(path, std::string(next.begin(), next.begin() + 20));
    {
      auto opened = open_and_read(path, engine);
      ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
      EXPECT_EQ(opened->entries.size(), 3u);
      auto seq = opened->wal->append(TxnWalEntry::make(Type::kAbort, 6, 6));
      ASSERT_TRUE(seq.is_ok());
      EXPECT_EQ(*seq, 3u);
      ASSERT_TRUE(opened->wal->sync().is_ok());
    }
    auto again = open_and_read(path, engine);
    ASSERT_TRUE(again.is_ok()) << again.error().to_string();
    ASSERT_EQ(again->entries.size(), 4u);
    EXPECT_EQ(again->entries[3], TxnWalEntry::make(Type::kAbort, 6, 6));
  }
}

// After a failed write or fsync nothing more is accepted until the log is reopened: a
// retried fsync could report pages durable that the kernel already dropped.
TEST(TxnWal, WriteAndSyncFailuresAreSticky) {
  struct Case {
    const char* name;
    FaultInjectingFileSystem::Fault fault;
    std::string error;
    // The file is cut back to its length at the last successful sync (here: the open), so
    // nothing of a failed write or sync comes back.
    size_t records_after_reopen;
  };
  const Case cases[] = {
      {"write", {Op::kWrite, ENOSPC, kWalFile, 0, 1}, "IO error: No space left on device (os error 28)", 2},
      {"torn write", {Op::kWrite, EIO, kWalFile, 0, 1, 10}, "IO error: Input/output error (os error 5)", 2},
      {"fsync", {Op::kFsync, EIO, kWalFile, 0, 1}, "IO error: Input/output error (os error 5)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(kWalFile);
    write_log(path, 2);
    FaultInjectingFileSystem fs;
    {
      auto opened = open_and_read(path, nullptr, fs);
      ASSERT_TRUE(opened.is_ok());
      TxnWal& wal = *opened->wal;
      ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kBegin, 2, 2)).is_ok());
      LogCapture log;
      fs.add_fault(c.fault);
      EXPECT_FALSE(wal.failure().has_value());
      auto failed = wal.sync();
      ASSERT_TRUE(failed.is_err());
      EXPECT_EQ(failed.error().to_string(), c.error);
      EXPECT_EQ(fs.injected(), 1);
      // The fault fired once; the log stays failed anyway.
      TxnWalBuffer buf(3);
      ASSERT_TRUE(buf.append(b("k"), b("v")).is_ok());
      auto append = wal.append(TxnWalEntry::make(Type::kBegin, 3, 3));
      auto commit = wal.append_no_flush(TxnWalEntry::make(Type::kCommit, 3, 3));
      auto buffer = wal.append_buffer(buf);
      auto resync = wal.sync();
      for (const BrivakError* e : {append.is_err() ? &append.error() : nullptr,
                                   commit.is_err() ? &commit.error() : nullptr,
                                   buffer.is_err() ? &buffer.error() : nullptr,
                                   resync.is_err() ? &resync.error() : nullptr}) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->to_string(), c.error);
      }
      ASSERT_TRUE(wal.failure().has_value());
      EXPECT_EQ(wal.failure()->to_string(), c.error);
      // One ERROR line, at the first failure only.
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{fmt::format(
                    "[error] Write-ahead log {} failed: {}; every later write is refused until "
                    "the store is reopened",
                    path, c.error)});
    }
    // Reopening starts afresh; whatever the failure left behind is read or cut as a tail.
    auto reopened = open_and_read(path);
    ASSERT_TRUE(reopened.is_ok()) << reopened.error().to_string();
    EXPECT_EQ(reopened->entries.size(), c.records_after_reopen);
    EXPECT_TRUE(reopened->wal->append(TxnWalEntry::make(Type::kBegin, 4, 4)).is_ok());
    EXPECT_TRUE(reopened->wal->sync().is_ok());
  }
}

// A log whose file lost its directory entry (its data directory was removed under the
// store) fails at the next sync instead of reporting durable what no one can find again.
TEST(TxnWal, AnUnlinkedLogFailsItsNextSync) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "sync_shared" : "sync");
    TempDir dir;
    const std::string path = dir.file(kWalFile);
    auto opened = open_and_read(path);
    ASSERT_TRUE(opened.is_ok());
    TxnWal& wal = *opened->wal;
    ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kBegin, 1, 1)).is_ok());
    ASSERT_TRUE((shared ? wal.sync_shared() : wal.sync()).is_ok());
    EXPECT_TRUE(wal.check_linked().is_ok());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    LogCapture log;
    ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kCommit, 1, 1)).is_ok());
    auto synced = shared ? wal.sync_shared() : wal.sync();
    ASSERT_TRUE(synced.is_err());
    const std::string text = fmt::format(
        "IO error: {} was removed from the data directory; nothing written to it can be found again",
        path);
    EXPECT_EQ(synced.error().to_string(), text);
    EXPECT_EQ(wal.check_linked().error().to_string(), text);
    EXPECT_EQ(wal.append(TxnWalEntry::make(Type::kBegin, 2, 2)).error().to_string(), text);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// The log counts as removed only when its last name is gone: a name left by a hard link
// still finds its records.
TEST(TxnWal, ALogWithANameLeftStaysLinked) {
  TempDir dir;
  const std::string path = dir.file(kWalFile);
  const std::string other = dir.file("wal.log.link");
  auto opened = open_and_read(path);
  ASSERT_TRUE(opened.is_ok());
  TxnWal& wal = *opened->wal;
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kBegin, 1, 1)).is_ok());
  EXPECT_TRUE(wal.sync().is_ok());
  ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kCommit, 1, 1)).is_ok());
  EXPECT_TRUE(wal.sync_shared().is_ok());
  ASSERT_EQ(::unlink(other.c_str()), 0);
  LogCapture log;
  ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kAbort, 2, 2)).is_ok());
  EXPECT_TRUE(wal.sync_shared().is_err());
}

// A sync whose link check cannot be made reports nothing durable: the log fails as on a
// failed fsync.
TEST(TxnWal, AFailedLinkCheckFailsTheLog) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "sync_shared" : "sync");
    TempDir dir;
    FaultInjectingFileSystem fs;
    auto opened = open_and_read(dir.file(kWalFile), nullptr, fs);
    ASSERT_TRUE(opened.is_ok());
    TxnWal& wal = *opened->wal;
    fs.add_fault({Op::kFstat, EIO, kWalFile, 0, 1});
    ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kBegin, 1, 1)).is_ok());
    LogCapture log;
    auto synced = shared ? wal.sync_shared() : wal.sync();
    ASSERT_TRUE(synced.is_err());
    EXPECT_EQ(fs.injected(), 1);
    EXPECT_TRUE(wal.failure().has_value());
    EXPECT_TRUE(wal.append(TxnWalEntry::make(Type::kCommit, 1, 1)).is_err());
  }
}

TEST(TxnWal, DirectWriteOfALargeRecordFailsTheLog) {
  TempDir dir;
  FaultInjectingFileSystem fs;
  auto opened = open_and_read(dir.file(kWalFile), nullptr, fs);
  ASSERT_TRUE(opened.is_ok());
  fs.add_fault({Op::kWrite, EIO, kWalFile, 0, 1});
  // Larger than the write buffer: written at once, so the failure shows at append.
  auto r = opened->wal->append(
      TxnWalEntry::make(Type::kWrite, 1, 1, b("k"), Bytes(kWalWriteBufferSize + 1, 7)));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(opened->wal->record_count(), 0u);
  EXPECT_TRUE(opened->wal->append(TxnWalEntry::make(Type::kBegin, 1, 1)).is_err());
}

TEST(TxnWal, NewLogSyncsItsDirectory) {
  TempDir dir;
  FaultInjectingFileSystem fs;
  fs.add_fault({Op::kFsync, EIO, "", 0, 1});
  auto wal = TxnWal::open(dir.file(kWalFile), nullptr, {}, 0, fs);
  ASSERT_TRUE(wal.is_err());
  EXPECT_EQ(wal.error().to_string(), "IO error: Input/output error (os error 5)");
  // An existing log needs no directory sync.
  FaultInjectingFileSystem fs2;
  auto existing = TxnWal::open(dir.file(kWalFile), nullptr, {}, 0, fs2);
  ASSERT_TRUE(existing.is_ok());
  EXPECT_EQ(fs2.calls(Op::kFsync), 0);
}

TEST(TxnWal, RecordSizeLimits) {
  const uint64_t plain_max = kMaxRecordLength - kMinBodySize;  // key + value
  const uint64_t enc_max = plain_max - kBlobOverhead;
  struct Case {
    uint64_t key;
    uint64_t value;
    bool encrypted;
    bool ok;
  };
  const Case cases[] = {
      {0, plain_max, false, true},
      {0, plain_max + 1, false, false},
      {plain_max / 2, plain_max - plain_max / 2, false, true},
      {0, enc_max, true, true},
      {0, enc_max + 1, true, false},
      {uint64_t{UINT32_MAX} + 1, 0, false, false},
      {0, uint64_t{UINT32_MAX} + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << "+" << c.value << (c.encrypted ? " enc" : ""));
    auto r = check_record_size(c.key, c.value, c.encrypted);
    EXPECT_EQ(r.is_ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), BrivakError::Kind::kInvalidArgument);
    }
  }
}

TEST(TxnWal, EncryptedBufferWritesOneFramePerRecord) {
  auto engine = engine_of(0x61);
  TempDir dir;
  const std::string path = dir.file(kWalFile);
  auto opened = open_and_read(path, engine);
  ASSERT_TRUE(opened.is_ok());
  TxnWal& wal = *opened->wal;
  ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kBegin, 1, 1)).is_ok());
  TxnWalBuffer buf(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(buf.append(b("k" + std::to_string(i)), b("v")).is_ok());
  ASSERT_TRUE(wal.append_buffer(buf).is_ok());
  EXPECT_EQ(wal.record_count(), 4u);
  EXPECT_EQ(wal.frame_index(), 4u);
  ASSERT_TRUE(wal.append_no_flush(TxnWalEntry::make(Type::kCommit, 1, 1)).is_ok());
  ASSERT_TRUE(wal.sync().is_ok());
  EXPECT_EQ(wal.unsynced_bytes(), 0u);
  opened->wal.reset();

  auto again = open_and_read(path, engine);
  ASSERT_TRUE(again.is_ok()) << again.error().to_string();
  ASSERT_EQ(again->entries.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(again->entries[1 + i].key, b("k" + std::to_string(i)));
  EXPECT_EQ(again->entries[4].entry_type, static_cast<uint8_t>(Type::kCommit));
}

TEST(TxnWal, PlainBufferIsCopiedAsIs) {
  TempDir dir;
  const std::string path = dir.file(kWalFile);
  TxnWalBuffer buf(9);
  ASSERT_TRUE(buf.append(b("a"), b("1")).is_ok());
  ASSERT_TRUE(buf.append(b("b"), {}).is_ok());
  {
    auto opened = open_and_read(path);
    ASSERT_TRUE(opened.is_ok());
    ASSERT_TRUE(opened->wal->append_buffer(buf).is_ok());
    EXPECT_EQ(opened->wal->unsynced_bytes(), buf.buf().size());
    // Dropped without sync: the buffered bytes are still written out.
  }
  const std::string file = slurp(path);
  const std::string want(buf.buf().begin(), buf.buf().end());
  ASSERT_GE(file.size(), want.size());
  EXPECT_EQ(file.substr(0, want.size()), want);
  EXPECT_EQ(file.find_first_not_of('\0', want.size()), std::string::npos) << "reserved space reads as zeros";
}

TEST(TxnWal, ConcurrentAppendsKeepFrameIndicesInFileOrder) {
  auto engine = engine_of(0x71);
  TempDir dir;
  const std::string path = dir.file(kWalFile);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;
  {
    auto opened = open_and_read(path, engine);
    ASSERT_TRUE(opened.is_ok());
    TxnWal& wal = *opened->wal;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&wal, t] {
        for (int i = 0; i < kPerThread; ++i) {
          uint64_t id = wal.take_txn_id();
          if (i % 3 == 0) {
            TxnWalBuffer buf(id);
            (void)buf.append(b("t" + std::to_string(t)), Bytes(static_cast<size_t>(i), 1));
            (void)wal.append_buffer(buf);
          } else {
            (void)wal.append(TxnWalEntry::make(Type::kBegin, id, cached_now_us()));
          }
          if (i % 50 == 0) (void)wal.sync();
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(wal.sync().is_ok());
  }
  auto again = open_and_read(path, engine);
  ASSERT_TRUE(again.is_ok()) << again.error().to_string();
  EXPECT_EQ(again->entries.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(CachedNowUs, FollowsTheWallClock) {
  uint64_t first = 0;
  int64_t wall = 0;
  std::thread([&] {
    wall = std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    first = cached_now_us();
  }).join();
  EXPECT_NEAR(static_cast<double>(first), static_cast<double>(wall), 50'000.0);
  uint64_t prev = cached_now_us();
  for (int i = 0; i < 10000; ++i) {
    uint64_t now = cached_now_us();
    EXPECT_GE(now + 1000, prev);  // at most a wall-clock step backwards at a refresh
    prev = now;
  }
}

}  // namespace
}  // namespace brivak::storage

namespace brivak::storage {
namespace {

TEST(TxnWal, SharedSyncsCoverConcurrentCallersAndStaySticky) {
  TempDir dir;
  const std::string path = dir.file(kWalFile);
  FaultInjectingFileSystem fs;
  auto wal = TxnWal::open(path, nullptr, DbUuid{}, 0, fs);
  ASSERT_TRUE(wal.is_ok());
  ASSERT_TRUE((*wal)->recover_state().is_ok());
  auto syncs = [&] { return fs.calls(Op::kFsync) + fs.calls(Op::kFdatasync); };
  const int before = syncs();
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE((*wal)->append(TxnWalEntry::make(Type::kCommit, t * 100 + i, 1)).is_ok());
        ASSERT_TRUE((*wal)->sync_shared().is_ok());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(syncs() - before, kThreads * kRounds);
  EXPECT_EQ((*wal)->unsynced_bytes(), 0u);
  // Nothing new: no sync at all.
  const int idle = syncs();
  ASSERT_TRUE((*wal)->sync_shared().is_ok());
  EXPECT_EQ(syncs(), idle);
  // A failed shared fsync is sticky and cuts the unsynced record off.
  ASSERT_TRUE((*wal)->append(TxnWalEntry::make(Type::kCommit, 999, 1)).is_ok());
  fs.add_fault({.op = Op::kFsync, .path_part = kWalFile, .times = 1});
  EXPECT_TRUE((*wal)->sync_shared().is_err());
  EXPECT_TRUE((*wal)->sync_shared().is_err());
  wal->reset();
  auto reopened = open_and_read(path);
  ASSERT_TRUE(reopened.is_ok());
  EXPECT_EQ(reopened->entries.size(), size_t{kThreads * kRounds});
}

// A plain log reserves its file ahead of its writes: syncs inside it are fdatasyncs (the
// file's size does not change), the first sync after a reservation an fsync; an encrypted
// log reserves nothing. Reopened, the zero space after the records is the log's end
// (nothing cut, no side file, no line), appends continue right after the last record, and
// a record torn inside the reserved space is cut as a torn record is.
TEST(TxnWal, ReservedSpaceSyncsDataOnlyAndEndsTheLogAtOpen) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    auto engine = encrypted ? engine_of(0x61) : nullptr;
    TempDir dir;
    const std::string path = dir.file(kWalFile);
    FaultInjectingFileSystem fs;
    {
      auto opened = open_and_read(path, engine, fs);
      ASSERT_TRUE(opened.is_ok());
      TxnWal& wal = *opened->wal;
      for (uint64_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kCommit, 10 + i, 1)).is_ok());
        ASSERT_TRUE(wal.sync_shared().is_ok());
      }
      if (encrypted) {
        // No reservation: the file is just its frames, and every commit moves its size.
        EXPECT_EQ(fs.calls(Op::kFallocate), 0);
        EXPECT_EQ(fs.calls(Op::kFsync), 6);  // the new log's directory, every commit
        EXPECT_EQ(fs.calls(Op::kFdatasync), 0);
        EXPECT_EQ(slurp(path).size(), wal.length());
      } else {
        EXPECT_EQ(fs.calls(Op::kFallocate), 1);
        EXPECT_EQ(fs.calls(Op::kFsync), 2);      // the new log's directory, the reservation
        EXPECT_EQ(fs.calls(Op::kFdatasync), 4);  // every later commit
        EXPECT_GT(slurp(path).size(), wal.length());
      }
    }
    LogCapture log;
    uint64_t end = 0;
    {
      auto opened = open_and_read(path, engine, fs);
      ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
      EXPECT_EQ(opened->entries.size(), 5u);
      end = opened->wal->length();
      ASSERT_TRUE(opened->wal->append(TxnWalEntry::make(Type::kCommit, 20, 1)).is_ok());
      ASSERT_TRUE(opened->wal->sync().is_ok());
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_FALSE(path_exists(FileSystem::posix(), fmt::format("{}.cut-{}", path, end)));
    {
      auto opened = open_and_read(path, engine);
      ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
      ASSERT_EQ(opened->entries.size(), 6u);
      EXPECT_EQ(opened->entries[5], TxnWalEntry::make(Type::kCommit, 20, 1));
      end = opened->wal->length();
    }
    // A crash part-way through a write: 20 bytes of a record inside the reserved space.
    const Bytes torn = TxnWalEntry::make(Type::kBegin, 30, 1).to_bytes();
    // Judged as the same bytes at the end of a file are, and only they are kept.
    std::string part(torn.begin(), torn.begin() + 20);
    write_at(path, end, part);
    auto opened = open_and_read(path, engine);
    ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
    EXPECT_EQ(opened->entries.size(), 6u);
    EXPECT_EQ(slurp(path).size(), end);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("the last record runs past the end of the file (torn write)"),
              std::string::npos)
        << log.lines()[0];
    part.erase(part.find_last_not_of('\0') + 1);
    EXPECT_EQ(slurp(fmt::format("{}.cut-{}", path, end)), part);
  }
}

// A record too large for the write buffer is written past the reserved space like any
// other write: the reservation grows, and the next sync is a full one; reopened, the record
// is read back and the zeros after it end the log.
TEST(TxnWal, LargeRecordPastTheReservationMakesTheNextSyncFull) {
  TempDir dir;
  const std::string path = dir.file(kWalFile);
  FaultInjectingFileSystem fs;
  const Bytes big(kWalWriteBufferSize * 8, 0x5a);  // past the first reservation
  {
    auto opened = open_and_read(path, nullptr, fs);
    ASSERT_TRUE(opened.is_ok());
    TxnWal& wal = *opened->wal;
    ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kCommit, 1, 1)).is_ok());
    ASSERT_TRUE(wal.sync_shared().is_ok());
    const int fsyncs = fs.calls(Op::kFsync);
    const int fallocates = fs.calls(Op::kFallocate);
    ASSERT_TRUE(wal.append(TxnWalEntry::make(Type::kWrite, 2, 1, b("k"), big)).is_ok());
    ASSERT_TRUE(wal.sync_shared().is_ok());
    EXPECT_EQ(fs.calls(Op::kFallocate), fallocates + 1);
    EXPECT_EQ(fs.calls(Op::kFsync), fsyncs + 1);
    EXPECT_GT(slurp(path).size(), wal.length());
  }
  LogCapture log;
  auto opened = open_and_read(path);
  ASSERT_TRUE(opened.is_ok()) << opened.error().to_string();
  ASSERT_EQ(opened->entries.size(), 2u);
  EXPECT_EQ(opened->entries[1], TxnWalEntry::make(Type::kWrite, 2, 1, b("k"), big));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brivak::storage
