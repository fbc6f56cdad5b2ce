#include "grpc/src/policy_server.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/src/text_format.h"
#include "core/src/unicode.h"
#include "grpc/src/router/answer_budget.h"

namespace brivak::grpc {

namespace {

// The trigger codes that select each operation word: 0-1 read, 2-3 write, 4-5 delete.
bool trigger_selects(int32_t trigger, std::string_view operation) {
  const auto t = static_cast<uint32_t>(trigger);
  if (operation == "read") return t == 0 || t == 1;
  if (operation == "write") return t == 2 || t == 3;
  if (operation == "delete") return t == 4 || t == 5;
  return false;
}

std::shared_ptr<const re2::RE2> compile_regex(const std::string& regex) {
  re2::RE2::Options options;  // UTF-8, case-sensitive, "." excludes line feed
  // A bad client pattern is an expected outcome, not something to print on stderr.
  options.set_log_errors(false);
  // The memory one pattern may hold (its program and the matching automaton's cache):
  // RE2's default of 8 MiB lets a few hundred registered patterns take gigabytes. A
  // pattern too large for it fails to compile and matches every key.
  options.set_max_mem(kPolicyPatternMaxMem);
  auto re = std::make_shared<const re2::RE2>(regex, options);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

std::string glob_to_regex(std::string_view glob) {
  std::string out = "^";
  out.reserve(glob.size() * 2 + 2);
  // One pass gives the same text as the three successive replacements: the "." that the
  // star and question-mark steps insert is never escaped, and no step's output contains
  // another step's input character.
  for (char c : glob) {
    switch (c) {
      case '.':
        out += "\\.";
        break;
      case '*':
        out += ".*";
        break;
      case '?':
        out += '.';
        break;
      default:
        out += c;
    }
  }
  out += '$';
  return out;
}

v1::RegisterPolicyResponse PolicyServer::register_policy(
    const v1::RegisterPolicyRequest& request) {
  v1::RegisterPolicyResponse response;
  if (!request.has_policy()) {
    response.set_error("Policy is required");
    return response;
  }
  auto compiled = std::make_shared<CompiledPolicy>();
  compiled->rule = request.policy();
  if (compiled->rule.id().empty()) {
    const uint64_t n = next_id_.fetch_add(1, std::memory_order_relaxed);
    compiled->rule.set_id("policy_" + std::to_string(n));
  }
  compiled->matcher = matcher_for(compiled->rule.pattern());
  std::string id = compiled->rule.id();
  response.set_success(true);
  response.set_policy_id(id);
  // The replaced policy, if any, is freed outside the shard lock.
  [[maybe_unused]] auto replaced =
      policies_.insert_or_assign(std::move(id), std::move(compiled));
  return response;
}

std::shared_ptr<const re2::RE2> PolicyServer::matcher_for(std::string_view glob) {
  std::string regex = glob_to_regex(glob);
  MutexLock lock(matchers_mu_);
  auto it = matchers_.find(regex);
  if (it != matchers_.end()) {
    if (auto shared = it->second.lock()) return shared;
  }
  // Forget the patterns no policy uses any more before the table grows.
  if (matchers_.size() >= 2 * live_matchers_floor_) {
    std::erase_if(matchers_, [](const auto& entry) { return entry.second.expired(); });
    live_matchers_floor_ = std::max<size_t>(64, matchers_.size());
  }
  std::shared_ptr<const re2::RE2> compiled = compile_regex(regex);
  if (compiled) matchers_[std::move(regex)] = compiled;
  return compiled;
}

PolicyEvaluation PolicyServer::evaluate_rules(std::string_view operation,
                                              std::string_view key) const {
  PolicyEvaluation result;
  // The text form of the key is built on the first policy that needs it.
  std::optional<std::string> key_text;
  // Policies sharing a pattern share its matcher: each matcher runs once per evaluation.
  std::unordered_map<const re2::RE2*, bool> matched;
  policies_.for_each([&](const std::string&, const std::shared_ptr<const CompiledPolicy>& p) {
    const v1::PolicyRule& rule = p->rule;
    if (!trigger_selects(rule.trigger(), operation)) return;
    if (p->matcher) {
      if (!key_text) key_text = utf8_lossy(key);
      auto [it, inserted] = matched.try_emplace(p->matcher.get(), false);
      if (inserted) it->second = re2::RE2::PartialMatch(*key_text, *p->matcher);
      if (!it->second) return;
    }
    result.matched_ids.push_back(rule.id());
    switch (rule.default_action()) {
      case kPolicyDeny:
        result.decision = kPolicyDeny;
        result.reason = "Denied by policy: " + echoed_name(rule.name());
        break;
      case kPolicyLog:
        if (result.decision != kPolicyDeny) {
          result.decision = kPolicyLog;
          result.reason = "Logged by policy: " + echoed_name(rule.name());
        }
        break;
      default:  // allow and unknown action codes decide nothing
        break;
    }
  });
  return result;
}

v1::EvaluatePolicyResponse PolicyServer::evaluate(
    const v1::EvaluatePolicyRequest& request) const {
  PolicyEvaluation e = evaluate_rules(request.operation(), request.key());
  v1::EvaluatePolicyResponse response;
  response.set_decision(e.decision);
  response.set_reason(std::move(e.reason));
  for (std::string& id : e.matched_ids) response.add_matched_policy_ids(std::move(id));
  return response;
}

RpcResult<v1::ListPoliciesResponse> PolicyServer::list_policies(
    const v1::ListPoliciesRequest& request) const {
  v1::ListPoliciesResponse response;
  const std::string& filter = request.pattern();
  // Each rule is counted before it is copied: the answer stops growing at the limit.
  AnswerBudget budget;
  constexpr uint32_t kPoliciesField = 1;
  policies_.for_each([&](const std::string&, const std::shared_ptr<const CompiledPolicy>& p) {
    if (budget.exceeded() || p->rule.pattern().find(filter) == std::string::npos) return;
    if (budget.add_field(kPoliciesField, p->rule.ByteSizeLong())) *response.add_policies() = p->rule;
  });
  if (budget.exceeded()) return make_err(budget.too_large());
  return response;
}

v1::DeletePolicyResponse PolicyServer::delete_policy(const v1::DeletePolicyRequest& request) {
  v1::DeletePolicyResponse response;
  if (policies_.erase(request.policy_id())) {
    response.set_success(true);
  } else {
    response.set_error("Policy '" + echoed_name(request.policy_id()) + "' not found");
  }
  return response;
}

Status<RouteError> add_policy_routes(RouteTable& routes, std::shared_ptr<PolicyServer> server) {
  constexpr std::string_view kService = "PolicyService";
  BRIVAK_TRY((routes.add_unary<v1::RegisterPolicyRequest, v1::RegisterPolicyResponse>(
      kService, "RegisterPolicy",
      [server](CallContext&, const v1::RegisterPolicyRequest& req) {
        return RpcResult<v1::RegisterPolicyResponse>(server->register_policy(req));
      },
      Placement::kInline)));
  BRIVAK_TRY((routes.add_unary<v1::EvaluatePolicyRequest, v1::EvaluatePolicyResponse>(
      kService, "Evaluate",
      [server](CallContext&, const v1::EvaluatePolicyRequest& req) {
        return RpcResult<v1::EvaluatePolicyResponse>(server->evaluate(req));
      },
      Placement::kInline)));
  BRIVAK_TRY((routes.add_unary<v1::ListPoliciesRequest, v1::ListPoliciesResponse>(
      kService, "ListPolicies",
      [server](CallContext&, const v1::ListPoliciesRequest& req) {
        return server->list_policies(req);
      },
      Placement::kInline)));
  BRIVAK_TRY((routes.add_unary<v1::DeletePolicyRequest, v1::DeletePolicyResponse>(
      kService, "DeletePolicy",
      [server](CallContext&, const v1::DeletePolicyRequest& req) {
        return RpcResult<v1::DeletePolicyResponse>(server->delete_policy(req));
      },
      Placement::kInline)));
  return ok_status<RouteError>();
}

}  // namespace brivak::grpc
