/*
 * Drives the context service by calling its methods directly, with no network between, and
 * compares the answers with exact expected texts. Fixture tests turn short section lists into
 * request messages, pass them to a server over a store with mock embeddings, and look into that
 * store to see what a call left behind. GoogleTest builds a new fixture for each test, so episode
 * ids begin at 1 and follow the order of writes within the test. The lane, JSON and lifecycle
 * tests need no fixture and set up what they use themselves.
 */
#include "grpc/src/context_server.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "query/src/text/embedding_provider.h"

namespace brivak::grpc {
namespace {

// One requested section, written as a brace list. {"R", 1} is a type 1 section with priority 0, an
// empty query and no options.
struct SectionSpec {
  SectionSpec(std::string n, int32_t t, uint32_t p = 0, std::string q = "",
              std::map<std::string, std::string> o = {})
      : name(std::move(n)), type(t), priority(p), query(std::move(q)), options(std::move(o)) {}

  std::string name;
  // A plain integer rather than a SectionType, so that codes outside the enum, such as 9 and -1,
  // can be sent.
  int32_t type;
  uint32_t priority;
  std::string query;
  std::map<std::string, std::string> options;
};

class ContextServerTest : public ::testing::Test {
 protected:
  ContextServerTest()
      : store_(std::make_shared<memory::MemoryStore>(std::make_shared<query::MockEmbeddingProvider>())),
        server_(store_) {}

  // Expects only an OK status. A refused episode also arrives with that status and its reason in
  // `error`, so callers check that field themselves.
  v1::WriteEpisodeResponse write(const std::string& ns, const std::string& text, const std::string& metadata = "") {
    v1::WriteEpisodeRequest req;
    req.set_namespace_(ns);
    req.set_text(text);
    req.set_metadata_json(metadata);
    auto r = server_.write_episode(req);
    EXPECT_TRUE(r.is_ok());
    return *r;
  }

  // Kept apart from query() so that tests expecting an error status, or passing a call context,
  // can hand the message to the server themselves. Sections go in as listed; sorting them by
  // priority is left to the server.
  static v1::ContextQueryRequest request(const std::string& session, uint32_t limit, int32_t format,
                                         const std::vector<SectionSpec>& sections) {
    v1::ContextQueryRequest req;
    req.set_session_id(session);
    req.set_token_limit(limit);
    req.set_format(format);
    for (const SectionSpec& s : sections) {
      v1::ContextSection* out = req.add_sections();
      out->set_name(s.name);
      out->set_section_type(s.type);
      out->set_priority(s.priority);
      out->set_query(s.query);
      for (const auto& [k, v] : s.options) (*out->mutable_options())[k] = v;
    }
    return req;
  }

  // For queries that must succeed. The session id also serves as the namespace of sections that
  // have no "namespace" option.
  v1::ContextQueryResponse query(const std::string& session, uint32_t limit, int32_t format,
                                 const std::vector<SectionSpec>& sections) {
    auto r = server_.query(request(session, limit, format, sections));
    EXPECT_TRUE(r.is_ok());
    EXPECT_EQ(r->error(), "");
    return r.is_ok() ? *r : v1::ContextQueryResponse();
  }

  // The content of a query holding the one section `s` in namespace "ns".
  std::string one(const SectionSpec& s) {
    auto resp = query("ns", 1000, 0, {s});
    // The fallback text matches no expected content, so a missing section shows up as a readable
    // mismatch.
    return resp.sections_size() == 1 ? resp.sections(0).content() : "<no section>";
  }

  // Must stay declared before server_: members are initialised in declaration order, and the
  // server is built from this pointer.
  std::shared_ptr<memory::MemoryStore> store_;
  ContextServer server_;
};

TEST_F(ContextServerTest, SectionsRunByPriorityStablyUntilTheBudgetIsSpent) {
  // a and c share priority 5 and must keep their request order, while b with 1 goes first. d has
  // the largest 32-bit priority, which a signed comparison would read as -1 and wrongly put at the
  // front.
  auto resp = query("ns", 1000, 2,
                    {{"a", 3, 5, "x"}, {"b", 3, 1, "x"}, {"c", 3, 5, "x"}, {"d", 3, 4294967295u, "x"}});
  std::vector<std::string> names;
  for (const auto& s : resp.sections()) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "d"}));

  // Budget 0 counts as 1: the first section (by priority) runs whole, the next never.
  resp = query("", 0, 0, {{"R", 1, 1}, {"Q", 3, 0, "x"}});
  // Q has the lower priority number and starts because 0 used tokens are below 1. It uses 20,
  // which is no longer below 1, so R is not run.
  ASSERT_EQ(resp.sections_size(), 1);
  EXPECT_EQ(resp.context(), "# Q (Query)\n[SQL: x]\n");
  EXPECT_EQ(resp.total_tokens(), 20u);
  EXPECT_EQ(resp.sections(0).token_count(), 20u);
  EXPECT_FALSE(resp.sections(0).truncated());

  // A budget of 21 lets the second section start and take `used` far past it.
  resp = query("", 21, 0, {{"Q", 3, 0, "x"}, {"R", 1, 1}, {"S", 3, 2, "y"}});
  // After Q, 20 is below 21, so R starts and carries the total past the budget. S is then left
  // out.
  EXPECT_EQ(resp.sections_size(), 2);
  EXPECT_GT(resp.total_tokens(), 21u);
}

TEST_F(ContextServerTest, JoinedSectionsReachTheContextInEveryFormat) {
  for (int i = 0; i < 3; ++i) write("b1", "episode " + std::to_string(i));
  const std::vector<SectionSpec> sections = {{"Q", 3, 5, "x"}, {"R", 1, 1}};
  // The sections are requested as Q, R but appear as R, Q because priority 1 goes before 5. Each
  // section ends with its own line feed and the separator starts with another, hence the blank
  // line above the dashes.
  const std::string joined = "# R (Recent)\nnamespace=b1 episodes=3\n\n---\n# Q (Query)\n[SQL: x]\n";
  // The unknown codes 7 and -1 must give the same wrapper as 0. Formats 2 and 3 join the sections
  // without any wrapper.
  const struct {
    int32_t format;
    std::string context;
  } cases[] = {
      {0, "<context tokens=\"53\" budget=\"1000\" truncated=\"false\">\n" + joined + "\n</context>"},
      {7, "<context tokens=\"53\" budget=\"1000\" truncated=\"false\">\n" + joined + "\n</context>"},
      {-1, "<context tokens=\"53\" budget=\"1000\" truncated=\"false\">\n" + joined + "\n</context>"},
      {1, "{\"body\":" + nlohmann::json(joined).dump() +
              ",\"exact_tokens\":53,\"budget\":1000,\"truncated\":false,\"facts\":[]}"},
      {2, joined},
      {3, joined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto resp = query("b1", 1000, c.format, sections);
    EXPECT_EQ(resp.context(), c.context);
    // The total is the same with and without a wrapper, so the wrapper's own text is not counted.
    EXPECT_EQ(resp.total_tokens(), 53u);
    ASSERT_EQ(resp.sections_size(), 2);
    EXPECT_EQ(resp.sections(0).content(), "# R (Recent)\nnamespace=b1 episodes=3\n");
  }
}

TEST_F(ContextServerTest, NoSectionsAndOneSectionContexts) {
  const struct {
    int32_t format;
    // With no sections, format 0 closes the wrapper directly after its opening line, whereas a
    // joined body is followed by a line feed of its own.
    std::string empty;
  } cases[] = {
      {0, "<context tokens=\"0\" budget=\"100\" truncated=\"false\">\n</context>"},
      {1, "{\"body\":\"\",\"exact_tokens\":0,\"budget\":100,\"truncated\":false,\"facts\":[]}"},
      {2, ""},
      {3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto resp = query("n", 100, c.format, {});
    EXPECT_EQ(resp.context(), c.empty);
    EXPECT_EQ(resp.total_tokens(), 0u);
    EXPECT_EQ(resp.sections_size(), 0);
    // One section is the context unchanged, whatever the format.
    EXPECT_EQ(query("n", 100, c.format, {{"Recent", 1}}).context(), "# Recent (Recent)\nnamespace=n episodes=0\n");
  }
  // A spent budget marks the wrapper truncated.
  auto resp = query("", 21, 0, {{"Q", 3, 0, "x"}, {"R", 1, 1}});
  // Q leaves 1 of the 21 tokens, so R still runs and overshoots. The expected text takes the total
  // from the answer itself, so this check pins the flag and the layout, not the count.
  EXPECT_EQ(resp.context(), "<context tokens=\"" + std::to_string(resp.total_tokens()) +
                                "\" budget=\"21\" truncated=\"true\">\n# Q (Query)\n[SQL: x]\n\n---\n"
                                "# R (Recent)\nnamespace= episodes=0\n\n</context>");
}

TEST_F(ContextServerTest, DocumentSections) {
  write("ns", "first");
  write("ns", "second episode");
  // A doc_id that parses is looked up and reported as missing if absent; one that does not parse
  // falls back to the path line, which shows the section's query. The border is 2^64-1:
  // 18446744073709551615 is looked up, one more is not a number. The last row finds nothing
  // because episode 1 exists in "ns", not in "other".
  const struct {
    std::map<std::string, std::string> options;
    std::string content;
  } cases[] = {
      {{{"doc_id", "+2"}}, "# D\nsecond episode\n"},
      {{{"doc_id", "2"}}, "# D\nsecond episode\n"},
      {{{"doc_id", "0002"}}, "# D\nsecond episode\n"},
      {{{"doc_id", "99"}}, "# D\n[episode 99 not found]\n"},
      {{{"doc_id", "18446744073709551615"}}, "# D\n[episode 18446744073709551615 not found]\n"},
      {{{"doc_id", "18446744073709551616"}}, "# D\n[path: p/q]\n"},
      {{{"doc_id", "-2"}}, "# D\n[path: p/q]\n"},
      {{{"doc_id", "2a"}}, "# D\n[path: p/q]\n"},
      {{{"doc_id", " 2"}}, "# D\n[path: p/q]\n"},
      {{{"doc_id", "+"}}, "# D\n[path: p/q]\n"},
      {{{"doc_id", "++2"}}, "# D\n[path: p/q]\n"},
      {{{"doc_id", ""}}, "# D\n[path: p/q]\n"},
      {{}, "# D\n[path: p/q]\n"},
      {{{"doc_id", "1"}, {"namespace", "other"}}, "# D\n[episode 1 not found]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(one({"D", 0, 0, "p/q", c.options}), c.content);
  }
}

TEST_F(ContextServerTest, IngestWritesARealEpisodeAndWinsOverDocId) {
  write("ns", "first");
  // With both options present the text is stored, and episode 1 is not shown.
  const std::string content = one({"I", 0, 0, "", {{"episode_text", "ingested text"}, {"doc_id", "1"}}});
  // The lag is a measured time that differs between runs, so the text before it and after it are
  // checked separately. The id is 2 because "first" took 1.
  EXPECT_EQ(content.rfind("# I (ingested)\nepisode_id=2 lag_us=", 0), 0u) << content;
  EXPECT_NE(content.find(" lexical=true\n"), std::string::npos) << content;
  EXPECT_EQ(store_->episode_text("ns", 2), "ingested text");
  // An empty value is stored too.
  EXPECT_EQ(one({"I", 0, 0, "", {{"episode_text", ""}}}).rfind("# I (ingested)\nepisode_id=3 ", 0), 0u);
  // Ids 2 and 3 went to the two ingests, so sections and write_episode draw from one sequence.
  EXPECT_EQ(write("ns", "next").episode_id(), 4u);
}

TEST_F(ContextServerTest, RecentCountsTheSectionsNamespace) {
  write("a", "x");
  write("a", "y");
  EXPECT_EQ(one({"R", 1, 0, "", {{"namespace", "a"}}}), "# R (Recent)\nnamespace=a episodes=2\n");
  EXPECT_EQ(one({"R", 1}), "# R (Recent)\nnamespace=ns episodes=0\n");
  // An option that is present but empty names the empty namespace; it does not fall back to the
  // session's "ns".
  EXPECT_EQ(one({"R", 1, 0, "", {{"namespace", ""}}}), "# R (Recent)\nnamespace= episodes=0\n");
  EXPECT_EQ(one({"H", 9}), "# H\n");
  EXPECT_EQ(one({"H", -1}), "# H\n");
}

TEST_F(ContextServerTest, SearchRendersTheCompiledContextWithinWhatIsLeft) {
  for (const char* t : {"apple pie", "apple tart recipe", "banana bread"}) write("b1", t);
  const SectionSpec search{"s", 2, 0, "apple", {{"lanes", "bm25"}}};
  auto resp = query("b1", 100, 0, {search});
  // A lone section becomes the context unchanged, so this wrapper is the search section's own
  // output and is not wrapped again. The total is 8 + 14 = 22, and "banana bread" does not match.
  EXPECT_EQ(resp.context(),
            "<context tokens=\"22\" budget=\"100\" truncated=\"false\">\n"
            "  <fact ep=\"1\" trust=\"0.50\" tokens=\"8\">apple pie</fact>\n"
            "  <fact ep=\"2\" trust=\"0.42\" tokens=\"14\">apple tart recipe</fact>\n</context>");
  EXPECT_EQ(resp.total_tokens(), 22u);

  // The search gets the budget minus what the Query section used: 30 - 20 leaves room
  // for one fact of 8 tokens.
  resp = query("b1", 30, 2, {{"Q", 3, 0, "x"}, {"s", 2, 1, "apple", {{"lanes", "bm25"}}}});
  ASSERT_EQ(resp.sections_size(), 2);
  // The first fact takes 8 of the 10 tokens left, and the second, with 14, does not fit in the
  // remaining 2. The heading above the fact adds nothing to the count.
  EXPECT_EQ(resp.sections(1).token_count(), 8u);
  EXPECT_EQ(resp.sections(1).content(), "### Memory 1\napple pie\n");
  EXPECT_EQ(resp.total_tokens(), 28u);

  // Format 3 writes the plain fact texts.
  resp = query("b1", 100, 3, {search});
  EXPECT_EQ(resp.context(), "apple pie\n\napple tart recipe");
}

TEST(ContextLanes, OptionTable) {
  const struct {
    std::optional<std::string_view> value;
    // Field order: the BM25, trigram and vector weights, then the three switches in the same
    // order.
    memory::LaneConfig want;
  } cases[] = {
      {std::nullopt, {0.6f, 0.4f, 0.0f, true, true, false}},
      {"BM25", {0.6f, 0.4f, 0.0f, true, true, false}},
      {"", {0.6f, 0.4f, 0.0f, true, true, false}},
      {"bm25", {1.0f, 0.0f, 0.0f, true, false, false}},
      {"trigram", {0.0f, 1.0f, 0.0f, false, true, false}},
      {"all", {0.4f, 0.2f, 0.4f, true, true, true}},
      {"hybrid", {0.4f, 0.2f, 0.4f, true, true, true}},
      {"three_lane", {0.4f, 0.2f, 0.4f, true, true, true}},
      {"three_lane ", {0.6f, 0.4f, 0.0f, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<absent>")));
    const memory::LaneConfig got = lanes_for_option(c.value);
    EXPECT_EQ(got.bm25_weight, c.want.bm25_weight);
    EXPECT_EQ(got.trigram_weight, c.want.trigram_weight);
    EXPECT_EQ(got.vector_weight, c.want.vector_weight);
    EXPECT_EQ(std::tie(got.use_bm25, got.use_trigram, got.use_vector),
              std::tie(c.want.use_bm25, c.want.use_trigram, c.want.use_vector));
  }
}

TEST_F(ContextServerTest, AnswerPastTheLimitIsRefusedWhileBuilt) {
  write("big", std::string(1 << 20, 'z'));
  // Each section repeats the 1 MiB episode, so the section contents alone would come to 70 MiB.
  std::vector<SectionSpec> sections(70, SectionSpec{"D", 0, 0, "", {{"doc_id", "1"}}});
  // The largest possible token limit keeps the token budget from ending the query before the size
  // limit does.
  auto r = server_.query(request("big", 4294967295u, 2, sections));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code, ::grpc::StatusCode::OUT_OF_RANGE);
  // The byte count after this prefix depends on how far the answer had grown when it was given up,
  // so it is not compared.
  EXPECT_EQ(r.error().message.rfind("Error, encoded message length too large: found ", 0), 0u);
  // Thirty copies fit.
  sections.erase(sections.begin() + 30, sections.end());
  // The text appears both in each section and in the joined context, so these 30 copies make an
  // answer of roughly 60 MiB.
  auto ok = server_.query(request("big", 4294967295u, 2, sections));
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok->sections_size(), 30);
}

TEST_F(ContextServerTest, CancelledCallStopsBeforeTheNextSection) {
  CallContext cancelled(std::nullopt, nullptr, std::make_shared<std::atomic<bool>>(true));
  // The one section would store an episode if it ran, so the missing episode 1 below proves that
  // cancellation is checked even before the first section.
  auto r = server_.query(request("ns", 100, 0, {{"I", 0, 0, "", {{"episode_text", "never"}}}}), cancelled);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().code, ::grpc::StatusCode::CANCELLED);
  EXPECT_EQ(store_->episode_text("ns", 1), std::nullopt);
}

TEST_F(ContextServerTest, WriteEpisodeChecksTextAndMetadata) {
  // The second row has both faults and must report the text, so the text is checked before the
  // metadata. A text of spaces counts as not empty. In "{} x" the reader stops at the x, the
  // fourth character, hence column 4.
  const struct {
    std::string text;
    std::string metadata;
    std::string error_prefix;  // empty: success
  } cases[] = {
      {"", "", "text must not be empty"},
      {"", "{} x", "text must not be empty"},
      {"  ", "", ""},
      {"t", "{} ", ""},
      {"t", "{}\t\r\n ", ""},
      {"t", " [1, \"a\", {\"k\": null}] ", ""},
      {"t", "7", ""},
      {"t", "\"s\"", ""},
      {"t", "{} x", "invalid metadata_json: [json.exception.parse_error.101] parse error at line 1, column 4"},
      {"t", "{}\f", "invalid metadata_json: "},
      {"t", "{} {}", "invalid metadata_json: "},
      {"t", "[1,", "invalid metadata_json: "},
      {"t", " ", "invalid metadata_json: "},
      {"t", std::string(30000, '['), "invalid metadata_json: "},
  };
  // The id the next accepted write must get; it advances only on success. The first two rows are
  // refused and the third must still get id 1, so a refused write uses up no id.
  uint64_t next_id = 1;
  for (const auto& c : cases) {
    // Cut short because one row's metadata is 30000 brackets long.
    SCOPED_TRACE(c.metadata.substr(0, 20));
    v1::WriteEpisodeResponse resp = write("w", c.text, c.metadata);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(resp.error(), "");
      EXPECT_EQ(resp.episode_id(), next_id);
      EXPECT_TRUE(resp.lexical());
      EXPECT_TRUE(resp.enrichment_queued());
      auto ep = store_->get_episode("w", next_id++);
      ASSERT_TRUE(ep.is_ok());
      // Empty metadata is stored as absent; any other is kept byte for byte, surrounding blanks
      // included.
      EXPECT_EQ(ep->metadata, c.metadata.empty() ? std::nullopt : std::optional<std::string>(c.metadata));
    } else {
      EXPECT_EQ(resp.error().rfind(c.error_prefix, 0), 0u) << resp.error();
      EXPECT_EQ(resp.episode_id(), 0u);
      EXPECT_EQ(resp.hlc_timestamp(), 0u);
      EXPECT_FALSE(resp.lexical());
      EXPECT_FALSE(resp.enrichment_queued());
    }
  }
  // Six rows are accepted, so next_id ends at 7 and the namespace must hold exactly 6 episodes.
  EXPECT_EQ(store_->read_namespace("w", [](const memory::NamespaceIndexes* n) { return n->episodes.size(); }),
            next_id - 1);
}

TEST_F(ContextServerTest, WriteEpisodeKeepsAnExplicitValidFromAndCountsUp) {
  v1::WriteEpisodeRequest req;
  req.set_namespace_("");
  req.set_text("a");
  // The field tracks presence, so an explicit 0 differs from an unset field: the first episode
  // keeps 0, while the second, written after the field is cleared, gets a start above 0.
  req.set_t_valid_from(0);
  auto first = server_.write_episode(req);
  req.clear_t_valid_from();
  auto second = server_.write_episode(req);
  ASSERT_TRUE(first.is_ok() && second.is_ok());
  EXPECT_EQ(first->episode_id(), 1u);
  EXPECT_EQ(second->episode_id(), 2u);
  EXPECT_GT(second->hlc_timestamp(), first->hlc_timestamp());
  EXPECT_EQ(store_->get_episode("", 1)->t_valid_from, 0u);
  EXPECT_GT(store_->get_episode("", 2)->t_valid_from, 0u);
}

// The metadata check keeps no recursion: a million nested arrays pass on a 1 MiB stack.
TEST(ContextJson, DeepNestingOnASmallStack) {
  struct Job {
    std::string text;
    // Starts as a text, so the final comparison with nullopt fails if the check never ran.
    std::optional<std::string> result = std::string("not run");
  } job;
  job.text = std::string(1000000, '[') + std::string(1000000, ']');
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1,048,576 bytes for 1,000,000 levels leaves about one byte per level, so a parser that called
  // itself for each bracket would overflow the stack.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  j->result = check_json_document(j->text);
                  return nullptr;
                },
                &job),
            0);
  // The thread works on `job` through a pointer into this stack frame, so it must have ended
  // before the result is read or the frame goes away.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.result, std::nullopt);
}

TEST_F(ContextServerTest, EstimateTokens) {
  const struct {
    // The last two non-empty texts take two and four bytes in UTF-8 and count 1 each, so the
    // result does not follow the byte length.
    std::string content;
    uint32_t tokens;
  } cases[] = {{"hello world", 10}, {"ation", 3}, {"a<|endoftext|>b", 3}, {"\r\n", 2},
               {"é", 1},           {"😀", 1},    {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    v1::EstimateTokensRequest req;
    req.set_content(c.content);
    req.set_model("any");
    EXPECT_EQ(server_.estimate_tokens(req)->token_count(), c.tokens);
  }
}

TEST_F(ContextServerTest, FormatContext) {
  // Format 0 leaves quotes as they are, while format 1 escapes quotes, backslashes and control
  // characters as JSON. Format 2 keeps its blank middle line even for empty content.
  const struct {
    int32_t format;
    std::string content;
    std::string formatted;
  } cases[] = {
      {0, "say \"hi\"", "<toon>say \"hi\"</toon>"},
      {7, "say \"hi\"", "<toon>say \"hi\"</toon>"},
      {-1, "say \"hi\"", "<toon>say \"hi\"</toon>"},
      {1, "say \"hi\"", "{\"content\":\"say \\\"hi\\\"\"}"},
      {1, "a\nb\\\x01", "{\"content\":\"a\\nb\\\\\\u0001\"}"},
      {2, "say \"hi\"", "```\nsay \"hi\"\n```"},
      {3, "say \"hi\"", "say \"hi\""},
      {2, "", "```\n\n```"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    v1::FormatContextRequest req;
    req.set_content(c.content);
    req.set_format(c.format);
    EXPECT_EQ(server_.format_context(req)->formatted(), c.formatted);
  }
}

TEST(ContextServerLifecycle, DroppingTheServerStopsTheDaemonAndReleasesTheStore) {
  auto store = std::make_shared<memory::MemoryStore>(std::make_shared<query::MockEmbeddingProvider>());
  auto daemon = std::make_unique<memory::MemoryLifecycleDaemon>(store, std::chrono::milliseconds(1));
  ASSERT_TRUE(daemon->start().is_ok());
  // A plain pointer, since the server takes over the daemon. It is valid only while the server
  // lives, so it is not used after the routes are dropped.
  const memory::MemoryLifecycleDaemon* watched = daemon.get();
  auto server = std::make_shared<ContextServer>(store, std::move(daemon));
  EXPECT_TRUE(watched->running());
  // Held by pointer so the test can destroy the routes, the last holder of the server, at a chosen
  // moment.
  auto routes = std::make_unique<RouteTable>();
  ASSERT_TRUE(register_context_service(*routes, server).is_ok());
  for (const char* m : {"Query", "WriteEpisode", "EstimateTokens", "FormatContext"}) {
    const Route* r = routes->find(std::string("/brivak.v1.ContextService/") + m);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->has_handler());
  }
  EXPECT_EQ(routes->find("/brivak.v1.ContextService/EstimateTokens")->placement, Placement::kInline);
  EXPECT_EQ(routes->find("/brivak.v1.ContextService/Query")->placement, Placement::kWorkerPool);
  server.reset();
  EXPECT_TRUE(watched->running());  // the routes still hold the server
  routes.reset();
  // The daemon's thread held the store: it has ended and let go.
  EXPECT_EQ(store.use_count(), 1);
}

TEST_F(ContextServerTest, HugeKeyOfBadMetadataIsCutInTheError) {
  // The reader's message quotes the unterminated key it last read; the echo is cut to 1 KiB.
  const std::string prefix = "invalid metadata_json: [json.exception.parse_error.101]";
  // An opening quote followed by 307,200 bytes of key with no closing quote.
  const v1::WriteEpisodeResponse resp = write("w", "t", "{\"" + std::string(300 * 1024, 'k'));
  EXPECT_EQ(resp.error().rfind(prefix, 0), 0u) << resp.error().substr(0, 200);
  // The bound is the service's own prefix, 1024 bytes of the reader's message and 3 for the dots
  // that mark the cut.
  EXPECT_LE(resp.error().size(), std::string("invalid metadata_json: ").size() + 1024 + 3);
  EXPECT_TRUE(resp.error().ends_with("kkk...")) << resp.error().substr(resp.error().size() - 40);
  EXPECT_EQ(resp.episode_id(), 0u);
}

}  // namespace
}  // namespace brivak::grpc
