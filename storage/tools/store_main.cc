// brivak-store: the persistent store from the command line, for tests, benchmarks and
// users. It opens a data directory as start-up does (hash memtable with the ordered index,
// sync mode 1, group commit on; BRIVAK_ENCRYPTION_KEY, Base64 of 32 bytes, as the at-rest
// key labelled "env:BRIVAK_ENCRYPTION_KEY"). An open failure prints the error's text on
// standard error and exits 1. The store's log lines (a log cut at open, a failed write)
// go to standard error.
//
//   brivak-store shell DIR
//       One command per input line, one flushed answer line each:
//         begin N | ro N            -> ok          (write or read-only transaction N)
//         put N K V | del N K       -> ok
//         get N K                   -> value V | none
//         commit N                  -> ok <timestamp>
//         abort N | end N           -> ok
//         hex N K                   -> hex <lowercase hex of the value> | none
//         scan N P | scanpath N P   -> entries K=V K=V ...   (scan_unchecked, scan_path)
//         table T C:TYPE[!] ...     -> ok   (register or redefine table T; TYPE is int,
//                                            uint, float, text, binary or bool; "!" marks
//                                            NOT NULL; no columns is allowed; in this
//                                            process only, as stores did before table
//                                            definitions were stored)
//         define T C:TYPE[!] ...    -> ok   (as table, and stores the definition in a
//                                            transaction of its own: it survives a restart)
//         insert N T ID C=V ...     -> ok   (V: null, int:7, uint:7, float:1.5, text:abc,
//                                            bin:dead (hex), bool:true, ref:users:7,
//                                            array: (empty))
//         query N T [C,C,...]       -> rows <n> | C=<debug>, C=<debug> | ...
//                                      (one " | " group per row; columns in schema or
//                                      projection order, path-mode fields in name order)
//         quit                      closes the store and exits
//       A failure answers "error: <text>". Keys, values and text: values show bytes
//       outside 0x21-0x7e and the backslash as \xHH and are read back alike; '' is the
//       empty string.
//   brivak-store dump DIR
//       Every entry of a read-only snapshot in key order, "K V" per line.
//   brivak-store load DIR TAG THREADS SECONDS
//       Thread t runs transactions i = 0, 1, ...: get TAG/c/t/0, put TAG/c/t/0, /1, /2 and
//       TAG/log/t/i = "t:i", commit, then one write(2) of "committed TAG t i". A get that
//       is not "t:(i-1)" (none for i = 0) prints "stale TAG t i"; a failure prints
//       "error TAG t i <text>" and ends the thread. After SECONDS the store is closed.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <charconv>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/src/encoding.h"
#include "core/src/logger.h"
#include "storage/src/database.h"
#include "storage/src/query_builder.h"

namespace {

using brivak::BrivakError;
using brivak::BrivValue;
using brivak::storage::ColumnDef;
using brivak::storage::ColumnType;
using brivak::storage::Database;
using brivak::storage::DatabaseConfig;
using brivak::storage::StorageEncryption;

int usage() {
  std::cerr << "usage: brivak-store shell DIR | dump DIR | load DIR TAG THREADS SECONDS\n";
  return 2;
}

std::string escape(std::string_view s) {
  if (s.empty()) return "''";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view s, std::string* out) {
  out->clear();
  if (s == "''") return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 3 >= s.size() || s[i + 1] != 'x') return false;
    const int hi = hex_digit(s[i + 2]), lo = hex_digit(s[i + 3]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return true;
}

template <typename T>
bool parse_number(std::string_view s, T* out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
}

// "a:int", "b:text!" -> a column; false when malformed.
bool parse_column(std::string_view spec, ColumnDef* out) {
  const size_t colon = spec.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view type = spec.substr(colon + 1);
  out->name = std::string(spec.substr(0, colon));
  out->nullable = !type.ends_with('!');
  if (!out->nullable) type.remove_suffix(1);
  static constexpr std::pair<std::string_view, ColumnType> kTypes[] = {
      {"int", ColumnType::kInt},   {"uint", ColumnType::kUInt},     {"float", ColumnType::kFloat},
      {"text", ColumnType::kText}, {"binary", ColumnType::kBinary}, {"bool", ColumnType::kBool},
  };
  for (const auto& [name, t] : kTypes) {
    if (type == name) {
      out->column_type = t;
      return true;
    }
  }
  return false;
}

// "int:7", "text:abc", "null", ... -> a value; nothing when malformed.
std::optional<BrivValue> parse_value(std::string_view spec) {
  if (spec == "null") return BrivValue::null();
  const size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = spec.substr(0, colon), body = spec.substr(colon + 1);
  if (kind == "int") {
    int64_t v;
    if (parse_number(body, &v)) return BrivValue::integer(v);
  } else if (kind == "uint") {
    uint64_t v;
    if (parse_number(body, &v)) return BrivValue::uinteger(v);
  } else if (kind == "float") {
    double v;
    if (parse_number(body, &v)) return BrivValue::floating(v);
  } else if (kind == "text") {
    std::string t;
    if (unescape(body, &t)) return BrivValue::text(std::move(t));
  } else if (kind == "bin") {
    auto raw = brivak::hex_decode(body);
    if (raw.is_ok()) return BrivValue::binary(BrivValue::Bytes(raw->begin(), raw->end()));
  } else if (kind == "bool") {
    if (body == "true") return BrivValue::boolean(true);
    if (body == "false") return BrivValue::boolean(false);
  } else if (kind == "ref") {
    const size_t sep = body.rfind(':');
    uint64_t id;
    if (sep != std::string_view::npos && parse_number(body.substr(sep + 1), &id)) {
      return BrivValue::ref(std::string(body.substr(0, sep)), id);
    }
  } else if (kind == "array" && body.empty()) {
    return BrivValue::array({});
  }
  return std::nullopt;
}

// "rows <n>" then " | C=<debug>, ..." per row.
std::string show_query(const Database& db, std::string_view table,
                       const brivak::storage::QueryResult& r) {
  const std::string_view name = table.substr(0, table.find('/'));
  const bool table_mode = db.table(name).has_value();
  std::string out = "rows " + std::to_string(r.rows.size());
  for (const auto& row : r.rows) {
    std::vector<std::string> names;
    if (table_mode) {
      for (const std::string& c : r.columns) {
        if (row.contains(c) && std::find(names.begin(), names.end(), c) == names.end()) {
          names.push_back(c);
        }
      }
    } else {
      for (const auto& [field, value] : row) names.push_back(field);
      std::sort(names.begin(), names.end());
    }
    out += " |";
    for (size_t i = 0; i < names.size(); ++i) {
      out += i == 0 ? " " : ", ";
      out += names[i] + "=" + row.at(names[i]).debug();
    }
  }
  return out;
}

// Opens DIR as start-up does; prints the error and returns null on failure.
std::shared_ptr<Database> open_store(const std::string& dir) {
  StorageEncryption enc = StorageEncryption::disabled();
  if (const char* b64 = std::getenv("BRIVAK_ENCRYPTION_KEY"); b64 != nullptr && *b64 != '\0') {
    auto raw = brivak::base64_decode(b64);
    brivak::storage::SecretKey key;
    if (raw.is_err() ||
        !brivak::storage::SecretKey::from_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()),
            &key)) {
      std::cerr << "BRIVAK_ENCRYPTION_KEY must be the Base64 of 32 bytes\n";
      return nullptr;
    }
    enc = StorageEncryption::with_key("env:BRIVAK_ENCRYPTION_KEY", key);
  }
  auto db = Database::open_with_config_and_encryption(dir, DatabaseConfig{}, std::move(enc));
  if (db.is_err()) {
    std::cerr << db.error().to_string() << "\n";
    return nullptr;
  }
  return *db;
}

int run_shell(const std::string& dir) {
  std::shared_ptr<Database> db = open_store(dir);
  if (db == nullptr) return 1;
  std::map<std::string, uint64_t> txns;
  std::string line;
  auto answer = [](const std::string& text) {
    std::cout << text << "\n" << std::flush;
  };
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    if (cmd == "quit") break;
    auto bad = [&] { answer("error: bad command"); };
    if (w.size() < 2) {
      bad();
      continue;
    }
    auto find = [&](uint64_t* id) {
      auto it = txns.find(w[1]);
      if (it == txns.end()) {
        answer("error: unknown transaction " + w[1]);
        return false;
      }
      *id = it->second;
      return true;
    };
    auto reply = [&](const brivak::BrivakStatus& st) {
      answer(st.is_ok() ? std::string("ok") : "error: " + st.error().to_string());
    };
    std::string k, v;
    uint64_t id = 0;
    if (cmd == "begin" && w.size() == 2) {
      auto r = db->begin_write();
      if (r.is_err()) {
        answer("error: " + r.error().to_string());
      } else {
        txns[w[1]] = *r;
        answer("ok");
      }
    } else if (cmd == "ro" && w.size() == 2) {
      txns[w[1]] = db->begin_read_only_fast().first;
      answer("ok");
    } else if (cmd == "put" && w.size() == 4) {
      if (!unescape(w[2], &k) || !unescape(w[3], &v)) {
        bad();
      } else if (find(&id)) {
        reply(db->put(id, k, v));
      }
    } else if (cmd == "del" && w.size() == 3) {
      if (!unescape(w[2], &k)) {
        bad();
      } else if (find(&id)) {
        reply(db->del(id, k));
      }
    } else if ((cmd == "get" || cmd == "hex") && w.size() == 3) {
      if (!unescape(w[2], &k)) {
        bad();
      } else if (find(&id)) {
        auto r = db->get(id, k);
        if (r.is_err()) {
          answer("error: " + r.error().to_string());
        } else if (!r->has_value()) {
          answer("none");
        } else {
          answer(cmd == "get" ? "value " + escape(**r) : "hex " + brivak::hex_encode(**r));
        }
      }
    } else if (cmd == "commit" && w.size() == 2) {
      if (find(&id)) {
        auto r = db->commit(id);
        answer(r.is_ok() ? "ok " + std::to_string(*r) : "error: " + r.error().to_string());
      }
    } else if (cmd == "abort" && w.size() == 2) {
      if (find(&id)) {
        reply(db->abort(id));
      }
    } else if (cmd == "end" && w.size() == 2) {
      if (find(&id)) {
        db->end_read_only(id);
        answer("ok");
      }
    } else if ((cmd == "scan" || cmd == "scanpath") && w.size() == 3) {
      if (!unescape(w[2], &k)) {
        bad();
      } else if (find(&id)) {
        auto r = cmd == "scan" ? db->scan_unchecked(id, k) : db->scan_path(id, k);
        if (r.is_err()) {
          answer("error: " + r.error().to_string());
        } else {
          std::string out = "entries";
          for (const auto& kv : *r) out += " " + escape(kv.key) + "=" + escape(kv.value);
          answer(out);
        }
      }
    } else if ((cmd == "table" || cmd == "define") && w.size() >= 2) {
      brivak::storage::TableSchema schema{w[1], {}};
      bool ok = true;
      for (size_t i = 2; i < w.size() && ok; ++i) {
        ColumnDef c;
        ok = parse_column(w[i], &c);
        schema.columns.push_back(std::move(c));
      }
      if (!ok) {
        bad();
      } else {
        reply(cmd == "table" ? db->register_table(schema) : db->define_table(schema));
      }
    } else if (cmd == "insert" && w.size() >= 4) {
      uint64_t row_id = 0;
      brivak::storage::RowValues values;
      bool ok = parse_number(std::string_view(w[3]), &row_id);
      for (size_t i = 4; i < w.size() && ok; ++i) {
        const size_t eq = w[i].find('=');
        std::optional<BrivValue> v;
        if (eq != std::string::npos) v = parse_value(std::string_view(w[i]).substr(eq + 1));
        ok = v.has_value();
        if (ok) values.insert_or_assign(w[i].substr(0, eq), std::move(*v));
      }
      if (!ok) {
        bad();
      } else if (find(&id)) {
        reply(db->insert_row(id, w[2], row_id, values));
      }
    } else if (cmd == "query" && (w.size() == 3 || w.size() == 4)) {
      if (find(&id)) {
        brivak::storage::QueryBuilder q(*db, id, w[2]);
        if (w.size() == 4) {
          std::vector<std::string> cols;
          std::istringstream list(w[3]);
          for (std::string c; std::getline(list, c, ',');) cols.push_back(c);
          q.columns = std::move(cols);
        }
        auto r = q.execute();
        answer(r.is_ok() ? show_query(*db, w[2], *r) : "error: " + r.error().to_string());
      }
    } else {
      bad();
    }
  }
  db.reset();
  return 0;
}

int run_dump(const std::string& dir) {
  std::shared_ptr<Database> db = open_store(dir);
  if (db == nullptr) return 1;
  const uint64_t t = db->begin_read_only_fast().first;
  auto rows = db->scan_unchecked(t, "");
  db->end_read_only(t);
  if (rows.is_err()) {
    std::cerr << rows.error().to_string() << "\n";
    return 1;
  }
  std::string out;
  for (const auto& kv : *rows) out += escape(kv.key) + " " + escape(kv.value) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

void say(const std::string& line) {
  // One write(2) per line, so a kill leaves whole lines.
  const std::string s = line + "\n";
  (void)!::write(1, s.data(), s.size());
}

int run_load(const std::string& dir, const std::string& tag, int threads, double seconds) {
  std::shared_ptr<Database> db = open_store(dir);
  if (db == nullptr) return 1;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      const std::string st = std::to_string(t);
      const std::string c = tag + "/c/" + st + "/";
      for (uint64_t i = 0; !stop.load(); ++i) {
        const std::string where = tag + " " + st + " " + std::to_string(i);
        auto fail = [&](const BrivakError& e) { say("error " + where + " " + e.to_string()); };
        auto txn = db->begin_write();
        if (txn.is_err()) return fail(txn.error());
        auto got = db->get(*txn, c + "0");
        if (got.is_err()) return fail(got.error());
        const std::optional<std::string> want =
            i == 0 ? std::nullopt : std::optional<std::string>(st + ":" + std::to_string(i - 1));
        if (*got != want) say("stale " + where);
        const std::string value = st + ":" + std::to_string(i);
        for (const std::string& k :
             {c + "0", c + "1", c + "2", tag + "/log/" + st + "/" + std::to_string(i)}) {
          auto w = db->put(*txn, k, value);
          if (w.is_err()) return fail(w.error());
        }
        auto done = db->commit(*txn);
        if (done.is_err()) return fail(done.error());
        say("committed " + where);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  db.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The store's WARN and ERROR lines go to standard error: standard output carries the
  // shell's answers and dump's entries, one per line.
  spdlog::logger& wal_log = brivak::logger(brivak::storage::kWalLogTarget);
  wal_log.sinks().clear();
  wal_log.sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  try {
    if (args.size() == 2 && args[0] == "shell") return run_shell(args[1]);
    if (args.size() == 2 && args[0] == "dump") return run_dump(args[1]);
    if (args.size() == 5 && args[0] == "load") {
      const int threads = std::atoi(args[3].c_str());
      const double seconds = std::atof(args[4].c_str());
      if (threads <= 0 || seconds < 0) return usage();
      return run_load(args[1], args[2], threads, seconds);
    }
  } catch (const std::exception& e) {
    std::cerr << "internal error: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
