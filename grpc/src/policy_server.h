#pragma once
// PolicyServer: key-pattern policies kept in memory, served as PolicyService and evaluated
// by the key-value server before every single-key read, write and delete.
//
// A policy's glob is translated to an anchored regular expression and compiled once, at
// registration, with RE2 and a budget of kPolicyPatternMaxMem: matching runs in time linear
// in the key and memory stays bounded per policy, so no pattern a client registers can make
// an evaluation hang or grow the server. A glob whose translation does not compile leaves
// the policy without a matcher, and such a policy matches every key of its operation.
//
// None of the operations fails with a status: the two failures (no policy in a
// registration, an unknown id in a deletion) are answered inside the response. The server
// checks no capability or namespace; the authentication in front of the service guards it.
// Thread safety: safe for concurrent use; registrations and deletions lock one shard,
// evaluations and listings walk the shards one at a time under read locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "core/src/mutex.h"
#include "core/src/sharded_map.h"
#include "grpc/src/router/route_table.h"
#include "proto/policy.pb.h"

namespace brivak::grpc {

// The memory RE2 may use for one policy's pattern (1 MiB).
inline constexpr int64_t kPolicyPatternMaxMem = 1 << 20;

// Decision codes of an evaluation, which are also the action codes of a rule.
inline constexpr int32_t kPolicyAllow = 0;
inline constexpr int32_t kPolicyDeny = 1;
inline constexpr int32_t kPolicyLog = 2;

// The regular-expression text of a glob: "." becomes "\.", then "*" becomes ".*", then
// "?" becomes ".", and the result is anchored as "^...$". Every other character keeps its
// regular-expression meaning.
std::string glob_to_regex(std::string_view glob);

// A registered rule with its compiled matcher; never changed after registration.
struct CompiledPolicy {
  v1::PolicyRule rule;                 // `id` filled in
  // Shared by every policy with the same regular expression; null: the glob did not
  // compile, and the policy matches all keys.
  std::shared_ptr<const re2::RE2> matcher;
};

struct PolicyEvaluation {
  int32_t decision = kPolicyAllow;
  std::string reason;                   // empty exactly when decision is allow
  std::vector<std::string> matched_ids;  // every policy that applied, in visiting order
};

class PolicyServer {
 public:
  PolicyServer() = default;
  PolicyServer(const PolicyServer&) = delete;
  PolicyServer& operator=(const PolicyServer&) = delete;

  // Stores the request's rule under its id, or under "policy_N" (N from a counter starting
  // at 1, advanced only here) when the id is empty, replacing a policy with the same id.
  // Without a rule: success false, "Policy is required", nothing stored.
  v1::RegisterPolicyResponse register_policy(const v1::RegisterPolicyRequest& request);

  // evaluate_rules over the request's operation and key; other fields are not read.
  v1::EvaluatePolicyResponse evaluate(const v1::EvaluatePolicyRequest& request) const;

  // Copies of every rule whose glob text contains the request's pattern (all when empty).
  // Refused with AnswerBudget::too_large() once the answer would pass kMaxAnswerBytes.
  RpcResult<v1::ListPoliciesResponse> list_policies(const v1::ListPoliciesRequest& request) const;

  // Removes the policy under the id; else success false, "Policy '<id>' not found".
  v1::DeletePolicyResponse delete_policy(const v1::DeletePolicyRequest& request);

  // The verdict of the stored policies on `operation` ("read", "write" or "delete",
  // case-sensitive; any other word matches nothing) over `key`, taken as UTF-8 text with
  // each invalid sequence replaced by U+FFFD. Deny outranks log, log outranks allow; the
  // reason names the last deciding policy visited.
  PolicyEvaluation evaluate_rules(std::string_view operation, std::string_view key) const;

 private:
  // The compiled matcher of `glob`, shared with the live policies that use the same
  // regular expression, so many copies of one costly pattern cost its memory once.
  std::shared_ptr<const re2::RE2> matcher_for(std::string_view glob);

  ShardedMap<std::string, std::shared_ptr<const CompiledPolicy>> policies_;
  Mutex matchers_mu_;
  // Regular expression -> its compiled matcher while some policy holds it.
  std::unordered_map<std::string, std::weak_ptr<const re2::RE2>> matchers_
      BRIVAK_GUARDED_BY(matchers_mu_);
  size_t live_matchers_floor_ BRIVAK_GUARDED_BY(matchers_mu_) = 64;
  std::atomic<uint64_t> next_id_{1};
};

// Adds the handlers of PolicyService ("/brivak.v1.PolicyService/<Method>") to `routes`
// during start-up; they wait only on short locks and run inline.
Status<RouteError> add_policy_routes(RouteTable& routes, std::shared_ptr<PolicyServer> server);

}  // namespace brivak::grpc
