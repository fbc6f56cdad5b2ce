/*
 * Pins the exact texts of the JSON request protocol, from request frame to written answer. Frame
 * tests send text through handle_message, which reads the request, then its payload, and acts on
 * the store or the push starter. Payload tests parse a value with parse_ws_json first and hand it
 * to a single record reader, so their errors carry no position while errors of frame text do.
 * Stores are local to a test, so state passes only between requests of the same test, where their
 * order matters. A recording push starter takes the place of the connection's push side.
 */
#include "grpc/src/ws/ws_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivak::grpc {
namespace {

// Passes no push starter, so a "subscribe" sent through here is answered as on a gateway without a
// change log.
std::string answer(WsKvStore& kv, std::string_view text) { return write_ws_response(handle_message(text, kv)); }

// Counts the innermost value as one level, so the text holds levels - 1 pairs of brackets:
// nested(3, "1") gives [[1]], and nested(128, "1") opens 127 arrays.
std::string nested(int levels, std::string_view innermost) {
  std::string s;
  for (int i = 1; i < levels; ++i) s += "[";
  s += innermost;
  for (int i = 1; i < levels; ++i) s += "]";
  return s;
}

TEST(WsProtocol, AnswersByType) {
  struct Case {
    const char* request;
    const char* expected;
  };
  // The type is matched exactly, so "PING" and "ping " are unknown. Without a push starter the
  // "subscribe" payload is not looked at: 42 and an absent payload get the same answer. Request
  // "7" shows that members may come in any order and that unknown ones are skipped. The next case
  // echoes an id holding a control character, an é, a quote and a backslash: the é goes out as its
  // two UTF-8 bytes, the others escaped.
  const Case cases[] = {
      {R"({"id":"1","type":"sql","payload":{"query":"DROP TABLE t","params":[1,null]}})",
       R"({"id":"1","type":"result","payload":{"message":"SQL execution via WebSocket","query":"DROP TABLE t","note":"Wire to SqlBridge for full execution"}})"},
      {R"({"id":"2","type":"subscribe","payload":42})", R"({"id":"2","type":"error","payload":{"message":"CDC not enabled"}})"},
      {R"({"id":"3","type":"subscribe"})", R"({"id":"3","type":"error","payload":{"message":"CDC not enabled"}})"},
      {R"({"id":"4","type":"PING"})", R"({"id":"4","type":"error","payload":{"message":"Unknown message type: PING"}})"},
      {R"({"id":"5","type":"ping "})", R"({"id":"5","type":"error","payload":{"message":"Unknown message type: ping "}})"},
      {R"({"id":"6","type":""})", R"({"id":"6","type":"error","payload":{"message":"Unknown message type: "}})"},
      {R"({"x":[1,{"y":2}],"payload":null,"type":"kv_delete","id":"7","z":1})",
       R"({"id":"7","type":"error","payload":{"message":"Invalid payload: invalid type: null, expected struct KvDeletePayload"}})"},
      {R"({"id":"\u0001é\"\\","type":"nope"})",
       "{\"id\":\"\\u0001\xc3\xa9\\\"\\\\\",\"type\":\"error\",\"payload\":{\"message\":\"Unknown message type: nope\"}}"},
      {R"({"id":"8","type":"sql","payload":{"query":"x","params":5}})",
       R"({"id":"8","type":"error","payload":{"message":"Invalid SQL payload: invalid type: integer `5`, expected a sequence"}})"},
      {R"({"id":"9","type":"sql","payload":[]})",
       R"({"id":"9","type":"error","payload":{"message":"Invalid SQL payload: invalid length 0, expected struct SqlPayload with 2 elements"}})"},
  };
  WsKvStore kv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Compares the whole written text, so member order and the absence of spaces are checked along
    // with the values.
    EXPECT_EQ(answer(kv, c.request), c.expected);
  }
}

// A frame that can't be read as a request is answered with an empty id, even where an id was read
// before the failure, as in {"id":"a"}.
TEST(WsProtocol, RefusedFramesAnswerWithEmptyIdAndReaderPosition) {
  struct Case {
    std::string request;
    std::string message;
  };
  // The column is that of the last character consumed, counted from 1 on each line. In {"id":5 the
  // 5 is character 7; a repeated "id" is reported at the closing quote of the second name,
  // character 14; a missing "type" only shows at the closing brace, character 10. Empty text gives
  // column 0. In the nesting case 28 characters come before the arrays, so the 127th bracket
  // stands at column 155; it is the 128th level, counting the request object. Depth thus counts
  // inside the ignored member "x" too.
  const Case cases[] = {
      {"", "Invalid JSON: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "Invalid JSON: EOF while parsing a value at line 2 column 1"},
      {R"({"id":5,"type":"ping"})", "Invalid JSON: invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","id":"b","type":"ping"})", "Invalid JSON: duplicate field `id` at line 1 column 14"},
      {R"({"id":"a"})", "Invalid JSON: missing field `type` at line 1 column 10"},
      {R"(["7"])", "Invalid JSON: invalid length 1, expected struct WsRequest with 3 elements at line 1 column 5"},
      {R"(["7","ping",null,1])", "Invalid JSON: trailing characters at line 1 column 18"},
      {R"({"id":"1","type":"ping"} x)", "Invalid JSON: trailing characters at line 1 column 26"},
      {R"("ping")", "Invalid JSON: invalid type: string \"ping\", expected struct WsRequest at line 1 column 6"},
      {R"({"id":"1","type":"ping",})", "Invalid JSON: trailing comma at line 1 column 25"},
      {"{\"id\":\"1\",\"type\":\"ping\",\"x\":" + nested(128, "1") + "}",
       "Invalid JSON: recursion limit exceeded at line 1 column 155"},
  };
  WsKvStore kv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const WsResponse r = handle_message(c.request, kv);
    EXPECT_EQ(r.id, "");
    EXPECT_EQ(r.type, "error");
    EXPECT_EQ(r.payload.dump(), WsJson({{"message", c.message}}).dump());
  }
}

TEST(WsProtocol, NestingLimitCountsTheRequestAsFirstLevel) {
  WsKvStore kv;
  // The request object is level 1; the payload nests 126 more arrays: 127 levels read.
  const std::string ok = R"({"id":"1","type":"ping","payload":)" + nested(127, "0") + "}";
  EXPECT_EQ(handle_message(ok, kv).type, "pong");
  // One array more than above: 127 arrays inside the request object make 128 levels, the first
  // depth refused.
  const std::string deep = R"({"id":"1","type":"ping","payload":)" + nested(128, "0") + "}";
  const WsResponse r = handle_message(deep, kv);
  EXPECT_EQ(r.type, "error");
  EXPECT_NE(r.payload["message"].get<std::string>().find("recursion limit exceeded"), std::string::npos);
}

// The array form may leave out the payload, but not the type: ["7"] is refused in the test above.
// A ping succeeds whatever its payload holds.
TEST(WsProtocol, ArrayRequestAndPing) {
  WsKvStore kv;
  const WsResponse r = handle_message(R"(["7","ping"])", kv);
  EXPECT_EQ(r.id, "7");
  EXPECT_EQ(r.type, "pong");
  const uint64_t first = r.payload["ts"].get<uint64_t>();
  const WsResponse again = handle_message(R"({"id":"8","type":"ping","payload":{"anything":[1,2]}})", kv);
  // Two pings may get the same "ts", so the check is for not going backwards, not for growth.
  EXPECT_GE(again.payload["ts"].get<uint64_t>(), first);
  const std::string text = write_ws_response(again);
  // rfind from position 0 is a prefix test; the text after "ts": can't be known in advance.
  EXPECT_EQ(text.rfind(R"({"id":"8","type":"pong","payload":{"ts":)", 0), 0u) << text;
}

TEST(WsProtocol, KeyValueRoundTrip) {
  WsKvStore kv;
  struct Step {
    const char* request;
    const char* expected;
  };
  // The steps share one store and must run in this order. Step 2 uses the array form without a
  // namespace, and step 3 finds the value under "default" by name. Step 4 repeats "key": the later
  // "k" replaces "x", so "v" is overwritten by "w", which step 5 reads. Step 6 shows that the same
  // key in another namespace is separate. Deleting reports whether the key existed, so step 8 gets
  // false.
  const Step steps[] = {
      {R"({"id":"1","type":"kv_get","payload":{"key":"k"}})", R"({"id":"1","type":"result","payload":{"found":false}})"},
      {R"({"id":"2","type":"kv_put","payload":["k","v"]})", R"({"id":"2","type":"result","payload":{"ok":true}})"},
      {R"({"id":"3","type":"kv_get","payload":{"namespace":"default","key":"k"}})",
       R"({"id":"3","type":"result","payload":{"found":true,"value":"v"}})"},
      {R"({"id":"4","type":"kv_put","payload":{"key":"x","key":"k","value":"w","namespace":"default"}})",
       R"({"id":"4","type":"result","payload":{"ok":true}})"},
      {R"({"id":"5","type":"kv_get","payload":["k"]})", R"({"id":"5","type":"result","payload":{"found":true,"value":"w"}})"},
      {R"({"id":"6","type":"kv_get","payload":{"key":"k","namespace":"other"}})",
       R"({"id":"6","type":"result","payload":{"found":false}})"},
      {R"({"id":"7","type":"kv_delete","payload":{"key":"k"}})", R"({"id":"7","type":"result","payload":{"deleted":true}})"},
      {R"({"id":"8","type":"kv_delete","payload":{"key":"k"}})", R"({"id":"8","type":"result","payload":{"deleted":false}})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    EXPECT_EQ(answer(kv, s.request), s.expected);
  }
  // Looks into the store directly, as an answer could not show that nothing was written under the
  // dropped first key.
  EXPECT_EQ(kv.peek("default", "x"), std::nullopt) << "the last \"key\" wins";
}

TEST(WsProtocol, PayloadRecordErrors) {
  struct Case {
    const char* payload;
    const char* message;
  };
  // A negative integer has the right type but a bad value, while anything with a fraction or
  // exponent is a floating point, even 1e2, which is printed as 100.0. 18446744073709551616 is one
  // above the largest u64, so it is read as a floating point and refused by type. An explicit null
  // is not taken as an absent field and does not get the default. An array needs at least key and
  // value, and five elements are one too many.
  const Case cases[] = {
      {R"({"key":"k","value":"v","ttl_seconds":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"key":"k","value":"v","ttl_seconds":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"key":"k","value":"v","ttl_seconds":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"key":"k","value":"v","ttl_seconds":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"key":"k","value":"v","ttl_seconds":null})", "invalid type: null, expected u64"},
      {R"({"key":"k","value":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"value":"v"})", "missing field `key`"},
      {R"(["k"])", "invalid length 1, expected struct KvPutPayload with 4 elements"},
      {R"(["k","v","n",1,2])", "invalid length 5, expected fewer elements in array"},
      {R"({"key":{},"value":"v"})", "invalid type: map, expected a string"},
      {R"({"key":[],"value":"v"})", "invalid type: sequence, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct KvPutPayload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto v = parse_ws_json(c.payload);
    // The payload must be valid JSON here; a failure at this point would mean the case never
    // reached the record reader.
    ASSERT_TRUE(v.is_ok()) << v.error().text;
    auto p = read_kv_put_payload(*v);
    ASSERT_TRUE(p.is_err());
    EXPECT_EQ(p.error().text, c.message);
  }
}

// The largest u64 must survive exactly, without passing through a double, which would round it.
TEST(WsProtocol, KvPutTtlValues) {
  auto v = parse_ws_json(R"({"key":"k","value":"v","ttl_seconds":18446744073709551615})");
  ASSERT_TRUE(v.is_ok());
  auto p = read_kv_put_payload(*v);
  ASSERT_TRUE(p.is_ok()) << p.error().text;
  EXPECT_EQ(p->ttl_seconds, UINT64_MAX);
  EXPECT_EQ(p->ns, "default");
}

TEST(WsProtocol, SubscribePayloadRecord) {
  struct Case {
    const char* payload;
    const char* error;  // nullptr: reads
  };
  // Each field has a default, so an empty array or object reads. The elements of "operations" are
  // checked to be strings, and a lone string is not accepted as a list of one.
  const Case cases[] = {
      {"[]", nullptr},
      {"{}", nullptr},
      {R"({"tables":["a"],"operations":["insert"],"start_sequence":5})", nullptr},
      {R"({"operations":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"tables":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"7", "invalid type: integer `7`, expected struct SubscribePayload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto v = parse_ws_json(c.payload);
    ASSERT_TRUE(v.is_ok());
    auto p = read_subscribe_payload(*v);
    if (c.error == nullptr) {
      EXPECT_TRUE(p.is_ok());
    } else {
      ASSERT_TRUE(p.is_err());
      EXPECT_EQ(p.error().text, c.error);
    }
  }
}

TEST(WsProtocol, JsonSyntaxErrors) {
  // In order: an unclosed object, an array ending after a comma, a missing colon, a cut literal, a
  // leading zero, an unknown escape, a raw control character in a string, a minus without digits,
  // a number beyond the range of a double, and a high surrogate without its partner.
  const char* cases[] = {"{", "[1,", "{\"a\" 1}", "tru", "01", "\"\\x\"", "\"a\x01\"", "-", "1e999", "\"\\ud800\""};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto v = parse_ws_json(c);
    ASSERT_TRUE(v.is_err());
    EXPECT_NE(v.error().text.find(" at line 1 column "), std::string::npos) << v.error().text;
  }
  // The surrogate pair must join into one four-byte UTF-8 character, and spaces around the value
  // are allowed.
  auto ok = parse_ws_json(R"( {"s":"\ud83d\ude00\n","n":-0,"m":-9223372036854775808} )");
  ASSERT_TRUE(ok.is_ok()) << ok.error().text;
  EXPECT_EQ((*ok)["s"].get<std::string>(), "\xF0\x9F\x98\x80\n");
  // An integer can't hold a negative zero, so -0 is kept as a floating point.
  EXPECT_TRUE((*ok)["n"].is_number_float());
  EXPECT_EQ((*ok)["m"].get<int64_t>(), INT64_MIN);
}

TEST(WsProtocol, RepeatedMembersKeepFirstPlaceAndLastValue) {
  // Small objects and objects large enough to be indexed by name follow the same rule.
  for (int members : {3, 8, 9, 40}) {
    SCOPED_TRACE(members);
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats the first and the last member. With 3 members the text is
    // {"m0":0,"m1":1,"m2":2,"m0":"last","m2":"end"}, which must read as three members, not five.
    text += "\"m0\":\"last\",\"m" + std::to_string(members - 1) + "\":\"end\"}";
    auto v = parse_ws_json(text);
    ASSERT_TRUE(v.is_ok()) << v.error().text;
    ASSERT_EQ(v->size(), static_cast<size_t>(members));
    EXPECT_EQ(v->begin().key(), "m0") << "a repeated name keeps its first place";
    EXPECT_EQ((*v)["m0"], "last");
    EXPECT_EQ((*v)["m" + std::to_string(members - 1)], "end");
    // In an object of two members, m1 would itself be the repeated last one and hold "end" instead
    // of 1.
    if (members > 2) {
      EXPECT_EQ((*v)["m1"], 1);
    }
  }
}

TEST(WsProtocol, PingWithAHugeObjectPayloadIsRead) {
  // 200,000 distinct members: read in time linear in the text (a scan per member would
  // take minutes here).
  std::string text = R"({"id":"big","type":"ping","payload":{)";
  constexpr int kMembers = 200'000;
  for (int i = 0; i < kMembers; ++i) {
    if (i != 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":1";
  }
  text += "}}";
  WsKvStore kv;
  const WsResponse r = handle_message(text, kv);
  EXPECT_EQ(r.id, "big");
  EXPECT_EQ(r.type, "pong");
  // The pong says nothing about the payload, so the text is parsed again to show that no member
  // was lost.
  auto v = parse_ws_json(text);
  ASSERT_TRUE(v.is_ok());
  EXPECT_EQ((*v)["payload"].size(), static_cast<size_t>(kMembers));
}

// Records the subscriptions a "subscribe" request starts.
class RecordingStarter final : public WsPushStarter {
 public:
  // Records the subscription before returning the refusal, so a refused one is also counted in
  // `started`.
  std::optional<std::string> start(WsSubscription s) override {
    started.push_back(std::move(s));
    return refusal;
  }
  std::vector<WsSubscription> started;
  // Unset accepts the subscription; a text set here is what the client should get as the error
  // message.
  std::optional<std::string> refusal;
};

TEST(WsProtocol, SubscribeWithAChangeLogStartsThePushTask) {
  WsKvStore kv;
  RecordingStarter push;
  // The operation name "x" is accepted: names are read as strings but not checked against a list,
  // and WsSubscription has no place for them.
  const std::string ok = write_ws_response(handle_message(
      R"({"id":"s1","type":"subscribe","payload":{"tables":["a","b"],"operations":["x"],"start_sequence":5}})", kv,
      &push));
  EXPECT_EQ(ok, R"({"id":"s1","type":"result","payload":{"subscribed":true}})");
  ASSERT_EQ(push.started.size(), 1u);
  EXPECT_EQ(push.started[0].request_id, "s1");
  EXPECT_EQ(push.started[0].tables, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(push.started[0].start_sequence, 5u);

  // With a push starter the payload is read, so an absent one, taken as null, is now a payload
  // error instead of "CDC not enabled".
  EXPECT_EQ(handle_message(R"({"id":"s2","type":"subscribe"})", kv, &push).payload["message"],
            "Invalid payload: invalid type: null, expected struct SubscribePayload");
  EXPECT_EQ(write_ws_response(handle_message(R"({"id":"s3","type":"subscribe","payload":{"operations":[1]}})", kv, &push)),
            R"({"id":"s3","type":"error","payload":{"message":"Invalid payload: invalid type: integer `1`, expected a string"}})");
  EXPECT_EQ(push.started.size(), 1u) << "an unreadable payload starts nothing";

  // An empty object is a full subscription by defaults: no tables means every table, and sequence
  // 0 means only events from now on.
  const WsResponse defaults = handle_message(R"({"id":"s4","type":"subscribe","payload":{}})", kv, &push);
  EXPECT_EQ(defaults.type, "result");
  ASSERT_EQ(push.started.size(), 2u);
  EXPECT_TRUE(push.started[1].tables.empty());
  EXPECT_EQ(push.started[1].start_sequence, 0u);

  // The refusal text must reach the client unchanged, without the "Invalid payload: " prefix.
  push.refusal = "Subscription limit reached: 16 per connection";
  EXPECT_EQ(write_ws_response(handle_message(R"({"id":"s5","type":"subscribe","payload":[]})", kv, &push)),
            R"({"id":"s5","type":"error","payload":{"message":"Subscription limit reached: 16 per connection"}})");
}

TEST(WsProtocol, EventAnswer) {
  storage::CdcEvent e;
  e.sequence = 3;
  e.timestamp_us = 1700000000000001;
  e.txn_id = 7;
  e.table = "t";
  // The key is set so that the full comparison below would fail if it ever entered the answer.
  e.key = "not sent";
  // The operation is sent as text, with the row bytes as a list of decimal numbers: the two bytes
  // here become [1, 2].
  e.operation = storage::CdcInsert{"\x01\x02"};
  EXPECT_EQ(write_ws_response(cdc_event_response("sub", e)),
            R"({"id":"sub","type":"event","payload":{"sequence":3,"timestamp_us":1700000000000001,"txn_id":7,"table":"t","operation":"Insert { after: [1, 2] }"}})");
  // A delete without an earlier row image is written as None, not left out.
  e.operation = storage::CdcDelete{std::nullopt};
  EXPECT_EQ(cdc_event_response("sub", e).payload["operation"], "Delete { before: None }");
}

// Client text quoted in an error is cut, so a 300 KiB string can't come back as an answer of the
// same size.
TEST(WsProtocol, HugeClientTextsAreCutInErrorAnswers) {
  const std::string huge(300 * 1024, 'h');
  // The cut keeps 1024 characters and adds three dots, 1027 in all.
  const std::string cut = std::string(1024, 'h') + "...";
  struct Case {
    const char* name;
    std::string request;
    std::string message;
  };
  // The cut applies to the quoted text alone; the position still refers to the frame as received.
  // In the last case the frame is the string plus its two quotes, so the column is 307200 + 2 =
  // 307202.
  const Case cases[] = {
      {"message type", R"({"id":"1","type":")" + huge + R"("})", "Unknown message type: " + cut},
      {"string for a number",
       R"({"id":"2","type":"kv_put","payload":{"key":"k","value":"v","ttl_seconds":")" + huge + R"("}})",
       "Invalid payload: invalid type: string \"" + cut + "\", expected u64"},
      {"string for the request", "\"" + huge + "\"",
       "Invalid JSON: invalid type: string \"" + cut + "\", expected struct WsRequest at line 1 column " +
           std::to_string(huge.size() + 2)},
  };
  WsKvStore kv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WsResponse r = handle_message(c.request, kv);
    EXPECT_EQ(r.type, "error");
    EXPECT_EQ(r.payload.dump(), WsJson({{"message", c.message}}).dump());
  }
}

}  // namespace
}  // namespace brivak::grpc
