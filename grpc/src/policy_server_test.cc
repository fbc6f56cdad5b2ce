/*
 * Drives the in-memory policy store through its public calls, from glob translation and
 * registration to evaluation, listing and deletion. The server tests build a fresh PolicyServer,
 * register rules through two small helpers, then read the verdict, the matched ids or the listing.
 * Starting fresh matters because ids are numbered per server from policy_1, and several
 * expectations name those ids outright. Matched ids and listed rules are compared without regard
 * to order, since policies are visited shard by shard and not as registered.
 */
#include "grpc/src/policy_server.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brivak::grpc {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Trigger codes come in pairs, 0 and 1 for read, 2 and 3 for write, so one code of each pair is
// enough here. The remaining codes are covered by the trigger test below.
constexpr int32_t kRead = 0;
constexpr int32_t kWrite = 2;

// An empty id asks the server to assign a numbered one; any other id is stored as given and
// replaces a policy that already has it.
v1::RegisterPolicyRequest rule_request(std::string id, std::string name, std::string pattern,
                                       int32_t trigger, int32_t action) {
  v1::RegisterPolicyRequest req;
  v1::PolicyRule* rule = req.mutable_policy();
  rule->set_id(std::move(id));
  rule->set_name(std::move(name));
  rule->set_pattern(std::move(pattern));
  rule->set_trigger(trigger);
  rule->set_default_action(action);
  return req;
}

// Returns the id from the response, so callers that pass an empty id learn which one was assigned.
// The check is an EXPECT because gtest's fatal assertions need a function returning void; after a
// failure the caller goes on with whatever id the response holds.
std::string register_rule(PolicyServer& server, std::string id, std::string name,
                          std::string pattern, int32_t trigger, int32_t action) {
  auto resp = server.register_policy(rule_request(id, name, pattern, trigger, action));
  EXPECT_TRUE(resp.success());
  return resp.policy_id();
}

TEST(PolicyGlob, TranslatesInTheDocumentedOrder) {
  struct Case {
    const char* glob;
    const char* regex;
  };
  // "*.*" is the row that depends on order: the dot is escaped to "\." while the dots brought in
  // by the two stars stay bare, giving ".*", "\.", ".*". Escaping after the star step would turn
  // those into literal dots. The last row shows that "+", "(", "|" and ")" pass through with their
  // regular-expression meaning.
  const Case cases[] = {
      {"", "^$"},
      {"user:*", "^user:.*$"},
      {"a.b", "^a\\.b$"},
      {"a?c", "^a.c$"},
      {"*.*", "^.*\\..*$"},
      {"a+(b|c)", "^a+(b|c)$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    EXPECT_EQ(glob_to_regex(c.glob), c.regex);
  }
}

TEST(PolicyServer, GlobMatchesWholeKeysAsUnicodeText) {
  struct Case {
    std::string pattern;
    std::string key;
    bool matches;
  };
  // Byte escapes followed by a letter are split into two literals because a hex escape takes every
  // hex digit after it: "\xA9c" would be read as one oversized value. "a{2000}" fails to compile
  // because RE2 caps a repetition count at 1000, so it falls under the rule for globs without a
  // matcher and matches even "b".
  const Case cases[] = {
      {"user:*", "user:42", true},
      {"user:*", "user:", true},
      {"user:*", "xuser:42", false},
      {"a.b", "a.b", true},
      {"a.b", "axb", false},
      {"a?c", "abc", true},
      {"a?c", "a\xC3\xA9" "c", true},  // one character, two bytes
      {"a?c", "ac", false},
      {"a?b", "a\xFF" "b", true},  // the invalid byte is one U+FFFD
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "x", false},
      {"a+", "aaa", true},
      {"[ab]*", "bob", true},
      {"[ab]*", "cab", false},
      {"a*", "a\nb", false},  // "*" does not cross a line feed
      {"a?b", "a\nb", false},
      {"k$", "k\n", false},  // "$" is the end of the text, not of a line
      // Globs that do not compile have no matcher and match every key.
      {"(", "anything", true},
      {"[", "", true},
      {"a{2000}", "b", true},
      // Beyond the 1 MiB budget (RE2's default of 8 MiB would compile it).
      {std::string(10000, '?'), "short", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern " + c.pattern.substr(0, 40) + " key " + c.key);
    // A new server for each case leaves exactly one policy stored, so a deny can only come from
    // the glob under test.
    PolicyServer server;
    const std::string id = register_rule(server, "", "p", c.pattern, kRead, kPolicyDeny);
    const PolicyEvaluation e = server.evaluate_rules("read", c.key);
    if (c.matches) {
      EXPECT_EQ(e.decision, kPolicyDeny);
      EXPECT_THAT(e.matched_ids, UnorderedElementsAre(id));
    } else {
      EXPECT_EQ(e.decision, kPolicyAllow);
      EXPECT_THAT(e.matched_ids, IsEmpty());
    }
  }
}

TEST(PolicyServer, NestedRepetitionOverLargeKeyFinishes) {
  // A backtracking engine takes exponential time here; the compiled matcher is linear.
  PolicyServer server;
  // The stars are translated first, so the patterns that run are "^(a.*).*b$" and "^(a|aa).*c$". A
  // key of 102400 'a's has neither ending, so every way of splitting it fails and the verdict must
  // be allow.
  register_rule(server, "", "nested", "(a*)*b", kWrite, kPolicyDeny);
  register_rule(server, "", "alternation", "(a|aa)*c", kWrite, kPolicyDeny);
  const std::string key(100 * 1024, 'a');
  const PolicyEvaluation e = server.evaluate_rules("write", key);
  EXPECT_EQ(e.decision, kPolicyAllow);
  EXPECT_THAT(e.matched_ids, IsEmpty());
}

// Many policies with one costly pattern: each still applies, while the pattern is compiled
// and run once, so a long key is judged quickly.
TEST(PolicyServer, PoliciesSharingACostlyPatternAllApply) {
  PolicyServer server;
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    ids.push_back(register_rule(server, "p" + std::to_string(i), "n", "*a????????????????????",
                                kWrite, kPolicyLog));
  }
  std::string key;
  // A fixed formula gives a mixed but repeatable key: 7919 leaves 2 when divided by 13, so the
  // letters repeat every 13 places as "aaabbbbaaabbb". Each 'a' is a possible start for the tail
  // of the pattern, which keeps the matcher busy along the whole key.
  for (int i = 0; i < 3000; ++i) key += (i * 7919 % 13 < 6) ? 'a' : 'b';
  // The glob needs an 'a' followed by exactly 20 characters at the end of the key, so only the
  // 21st character from the end, index 2979 of 3000, decides the match.
  key[key.size() - 21] = 'a';
  const PolicyEvaluation hit = server.evaluate_rules("write", key);
  EXPECT_EQ(hit.decision, kPolicyLog);
  EXPECT_THAT(hit.matched_ids, ::testing::UnorderedElementsAreArray(ids));
  key[key.size() - 21] = 'b';
  EXPECT_THAT(server.evaluate_rules("write", key).matched_ids, IsEmpty());
  // Replacing and deleting policies leaves the others' matcher intact.
  ASSERT_TRUE(server.delete_policy([] {
    v1::DeletePolicyRequest r;
    r.set_policy_id("p0");
    return r;
  }()).success());
  // p0 is gone and p1 now needs a final 'b', so a key of 30 'a's matches the other 198 of the 200
  // policies. They still hold the shared matcher, which lives as long as one policy uses it.
  register_rule(server, "p1", "n", "*b", kWrite, kPolicyLog);
  EXPECT_EQ(server.evaluate_rules("write", std::string(30, 'a')).matched_ids.size(), 198u);
}

TEST(PolicyServer, TriggerSelectsOperationWordExactly) {
  struct Case {
    int32_t trigger;
    const char* operation;
    bool applies;
  };
  // Trigger -1 becomes 4294967295 when the server casts it to unsigned, so like 6 it selects no
  // operation. Operation words are compared byte for byte, which rules out "READ" and "Write".
  const Case cases[] = {
      {0, "read", true},    {1, "read", true},    {2, "read", false},
      {2, "write", true},   {3, "write", true},   {4, "write", false},
      {4, "delete", true},  {5, "delete", true},  {0, "delete", false},
      {6, "read", false},   {-1, "read", false},  {-1, "delete", false},
      {0, "READ", false},   {2, "Write", false},  {0, "", false},
      {0, "scan", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.trigger) + " " + c.operation);
    PolicyServer server;
    const std::string id = register_rule(server, "", "p", "*", c.trigger, kPolicyLog);
    const PolicyEvaluation e = server.evaluate_rules(c.operation, "k");
    EXPECT_EQ(e.decision, c.applies ? kPolicyLog : kPolicyAllow);
    EXPECT_EQ(e.matched_ids.size(), c.applies ? 1u : 0u);
  }
}

TEST(PolicyServer, DenyOutranksLogWhicheverIsVisitedFirst) {
  // Many policies so that deny and log policies land in shards visited before and after
  // each other.
  PolicyServer server;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(register_rule(server, "", "log" + std::to_string(i), "user:*", kWrite,
                                kPolicyLog));
  }
  ids.push_back(register_rule(server, "", "no-users", "user:*", kWrite, kPolicyDeny));
  for (int i = 20; i < 40; ++i) {
    ids.push_back(register_rule(server, "", "log" + std::to_string(i), "user:*", kWrite,
                                kPolicyLog));
  }
  const PolicyEvaluation e = server.evaluate_rules("write", "user:42");
  EXPECT_EQ(e.decision, kPolicyDeny);
  // The reason can be checked exactly because only one policy denies; a log policy visited later
  // leaves a deny untouched. All 41 ids are still reported, as outranked policies count as
  // matched.
  EXPECT_EQ(e.reason, "Denied by policy: no-users");
  EXPECT_THAT(e.matched_ids, ::testing::UnorderedElementsAreArray(ids));
}

TEST(PolicyServer, ActionsDecideAsRanked) {
  struct Case {
    const char* label;
    std::vector<int32_t> actions;  // one policy per action, all applying
    int32_t decision;
    std::vector<std::string> reasons;  // acceptable reasons
  };
  // Two log policies leave two acceptable reasons: the last one visited names itself, and the
  // shards decide which that is. Allow and unknown actions leave the decision and reason alone.
  const Case cases[] = {
      {"none", {}, kPolicyAllow, {""}},
      {"allow", {kPolicyAllow}, kPolicyAllow, {""}},
      {"unknown action", {7}, kPolicyAllow, {""}},
      {"negative action", {-1}, kPolicyAllow, {""}},
      {"log", {kPolicyLog}, kPolicyLog, {"Logged by policy: p0"}},
      {"two logs", {kPolicyLog, kPolicyLog}, kPolicyLog,
       {"Logged by policy: p0", "Logged by policy: p1"}},
      {"log and deny", {kPolicyLog, kPolicyDeny}, kPolicyDeny, {"Denied by policy: p1"}},
      {"deny and allow", {kPolicyDeny, kPolicyAllow}, kPolicyDeny, {"Denied by policy: p0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PolicyServer server;
    for (size_t i = 0; i < c.actions.size(); ++i) {
      register_rule(server, "", "p" + std::to_string(i), "k*", kRead, c.actions[i]);
    }
    v1::EvaluatePolicyRequest req;
    req.set_operation("read");
    req.set_key("key");
    const v1::EvaluatePolicyResponse resp = server.evaluate(req);
    EXPECT_EQ(resp.decision(), c.decision);
    EXPECT_THAT(c.reasons, ::testing::Contains(resp.reason()));
    // Every policy that applies is listed, including those whose action decides nothing.
    EXPECT_EQ(static_cast<size_t>(resp.matched_policy_ids_size()), c.actions.size());
    EXPECT_TRUE(resp.value().empty());
  }
}

TEST(PolicyServer, EvaluateIgnoresValueAgentSessionAndContext) {
  PolicyServer server;
  register_rule(server, "", "no-users", "user:*", kRead, kPolicyDeny);
  v1::EvaluatePolicyRequest plain;
  plain.set_operation("read");
  plain.set_key("user:42");
  v1::EvaluatePolicyRequest decorated = plain;
  decorated.set_value("v");
  decorated.set_agent_id("agent");
  decorated.set_session_id("session");
  (*decorated.mutable_context())["user"] = "x";
  EXPECT_EQ(server.evaluate(plain).SerializeAsString(),
            server.evaluate(decorated).SerializeAsString());
}

TEST(PolicyServer, AssignsIdsOnlyToRulesWithoutOne) {
  PolicyServer server;
  EXPECT_EQ(register_rule(server, "", "a", "x", kRead, kPolicyAllow), "policy_1");
  EXPECT_EQ(register_rule(server, "mine", "b", "x", kRead, kPolicyAllow), "mine");
  // A failed registration does not advance the numbering either.
  const auto failed = server.register_policy(v1::RegisterPolicyRequest());
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.error(), "Policy is required");
  EXPECT_TRUE(failed.policy_id().empty());
  // Only a registration that stores a rule without an id takes a number, so neither "mine" nor the
  // refused request leaves a gap.
  EXPECT_EQ(register_rule(server, "", "c", "x", kRead, kPolicyAllow), "policy_2");

  const auto listed = *server.list_policies(v1::ListPoliciesRequest());
  std::set<std::string> ids;
  for (const auto& rule : listed.policies()) ids.insert(rule.id());
  EXPECT_EQ(ids, (std::set<std::string>{"policy_1", "mine", "policy_2"}));
}

TEST(PolicyServer, EmptyRuleIsStoredWithAssignedId) {
  PolicyServer server;
  v1::RegisterPolicyRequest req;
  req.mutable_policy();  // present but empty
  const auto resp = server.register_policy(req);
  EXPECT_TRUE(resp.success());
  EXPECT_EQ(resp.policy_id(), "policy_1");
  // The empty glob matches only the empty key.
  EXPECT_EQ(server.evaluate_rules("read", "").matched_ids.size(), 1u);
  // The unset trigger reads as 0, which selects read. The unset action is allow, so the matched
  // ids are checked instead of the decision, which would be allow either way.
  EXPECT_TRUE(server.evaluate_rules("read", "k").matched_ids.empty());
}

TEST(PolicyServer, ReregisteringAnIdReplacesThePolicyWhole) {
  PolicyServer server;
  register_rule(server, "p", "first", "old*", kRead, kPolicyDeny);
  register_rule(server, "p", "second", "new*", kRead, kPolicyDeny);
  EXPECT_EQ(server.evaluate_rules("read", "old1").decision, kPolicyAllow);
  EXPECT_EQ(server.evaluate_rules("read", "new1").reason, "Denied by policy: second");
  const auto listed = *server.list_policies(v1::ListPoliciesRequest());
  ASSERT_EQ(listed.policies_size(), 1);
  EXPECT_EQ(listed.policies(0).name(), "second");
}

TEST(PolicyServer, ListFiltersBySubstringOfTheGlobText) {
  PolicyServer server;
  auto req = rule_request("lower", "n", "user:k", kRead, kPolicyAllow);
  req.mutable_policy()->set_expression("expr");
  (*req.mutable_policy()->mutable_metadata())["owner"] = "team";
  ASSERT_TRUE(server.register_policy(req).success());
  register_rule(server, "upper", "n", "USER:k", kRead, kPolicyAllow);
  register_rule(server, "star", "n", "*", kRead, kPolicyAllow);

  v1::ListPoliciesRequest filter;
  filter.set_pattern("user");
  const auto listed = *server.list_policies(filter);
  ASSERT_EQ(listed.policies_size(), 1);
  // The whole rule must come back, including the expression and metadata that evaluation does not
  // read. The bytes can be equal because the rule had its own id, so registration filled nothing
  // in.
  EXPECT_EQ(listed.policies(0).SerializeAsString(), req.policy().SerializeAsString());

  // The filter is text, not a glob: "*" selects only globs holding a star.
  filter.set_pattern("*");
  ASSERT_EQ(server.list_policies(filter)->policies_size(), 1);
  EXPECT_EQ(server.list_policies(v1::ListPoliciesRequest())->policies_size(), 3);
}

// Rules are counted as they are copied: a list whose answer would pass the encoding limit
// is refused, while a filter whose list fits is answered in full.
TEST(PolicyServer, ListIsRefusedOnceItsAnswerPassesTheLimit) {
  PolicyServer server;
  register_rule(server, "small", "n", "small:*", kRead, kPolicyAllow);
  // Seventeen names of 4194304 bytes add up to 71303168, past the limit of 67108864 before any
  // other field is counted.
  for (int i = 0; i < 17; ++i) {
    register_rule(server, "", std::string(4 << 20, 'n'), "big:*", kRead, kPolicyAllow);
  }
  auto over = server.list_policies(v1::ListPoliciesRequest());
  ASSERT_TRUE(over.is_err());
  EXPECT_EQ(over.error().code, ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_THAT(over.error().message,
              ::testing::MatchesRegex("Error, encoded message length too large: found [0-9]+ "
                                      "bytes, the limit is: 67108864 bytes"));
  v1::ListPoliciesRequest small;
  // The filter is applied before a rule is counted, so the large rules, whose glob is "big:*", use
  // up none of the budget.
  small.set_pattern("small");
  auto fits = server.list_policies(small);
  ASSERT_TRUE(fits.is_ok());
  EXPECT_EQ(fits->policies_size(), 1);
}

TEST(PolicyServer, DeleteRemovesOnceThenReportsNotFound) {
  PolicyServer server;
  const std::string id = register_rule(server, "", "n", "*", kRead, kPolicyDeny);
  v1::DeletePolicyRequest req;
  req.set_policy_id(id);
  const auto first = server.delete_policy(req);
  EXPECT_TRUE(first.success());
  EXPECT_TRUE(first.error().empty());
  const auto second = server.delete_policy(req);
  EXPECT_FALSE(second.success());
  // The first id assigned by a fresh server is policy_1, and a repeated deletion is answered
  // inside the response, not with a status.
  EXPECT_EQ(second.error(), "Policy 'policy_1' not found");
  EXPECT_TRUE(server.evaluate_rules("read", "k").matched_ids.empty());
}

TEST(PolicyServer, ConcurrentRegistrationsGetDistinctIds) {
  PolicyServer server;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock; the results are read after the joins.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ids[t].push_back(
            server.register_policy(rule_request("", "n", "*", kRead, kPolicyAllow)).policy_id());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // The set drops duplicates, so a size of 800 (4 threads times 200) proves every id distinct.
  // Finding policy_1 and policy_800 as well shows the numbering starts at 1 and reaches the last
  // registration.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_TRUE(all.contains("policy_1"));
  EXPECT_TRUE(all.contains("policy_" + std::to_string(kThreads * kPerThread)));
}

}  // namespace
}  // namespace brivak::grpc
