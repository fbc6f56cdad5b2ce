/*
 * Exercises the tool registry and the built-in text tools by calling McpServer directly, with no
 * gRPC channel or route table between. Small helpers build the request messages and unwrap the
 * results, and the tests compare the response fields or the returned error. Each test creates its
 * own server, so registrations never carry over from one test to another.
 */
#include "grpc/src/mcp_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

// Dereferences the result, so it suits calls that return a response; a refused registration still
// shows up as success() being false.
v1::RegisterToolResponse register_tool(McpServer& s, const std::string& name,
                                       std::vector<std::string> tags = {},
                                       const std::string& endpoint = "http://h",
                                       const std::string& description = "") {
  v1::RegisterToolRequest req;
  req.mutable_tool()->set_name(name);
  req.mutable_tool()->set_description(description);
  for (auto& t : tags) req.mutable_tool()->add_tags(t);
  req.set_handler_endpoint(endpoint);
  return *s.register_tool(req);
}

// Also unwraps the result, so an unknown tool is seen in the response's error text.
v1::ExecuteToolResponse execute(const McpServer& s, const std::string& name,
                                const std::string& input, const std::string& context = "") {
  v1::ExecuteToolRequest req;
  req.set_tool_name(name);
  req.set_input(input);
  req.set_context(context);
  return *s.execute_tool(req);
}

TEST(McpServer, BuiltinTools) {
  struct Case {
    std::string tool, input, output;
  };
  // The second reverse case mixes characters of 1, 2, 4 and 1 bytes, which a bytewise reversal
  // would corrupt. Uppercasing turns one sharp s into two letters, so the character count may
  // change. Literals such as "\x9F" "e" are split because e and a are hex digits and would
  // otherwise join the escape.
  const std::vector<Case> cases = {
      {"echo", "a \"b\"", "a \"b\""},
      {"length", "", "0"},
      {"length", "caf\xC3\xA9!", "6"},  // five characters, one of two bytes
      {"reverse", "abc", "cba"},
      {"reverse", "a\xC3\xA9\xF0\x9F\x98\x80z", "z\xF0\x9F\x98\x80\xC3\xA9" "a"},
      {"uppercase", "stra\xC3\x9F" "e", "STRASSE"},
      {"lowercase", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // final sigma
      {"lowercase", "ABC", "abc"},
  };
  McpServer s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    auto r = execute(s, c.tool, c.input);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.output(), c.output);
    EXPECT_EQ(r.error(), "");
  }
}

TEST(McpServer, BuiltinWinsOverRegisteredToolOfTheSameName) {
  McpServer s;
  EXPECT_TRUE(register_tool(s, "echo").success());
  // Had the registered entry been executed, the output would be a JSON object instead of the bare
  // input.
  EXPECT_EQ(execute(s, "echo", "hi").output(), "hi");
  v1::GetToolSchemaRequest g;
  g.set_tool_name("echo");
  EXPECT_TRUE(s.get_tool_schema(g)->has_tool());
  // An empty request carries no tags, which selects the whole registry; the four built-ins that
  // were not registered do not appear.
  EXPECT_EQ(s.list_tools({})->tools_size(), 1);

  // Built-in names are case-sensitive.
  auto r = execute(s, "Echo", "hi");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.output(), "");
  EXPECT_EQ(r.error(), "Tool 'Echo' not found");
}

TEST(McpServer, RegisteredToolAnswersCompactJsonWithEscaping) {
  McpServer s;
  // Registered twice under one key: the handler in the output and the description read back below
  // must both come from the second call.
  register_tool(s, "search", {}, "grpc://old");
  register_tool(s, "search", {}, "grpc://new", "second");  // replaces the first
  auto r = execute(s, "search", "say \"hi\"\n", "");
  EXPECT_TRUE(r.success());
  // Pins the key order and the escaping: in the raw string, the input's quotes and newline appear
  // as two-character escapes.
  EXPECT_EQ(r.output(),
            R"({"tool":"search","input":"say \"hi\"\n","context":"","result":)"
            R"("Tool executed successfully","handler":"grpc://new"})");
  v1::GetToolSchemaRequest g;
  g.set_tool_name("search");
  EXPECT_EQ(s.get_tool_schema(g)->tool().description(), "second");
}

TEST(McpServer, EmptyNameIsKeyedByUuid) {
  McpServer s;
  auto reg = register_tool(s, "");
  ASSERT_TRUE(reg.success());
  // 32 hex digits and 4 hyphens make 36. Index 14 follows groups of 8 and 4 digits with their
  // hyphens (8 + 1 + 4 + 1) and holds the version digit.
  EXPECT_EQ(reg.tool_name().size(), 36u);
  EXPECT_EQ(reg.tool_name()[14], '4');

  v1::GetToolSchemaRequest g;
  g.set_tool_name(reg.tool_name());
  auto schema = s.get_tool_schema(g);
  ASSERT_TRUE(schema->has_tool());
  // The generated key is not written back into the stored tool.
  EXPECT_EQ(schema->tool().name(), "");

  v1::UnregisterToolRequest u;
  u.set_tool_name(reg.tool_name());
  EXPECT_TRUE(s.unregister_tool(u)->success());
  // The same request again finds nothing left to remove.
  auto again = s.unregister_tool(u);
  EXPECT_FALSE(again->success());
  EXPECT_EQ(again->error(), "Tool '" + reg.tool_name() + "' not found");
  auto gone = s.get_tool_schema(g);
  EXPECT_FALSE(gone->has_tool());
  EXPECT_EQ(gone->error(), "Tool '" + reg.tool_name() + "' not found");
}

TEST(McpServer, RegisterWithoutToolStoresNothing) {
  McpServer s;
  v1::RegisterToolRequest req;
  // Setting the endpoint leaves the tool submessage absent, which is what has_tool() checks.
  req.set_handler_endpoint("x");
  auto r = s.register_tool(req);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->tool_name(), "");
  EXPECT_EQ(r->error(), "Tool is required");
  EXPECT_EQ(s.list_tools({})->tools_size(), 0);
}

TEST(McpServer, ListByTagsSelectsEachMatchingToolOnce) {
  McpServer s;
  register_tool(s, "t1", {"a"});
  register_tool(s, "t2", {"a", "b"});
  register_tool(s, "t3", {"c"});
  register_tool(s, "t4", {});
  struct Case {
    std::vector<std::string> tags, names;
  };
  // Tool t2 carries both wanted tags yet must be listed once; "A" matches nothing because tags are
  // case-sensitive.
  const std::vector<Case> cases = {
      {{}, {"t1", "t2", "t3", "t4"}},
      {{"a", "b"}, {"t1", "t2"}},
      {{"c"}, {"t3"}},
      {{"A"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tags));
    v1::ListToolsRequest req;
    for (auto& t : c.tags) req.add_tags(t);
    std::vector<std::string> names;
    auto listed = s.list_tools(req);
    for (const auto& tool : listed->tools()) names.push_back(tool.name());
    // Sorted so that the check does not depend on the order in which the map visits its entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
}

// Tools are counted as they are copied: a list whose answer would pass the encoding limit
// is refused, while a tag whose list fits is answered in full.
TEST(McpServer, ListIsRefusedOnceItsAnswerPassesTheLimit) {
  McpServer s;
  register_tool(s, "small", {"small"});
  // 17 descriptions of 4 MiB make 71303168 bytes, above the limit of 67108864, which is 16 times 4
  // MiB.
  for (int i = 0; i < 17; ++i) {
    register_tool(s, "big" + std::to_string(i), {"big"}, "http://h", std::string(4 << 20, 'd'));
  }
  v1::ListToolsRequest all;
  auto over = s.list_tools(all);
  ASSERT_TRUE(over.is_err());
  EXPECT_EQ(over.error().code, ::grpc::StatusCode::OUT_OF_RANGE);
  // The pattern leaves the size found open and pins the limit and the wording.
  EXPECT_THAT(over.error().message,
              ::testing::MatchesRegex("Error, encoded message length too large: found [0-9]+ "
                                      "bytes, the limit is: 67108864 bytes"));
  v1::ListToolsRequest small;
  // The big tools are still registered, but tools that do not match the tag are not counted, so
  // this list fits.
  small.add_tags("small");
  auto fits = s.list_tools(small);
  ASSERT_TRUE(fits.is_ok());
  EXPECT_EQ(fits->tools_size(), 1);
}

TEST(McpServer, HugeToolNamesAreCutInEveryEchoedText) {
  McpServer s;
  const std::string huge(300 * 1024, 'x');
  // The first 1024 characters are kept, then three dots mark the cut.
  const std::string expected = "Tool '" + std::string(1024, 'x') + "...' not found";
  v1::UnregisterToolRequest unregister;
  unregister.set_tool_name(huge);
  v1::GetToolSchemaRequest schema;
  schema.set_tool_name(huge);
  struct Case {
    const char* name;
    std::string text;
  };
  // Three methods report an unknown name, and all must give the same shortened text.
  const std::vector<Case> cases = {
      {"execute", execute(s, huge, "in").error()},
      {"unregister", s.unregister_tool(unregister)->error()},
      {"schema", s.get_tool_schema(schema)->error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, expected);
  }
}

}  // namespace
}  // namespace brivak::grpc
