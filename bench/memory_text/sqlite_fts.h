#pragma once
// SQLite FTS5 helpers shared by the agent-memory benchmarks: the peer they compare with.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brivak::bench {

// Ends the benchmark on an SQLite failure: its numbers would mean nothing.
inline void sqlite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

inline void fts5_create(sqlite3* db, const std::string& table, const std::string& tokenize) {
  const std::string sql = "CREATE VIRTUAL TABLE " + table + " USING fts5(body, tokenize='" + tokenize + "')";
  sqlite_check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "create");
}

// Inserts texts[i] as rowid i + 1 into every table, in one transaction.
inline void fts5_insert_all(sqlite3* db, const std::vector<std::string>& tables, const std::vector<std::string>& texts) {
  sqlite_check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (const std::string& table : tables) {
    sqlite3_stmt* insert = nullptr;
    const std::string sql = "INSERT INTO " + table + "(rowid, body) VALUES (?, ?)";
    sqlite_check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db, "prepare");
    for (size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_text(insert, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
      sqlite_check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  sqlite_check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// The rowids `stmt` (one text parameter) answers for `match`.
inline std::vector<int64_t> fts5_rows(sqlite3* db, sqlite3_stmt* stmt, const std::string& match) {
  std::vector<int64_t> rows;
  sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(stmt, 0));
  sqlite_check(rc, db, "select");
  sqlite3_reset(stmt);
  return rows;
}

}  // namespace brivak::bench
