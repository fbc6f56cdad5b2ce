#include "grpc/src/pg_wire/pg_executor.h"

#include <algorithm>

#include "core/src/unicode.h"

namespace brivak::grpc::pg_wire {
namespace {

// Bytes of the first `n` characters of `text` (invalid sequences count as one character
// per maximal subpart, as lossy decoding replaces them).
size_t prefix_bytes(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) pos += decode_utf8(text, pos).length;
  return pos;
}

PgQueryResult single_text(std::string column, std::string value) {
  PgQueryResult::Rows rows;
  rows.columns.push_back(PgColumn::text(std::move(column)));
  rows.rows.push_back(PgRow{PgValue(std::move(value))});
  return PgQueryResult{std::move(rows)};
}

}  // namespace

std::string upper_prefix(std::string_view text, size_t max_chars) {
  // ASCII characters upper-case to themselves or their ASCII capital: no case tables needed.
  std::string head(text.substr(0, max_chars));
  if (std::all_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : head) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return head;
  }
  return to_upper(text.substr(0, prefix_bytes(text, max_chars)));
}

std::optional<PgQueryResult> answer_set_reset_show(std::string_view sql) {
  const std::string_view t = trim_white_space(sql);
  if (t.empty()) return PgQueryResult{PgQueryResult::Command{"EMPTY"}};
  // "RESET " is the longest keyword tested: six characters upper-case to at least six bytes.
  const std::string u = upper_prefix(t, 6);
  const std::string_view head(u);
  if (head.starts_with("SET ") || head.starts_with("RESET ")) {
    return PgQueryResult{PgQueryResult::Command{"SET"}};
  }
  if (head.starts_with("SHOW ")) {
    std::string_view name = trim_white_space(t.substr(prefix_bytes(t, 5)));
    while (!name.empty() && name.back() == ';') name.remove_suffix(1);
    return single_text(std::string(name), "on");
  }
  return std::nullopt;
}

PgExecuteResult EchoPgExecutor::execute(PgSession*, std::string_view sql) {
  if (auto answer = answer_set_reset_show(sql)) return PgExecuteResult::of(std::move(*answer));
  std::string echoed = "Executed: ";
  echoed.append(trim_white_space(sql));
  return PgExecuteResult::of(single_text("result", std::move(echoed)));
}

}  // namespace brivak::grpc::pg_wire
