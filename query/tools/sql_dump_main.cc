// brivak-sql-dump: prints the tokens or the syntax tree of a SQL text as S-expressions.
//
//   brivak-sql-dump [--tokens|--expr|--type|--column|--on-conflict|--set|--stmt] [--standard-strings]
//   [TEXT]
//
// Reads TEXT, or standard input when no text is given. Exit status 0 with the printout,
// 1 with "Parse error at line {}, column {}: {}", 2 on a usage error.

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "query/src/sql/sql_dump.h"

namespace {

int usage() {
  std::cerr << "usage: brivak-sql-dump [--tokens|--expr|--type|--column|--on-conflict|--set|--stmt] "
               "[--standard-strings] [TEXT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using brivak::query::sql::DumpMode;
  DumpMode mode = DumpMode::Expression;
  brivak::query::sql::LexerOptions options;
  std::string text;
  bool have_text = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--tokens") {
      mode = DumpMode::Tokens;
    } else if (arg == "--expr") {
      mode = DumpMode::Expression;
    } else if (arg == "--type") {
      mode = DumpMode::DataType;
    } else if (arg == "--column") {
      mode = DumpMode::ColumnDef;
    } else if (arg == "--on-conflict") {
      mode = DumpMode::OnConflict;
    } else if (arg == "--set") {
      mode = DumpMode::Assignments;
    } else if (arg == "--stmt") {
      mode = DumpMode::Statement;
    } else if (arg == "--standard-strings") {
      options.standard_conforming_strings = true;
    } else if (arg.starts_with("--") || have_text) {
      return usage();
    } else {
      text = arg;
      have_text = true;
    }
  }
  if (!have_text) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  auto result = brivak::query::sql::dump_sql(text, mode, options);
  (result.ok ? std::cout : std::cerr) << result.output << '\n';
  return result.ok ? 0 : 1;
}
