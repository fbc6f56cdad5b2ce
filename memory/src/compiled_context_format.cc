// MemoryBackend::format_compiled: the four renderings of a compiled context.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "core/src/text_format.h"
#include "memory/src/memory_backend.h"

namespace brivak::memory {
namespace {

// JSON string escaping as the other JSON texts of the server write it: \" \\ \b \f \n \r
// \t, other controls as \u00xx, everything else unchanged; invalid UTF-8 is replaced
// rather than failing.
std::string json_string(const std::string& s) {
  // Indent -1 keeps the text on one line, and false leaves non-ASCII characters as UTF-8. The
  // library's default error handler would throw on invalid UTF-8.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing value becomes a bare null, which keeps it distinct from a stored 0.
std::string json_optional(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "null"; }

std::string toon(const CompiledContext& cc) {
  std::string out = "<context tokens=\"" + std::to_string(cc.exact_tokens) + "\" budget=\"" +
                    std::to_string(cc.budget) + "\" truncated=\"" + (cc.truncated ? "true" : "false") + "\">";
  for (const ContextFact& f : cc.facts) {
    char trust[64];
    // Even the largest float needs only about 43 characters in this form, so 64 are enough.
    std::snprintf(trust, sizeof trust, "%.2f", static_cast<double>(f.trust_hint));
    std::string text = f.text;
    for (char& c : text) {
      // Works on a copy, since the context is const; a line feed in a fact would otherwise break
      // up the one-line entry.
      if (c == '\n') c = ' ';
    }
    // A fact without an episode prints 0 here, while the JSON form prints null.
    out += "\n  <fact ep=\"" + std::to_string(f.episode_id.value_or(0)) + "\" trust=\"" + trust + "\" tokens=\"" +
           std::to_string(f.tokens) + "\">" + text + "</fact>";
  }
  out += "\n</context>";
  return out;
}

std::string json(const CompiledContext& cc) {
  std::string out = "{\"body\":" + json_string(cc.body) + ",\"exact_tokens\":" + std::to_string(cc.exact_tokens) +
                    ",\"budget\":" + std::to_string(cc.budget) + ",\"truncated\":" +
                    (cc.truncated ? "true" : "false") + ",\"facts\":[";
  for (size_t i = 0; i < cc.facts.size(); ++i) {
    const ContextFact& f = cc.facts[i];
    // The comma goes before each fact but the first, so an empty list gives [].
    if (i) out.push_back(',');
    out += "{\"text\":" + json_string(f.text) + ",\"tokens\":" + std::to_string(f.tokens) +
           ",\"episode_id\":" + json_optional(f.episode_id) + ",\"t_valid_from\":" + json_optional(f.t_valid_from) +
           ",\"t_valid_to\":" + json_optional(f.t_valid_to) +
           ",\"trust_hint\":" + format_float_json(static_cast<double>(f.trust_hint)) + "}";
  }
  out += "]}";
  return out;
}

// Joins the facts with a blank line between them and drops all figures; no facts give an empty
// string.
std::string text(const CompiledContext& cc) {
  std::string out;
  for (size_t i = 0; i < cc.facts.size(); ++i) {
    if (i) out += "\n\n";
    out += cc.facts[i].text;
  }
  return out;
}

}  // namespace

// Markdown returns the stored body as it is, while the other forms are built from the fields. Any
// value without a case of its own gets the tagged form.
std::string MemoryBackend::format_compiled(const CompiledContext& cc, OutputFormat format) {
  switch (format) {
    case kFormatJson: return json(cc);
    case kFormatMarkdown: return cc.body;
    case kFormatText: return text(cc);
    default: return toon(cc);
  }
}

}  // namespace brivak::memory
