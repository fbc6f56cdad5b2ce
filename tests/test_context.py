"""ContextService end to end: episodes, context queries under a token budget, token
estimates and formatting over real gRPC."""

import json
import unittest

from harness import Server

import context_pb2
import context_pb2_grpc


def section(name, type_, priority=0, query="", **options):
    return context_pb2.ContextSection(name=name, section_type=type_, priority=priority,
                                      query=query, options=options)


class ContextCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()
        cls.stub = context_pb2_grpc.ContextServiceStub(cls.srv.channel())
        # Namespace "b1": three episodes written back to back.
        cls.b1 = [cls.write("b1", t) for t in ("apple pie", "apple tart recipe", "banana bread")]

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    @classmethod
    def write(cls, ns, text, metadata_json="", **kw):
        return cls.stub.WriteEpisode(context_pb2.WriteEpisodeRequest(
            namespace=ns, text=text, metadata_json=metadata_json, **kw), timeout=10)

    def query(self, session, limit, sections, fmt=0):
        resp = self.stub.Query(context_pb2.ContextQueryRequest(
            session_id=session, token_limit=limit, sections=sections, format=fmt), timeout=10)
        self.assertEqual(resp.error, "")
        return resp

    def one(self, session, sec):
        resp = self.query(session, 1000, [sec])
        self.assertEqual(len(resp.sections), 1)
        self.assertEqual(resp.context, resp.sections[0].content)
        return resp.context

    def test_estimate_tokens(self):
        for content, count in [("hello world", 10), ("ation", 3), ("a<|endoftext|>b", 3),
                               ("\r\n", 2), ("é", 1), ("😀", 1), ("", 0)]:
            with self.subTest(content=content):
                resp = self.stub.EstimateTokens(
                    context_pb2.EstimateTokensRequest(content=content, model="m"), timeout=10)
                self.assertEqual(resp.token_count, count)

    def test_format_context(self):
        content = 'say "hi"'
        for fmt, want in [(1, '{"content":"say \\"hi\\""}'), (2, '```\nsay "hi"\n```'),
                          (7, '<toon>say "hi"</toon>'), (-1, '<toon>say "hi"</toon>'),
                          (0, '<toon>say "hi"</toon>'), (3, content)]:
            with self.subTest(format=fmt):
                resp = self.stub.FormatContext(
                    context_pb2.FormatContextRequest(content=content, format=fmt), timeout=10)
                self.assertEqual(resp.formatted, want)

    def test_write_episode(self):
        empty = self.write("w-empty", "")
        self.assertEqual((empty.error, empty.episode_id), ("text must not be empty", 0))
        bad = self.write("w-meta", "t", "{} x")
        self.assertTrue(bad.error.startswith("invalid metadata_json: "), bad.error)
        self.assertEqual(bad.episode_id, 0)
        first = self.write("w-fresh", "one", "{} ")
        second = self.write("w-fresh", "two")
        self.assertEqual((first.error, first.episode_id, first.lexical), ("", 1, True))
        self.assertEqual((second.error, second.episode_id), ("", 2))
        self.assertGreater(second.hlc_timestamp, first.hlc_timestamp)
        self.assertTrue(first.enrichment_queued)
        # The failed writes stored nothing.
        self.assertEqual(self.one("w-meta", section("R", 1)), "# R (Recent)\nnamespace=w-meta episodes=0\n")

    def test_deeply_nested_metadata_is_answered(self):
        resp = self.write("w-deep", "t", "[" * 30000)
        self.assertTrue(resp.error.startswith("invalid metadata_json: "), resp.error)
        deep = "[" * 100000 + "]" * 100000
        self.assertEqual(self.write("w-deep", "t", deep).error, "")
        self.assertEqual(self.write("w-deep", "u").episode_id, 2)

    def test_search_sections(self):
        self.assertEqual([w.episode_id for w in self.b1], [1, 2, 3])
        search = section("s", 2, query="apple", lanes="bm25")
        resp = self.query("b1", 100, [search])
        self.assertEqual(
            resp.context,
            '<context tokens="22" budget="100" truncated="false">\n'
            '  <fact ep="1" trust="0.50" tokens="8">apple pie</fact>\n'
            '  <fact ep="2" trust="0.42" tokens="14">apple tart recipe</fact>\n</context>')
        self.assertEqual(resp.total_tokens, 22)

        resp = self.query("b1", 100, [search], fmt=1)
        got = json.loads(resp.context)
        facts = got["facts"]
        self.assertEqual(resp.context, json.dumps({
            "body": "mem1|apple pie\n\nmem2|apple tart recipe\n", "exact_tokens": 22, "budget": 100,
            "truncated": False,
            "facts": [
                {"text": "apple pie", "tokens": 8, "episode_id": 1,
                 "t_valid_from": facts[0]["t_valid_from"], "t_valid_to": None,
                 "trust_hint": 0.4991762340068817},
                {"text": "apple tart recipe", "tokens": 14, "episode_id": 2,
                 "t_valid_from": facts[1]["t_valid_from"], "t_valid_to": None,
                 "trust_hint": 0.42081722617149353}]}, separators=(",", ":"), ensure_ascii=False))
        self.assertIsInstance(facts[0]["t_valid_from"], int)
        self.assertLessEqual(abs(facts[1]["t_valid_from"] - facts[0]["t_valid_from"]), 60000)

    def test_budget_and_order(self):
        resp = self.query("", 0, [section("Q", 3, 0, "x"), section("R", 1, 1)])
        self.assertEqual(resp.context, "# Q (Query)\n[SQL: x]\n")
        self.assertEqual(resp.total_tokens, 20)
        self.assertEqual(len(resp.sections), 1)

        joined = "# R (Recent)\nnamespace=b1 episodes=3\n\n---\n# Q (Query)\n[SQL: x]\n"
        for fmt in (2, 3):
            with self.subTest(format=fmt):
                resp = self.query("b1", 1000, [section("Q", 3, 5, "x"), section("R", 1, 1)], fmt)
                self.assertEqual(resp.context, joined)
                self.assertEqual(resp.total_tokens, 53)
                self.assertEqual([(s.name, s.token_count, s.truncated) for s in resp.sections],
                                 [("R", 33, False), ("Q", 20, False)])
        resp = self.query("b1", 1000, [section("Q", 3, 5, "x"), section("R", 1, 1)], 0)
        self.assertEqual(resp.context, '<context tokens="53" budget="1000" truncated="false">\n'
                         + joined + "\n</context>")

        self.assertEqual(self.query("b1", 100, [], 2).context, "")
        self.assertEqual(self.query("b1", 100, [], 1).context,
                         '{"body":"","exact_tokens":0,"budget":100,"truncated":false,"facts":[]}')

    def test_document_sections(self):
        self.assertEqual(self.one("b1", section("D", 0, doc_id="+2")), "# D\napple tart recipe\n")
        for doc_id in ("-2", "2a", " 2", ""):
            with self.subTest(doc_id=doc_id):
                self.assertEqual(self.one("b1", section("D", 0, query="a/b", doc_id=doc_id)),
                                 "# D\n[path: a/b]\n")
        self.assertEqual(self.one("b1", section("D", 0, doc_id="99")), "# D\n[episode 99 not found]\n")
        self.assertEqual(self.one("b1", section("H", 9)), "# H\n")

        self.write("ingest", "before")
        content = self.one("ingest", section("I", 0, episode_text="ingested"))
        head, _, rest = content.partition(" lag_us=")
        self.assertEqual(head, "# I (ingested)\nepisode_id=2")
        lag, _, tail = rest.partition(" ")
        self.assertTrue(lag.isdigit(), content)
        self.assertEqual(tail, "lexical=true\n")
        self.assertEqual(self.write("ingest", "after").episode_id, 3)

    def test_server_keeps_serving_after_hostile_metadata(self):
        for _ in range(3):
            self.write("w-hostile", "t", "[" * 30000 + "{" * 30000)
        resp = self.stub.EstimateTokens(context_pb2.EstimateTokensRequest(content="ation"), timeout=10)
        self.assertEqual(resp.token_count, 3)


if __name__ == "__main__":
    unittest.main()
