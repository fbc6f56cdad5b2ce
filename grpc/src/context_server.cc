/*
 * Answers four context calls on top of a memory backend: assembling a context from prioritised
 * sections under a token budget, storing an episode, counting tokens and wrapping text in a
 * format. A query sorts its sections, runs them one after another, and charges each result to a
 * token count and to an answer size budget before joining the texts. Section output passes through
 * helpers that map format codes, read string options and render the joined text. Bad episode input
 * is reported inside the response, while cancellation and oversized answers end the call with an
 * error status. Registration binds the calls to routes that share ownership of the server.
 */
#include "grpc/src/context_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/src/text_format.h"
#include "grpc/src/router/answer_budget.h"
#include "query/src/text/exact_token_counter.h"

namespace brivak::grpc {
namespace {

using memory::OutputFormat;

// Written only between texts, yet the query charges its length once for each section, so the
// running size estimate includes one separator more than the joined text holds.
constexpr std::string_view kSectionSeparator = "\n---\n";
constexpr uint32_t kContextField = 1;
constexpr uint32_t kSectionsField = 3;

// Format codes 0 to 3 as given; every other code, negative ones included, is Toon.
OutputFormat output_format(int32_t code) {
  // The unsigned cast lets one comparison reject both ends of the range: -1 becomes 4294967295,
  // which is above the last known code.
  const uint32_t u = static_cast<uint32_t>(code);
  return u <= memory::kFormatText ? static_cast<OutputFormat>(u) : memory::kFormatToon;
}

// Json and Toon share the compact style through the default branch.
memory::FactStyle fact_style(OutputFormat format) {
  switch (format) {
    case memory::kFormatMarkdown: return memory::kFactMarkdown;
    case memory::kFormatText: return memory::kFactPlain;
    default: return memory::kFactCompact;
  }
}

// The returned view points into the section's own map, so it must not outlive the request message.
// A key that is present with an empty value yields an empty view, not nullopt, and so still counts
// as given.
std::optional<std::string_view> option(const v1::ContextSection& section, const std::string& key) {
  auto it = section.options().find(key);
  if (it == section.options().end()) return std::nullopt;
  return std::string_view(it->second);
}

uint64_t count_tokens(std::string_view text) { return query::count_tokens_exact(text); }

// JSON string escaping as the compiled-context JSON writes it; invalid UTF-8 is replaced.
std::string json_string(const std::string& s) {
  // The arguments ask for compact output and leave non-ASCII characters unescaped. With the
  // library's default strict handler, invalid UTF-8 would throw instead. The result includes the
  // surrounding quotes.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A SAX handler that keeps nothing but the first error's message.
struct JsonChecker {
  using json = nlohmann::json;
  // Stays empty unless the parser reports an error, so a failed parse without a message can be
  // told apart.
  std::optional<std::string> error;

  // In this and the callbacks below, true tells the parser to go on. The values are dropped, so
  // validating a large document builds no tree in memory.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }
};

// The joined text of no or several sections as the query's context. Formats 1 and 2 are
// the compiled-context renderings; Toon keeps its header and closing line around the
// joined text, and Text is the joined text itself, so no section's text is lost.
std::string wrap_joined(std::string joined, uint64_t used, uint64_t budget, OutputFormat format) {
  if (format == memory::kFormatText) return joined;
  memory::CompiledContext cc;
  cc.exact_tokens = used;
  cc.budget = budget;
  // Reaching the budget exactly also counts as truncated. With no sections, used is 0 and the
  // caller's budget is at least 1, so an empty answer is not marked.
  cc.truncated = used >= budget;
  if (format != memory::kFormatToon) {
    cc.body = std::move(joined);
    return memory::MemoryBackend::format_compiled(cc, format);
  }
  // Without facts the Toon form is the header line, a line feed and the closing line.
  std::string toon = memory::MemoryBackend::format_compiled(cc, format);
  if (joined.empty()) return toon;
  // Finds the start of the last line: in "H\nC" the last line feed is at 1, so the text goes in at
  // 2 and gives "H\njoined\nC". The line feed added after the text keeps the closing line on its
  // own.
  const size_t closing = toon.rfind('\n') + 1;
  toon.insert(closing, joined + "\n");
  return toon;
}

}  // namespace

// A missing option compares unequal to each name, so it gets the same default as an unknown name:
// the first two lanes at 0.6 and 0.4, with the third off. In each result the weights sum to 1 and
// a lane with weight 0 is also switched off.
memory::LaneConfig lanes_for_option(const std::optional<std::string_view>& lanes) {
  if (lanes == "bm25") return {1.0f, 0.0f, 0.0f, true, false, false};
  if (lanes == "trigram") return {0.0f, 1.0f, 0.0f, false, true, false};
  if (lanes == "all" || lanes == "hybrid" || lanes == "three_lane") {
    return {0.4f, 0.2f, 0.4f, true, true, true};
  }
  return {0.6f, 0.4f, 0.0f, true, true, false};
}

// Accepts decimal digits with at most one leading plus sign: "+7" and "007" both give 7, while "",
// "+", "++7", "-1" and " 7" give nullopt.
std::optional<uint64_t> parse_doc_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Digits alone do not guarantee a fit: 18446744073709551616 is one past the 64-bit maximum and
  // is refused here rather than wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The result is inverted from a usual check: nullopt means the text is valid, and a string is the
// reason it is not. Empty text is invalid. Exceptions are turned into messages, so callers need no
// handler of their own.
std::optional<std::string> check_json_document(std::string_view text) {
  JsonChecker checker;
  try {
    // Strict: after the value only the reader's white space (space, tab, LF, CR) may follow.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &checker,
                                              nlohmann::json::input_format_t::json, /*strict=*/true);
    if (ok) return std::nullopt;
    return checker.error.value_or("syntax error");
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unreadable JSON");
  }
}

ContextServer::ContextServer(std::shared_ptr<memory::MemoryStore> store,
                             std::unique_ptr<memory::MemoryLifecycleDaemon> daemon)
    : backend_(std::move(store)), daemon_(std::move(daemon)) {}

ContextServer::~ContextServer() {
  // The daemon is optional. Stopping it in the destructor body means it happens before any member,
  // the backend included, is destroyed.
  if (daemon_) daemon_->stop();
}

// The options are tried in a fixed order: episode_text stores a new episode even if doc_id is also
// given, then a valid doc_id reads one back, and otherwise the query is shown as a path. A query
// containing such a section can therefore write to the store.
ContextServer::SectionOutcome ContextServer::document_section(const v1::ContextSection& section,
                                                              const std::string& ns) const {
  SectionOutcome out;
  if (auto ingest = option(section, "episode_text")) {
    const memory::WriteOutcome w =
        backend_.write_episode(ns, std::string(*ingest), std::nullopt, std::nullopt);
    out.text = "# " + section.name() + " (ingested)\nepisode_id=" + std::to_string(w.episode_id) +
               " lag_us=" + std::to_string(w.elapsed_us) + " lexical=" + (w.indexed ? "true" : "false") + "\n";
  } else if (std::optional<uint64_t> id = parse_doc_id(option(section, "doc_id").value_or(std::string_view()))) {
    std::optional<std::string> text = backend_.store()->episode_text(ns, *id);
    out.text = "# " + section.name() + "\n" +
               (text ? std::move(*text) : "[episode " + std::to_string(*id) + " not found]") + "\n";
  } else {
    out.text = "# " + section.name() + "\n[path: " + section.query() + "]\n";
  }
  out.tokens = count_tokens(out.text);
  return out;
}

// Only a search receives the remaining budget, so the other kinds can return more tokens than are
// left. Those that break out of the switch have their finished text counted at the end.
ContextServer::SectionOutcome ContextServer::run_section(const v1::ContextSection& section,
                                                         const std::string& ns, uint64_t remaining,
                                                         OutputFormat format) const {
  SectionOutcome out;
  switch (static_cast<SectionType>(section.section_type())) {
    case SectionType::kDocument: return document_section(section, ns);
    case SectionType::kRecent: {
      const size_t episodes = backend_.store()->read_namespace(
          ns, [](const memory::NamespaceIndexes* n) { return n == nullptr ? size_t{0} : n->episodes.size(); });
      out.text = "# " + section.name() + " (Recent)\nnamespace=" + ns + " episodes=" + std::to_string(episodes) + "\n";
      break;
    }
    case SectionType::kSearch: {
      const memory::CompiledContext compiled = backend_.search_and_compile(
          ns, section.query(), remaining, lanes_for_option(option(section, "lanes")), fact_style(format));
      out.text = memory::MemoryBackend::format_compiled(compiled, format);
      // Search takes its count and truncation flag from the compiled result and returns at once,
      // which skips the recount of the rendered text below.
      out.tokens = compiled.exact_tokens;
      out.truncated = compiled.truncated;
      return out;
    }
    case SectionType::kQuery:
      out.text = "# " + section.name() + " (Query)\n[SQL: " + section.query() + "]\n";
      break;
    default: out.text = "# " + section.name() + "\n"; break;
  }
  out.tokens = count_tokens(out.text);
  return out;
}

RpcResult<v1::ContextQueryResponse> ContextServer::query(const v1::ContextQueryRequest& req,
                                                         const CallContext& call) const {
  // A limit of 0 becomes 1, so the loop's first budget test passes and at least one section runs
  // if the request has any.
  const uint64_t budget = req.token_limit() == 0 ? 1 : req.token_limit();
  const OutputFormat format = output_format(req.format());

  // Equal priorities keep their request order.
  std::vector<const v1::ContextSection*> order;
  order.reserve(static_cast<size_t>(req.sections_size()));
  for (const v1::ContextSection& s : req.sections()) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const v1::ContextSection* a, const v1::ContextSection* b) {
    return a->priority() < b->priority();
  });

  v1::ContextQueryResponse resp;
  std::vector<std::string> texts;
  AnswerBudget answer;
  uint64_t used = 0;
  for (const v1::ContextSection* section : order) {
    // Only this test stops the query: a section may take `used` past the budget.
    if (used >= budget) break;
    // Cancellation is noticed only between sections. Results gathered so far are discarded, but
    // episodes already written by earlier sections stay stored.
    if (call.is_cancelled()) return make_err(RpcStatus::make(::grpc::StatusCode::CANCELLED, ""));
    auto ns_option = option(*section, "namespace");
    // A namespace option overrides the session id even when its value is empty.
    const std::string ns = ns_option ? std::string(*ns_option) : req.session_id();
    SectionOutcome out = run_section(*section, ns, budget - used, format);

    v1::SectionResult result;
    result.set_name(section->name());
    result.set_token_count(static_cast<uint32_t>(out.tokens));
    result.set_truncated(out.truncated);
    // Copied rather than moved, because the text is measured below and then kept for the joined
    // context.
    result.set_content(out.text);
    // The section's result, and its text's share of the context (text and separator).
    if (!answer.add_field(kSectionsField, result.ByteSizeLong()) ||
        !answer.add(out.text.size() + kSectionSeparator.size())) {
      return make_err(answer.too_large());
    }
    *resp.add_sections() = std::move(result);
    texts.push_back(std::move(out.text));
    // The sum sticks at the 64-bit maximum. If it wrapped to a small number, the budget test would
    // let further sections run.
    used = used > std::numeric_limits<uint64_t>::max() - out.tokens ? std::numeric_limits<uint64_t>::max()
                                                                     : used + out.tokens;
  }

  // A lone section's text is used as it stands, without a wrapper. Zero sections take the other
  // branch and produce a wrapped empty text, or an empty string for Text.
  if (texts.size() == 1) {
    resp.set_context(std::move(texts.front()));
  } else {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) joined += kSectionSeparator;
      joined += texts[i];
    }
    resp.set_context(wrap_joined(std::move(joined), used, budget, format));
  }
  // The rendered context may outgrow its share (JSON escaping): count it exactly.
  AnswerBudget whole;
  whole.add(resp.ByteSizeLong());
  if (whole.exceeded()) return make_err(whole.too_large());
  // Clamped to 4294967295, since a plain cast would keep only the low 32 bits.
  resp.set_total_tokens(static_cast<uint32_t>(std::min<uint64_t>(used, std::numeric_limits<uint32_t>::max())));
  return resp;
}

// Rejected input still returns a normal response with its error field set, so callers must look at
// that field. Both checks come before the backend call, so nothing is stored when one fails.
RpcResult<v1::WriteEpisodeResponse> ContextServer::write_episode(const v1::WriteEpisodeRequest& req) const {
  v1::WriteEpisodeResponse resp;
  if (req.text().empty()) {
    resp.set_error("text must not be empty");
    return resp;
  }
  std::optional<std::string> metadata;
  if (!req.metadata_json().empty()) {
    if (std::optional<std::string> bad = check_json_document(req.metadata_json())) {
      resp.set_error("invalid metadata_json: " + echoed_name(*bad));
      return resp;
    }
    // The metadata is passed on exactly as received; the parse above only validates it. Empty
    // metadata counts as absent and is not checked.
    metadata = req.metadata_json();
  }
  // The presence test keeps an explicit time of 0 distinct from no time at all.
  const std::optional<uint64_t> valid_from =
      req.has_t_valid_from() ? std::optional<uint64_t>(req.t_valid_from()) : std::nullopt;
  const memory::WriteOutcome w = backend_.write_episode(req.namespace_(), req.text(), valid_from, std::move(metadata));
  resp.set_episode_id(w.episode_id);
  resp.set_hlc_timestamp(w.hlc_timestamp);
  resp.set_lexical(w.indexed);
  resp.set_lag_us(w.elapsed_us);
  resp.set_enrichment_queued(w.queued);
  return resp;
}

RpcResult<v1::EstimateTokensResponse> ContextServer::estimate_tokens(const v1::EstimateTokensRequest& req) const {
  v1::EstimateTokensResponse resp;
  resp.set_token_count(static_cast<uint32_t>(count_tokens(req.content())));
  return resp;
}

RpcResult<v1::FormatContextResponse> ContextServer::format_context(const v1::FormatContextRequest& req) const {
  v1::FormatContextResponse resp;
  switch (output_format(req.format())) {
    // Only this form escapes the content: a"b becomes {"content":"a\"b"}. The other forms insert
    // it verbatim, so a fence or closing tag inside the content is left as it is.
    case memory::kFormatJson: resp.set_formatted("{\"content\":" + json_string(req.content()) + "}"); break;
    case memory::kFormatMarkdown: resp.set_formatted("```\n" + req.content() + "\n```"); break;
    case memory::kFormatText: resp.set_formatted(req.content()); break;
    default: resp.set_formatted("<toon>" + req.content() + "</toon>"); break;
  }
  return resp;
}

// Each handler captures its own copy of the shared pointer, which keeps the server alive as long
// as any route holds it. The extra parentheses around each registration stop the macro from
// splitting its argument at the template's comma.
Status<RouteError> register_context_service(RouteTable& routes, std::shared_ptr<ContextServer> server) {
  constexpr std::string_view kService = "ContextService";
  // Query searches and may embed (and catch up on enrichment): the worker pool.
  BRIVAK_TRY((routes.add_unary<v1::ContextQueryRequest, v1::ContextQueryResponse>(
      kService, "Query",
      [server](CallContext& ctx, const v1::ContextQueryRequest& req) { return server->query(req, ctx); })));
  // WriteEpisode stores its record under the namespace's record lock and queues it; it
  // neither indexes (the store's indexer does) nor embeds (the daemon does), and waits at
  // most for readers of the namespace's records: inline on grpc's threads.
  BRIVAK_TRY((routes.add_unary<v1::WriteEpisodeRequest, v1::WriteEpisodeResponse>(
      kService, "WriteEpisode",
      [server](CallContext&, const v1::WriteEpisodeRequest& req) { return server->write_episode(req); },
      Placement::kInline)));
  // Pure functions of the request: fine on grpc's threads.
  BRIVAK_TRY((routes.add_unary<v1::EstimateTokensRequest, v1::EstimateTokensResponse>(
      kService, "EstimateTokens",
      [server](CallContext&, const v1::EstimateTokensRequest& req) { return server->estimate_tokens(req); },
      Placement::kInline)));
  BRIVAK_TRY((routes.add_unary<v1::FormatContextRequest, v1::FormatContextResponse>(
      kService, "FormatContext",
      [server](CallContext&, const v1::FormatContextRequest& req) { return server->format_context(req); },
      Placement::kInline)));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
