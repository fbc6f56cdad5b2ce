"""McpService end to end: registry, built-in tools and the JSON answer of registered tools."""

import json
import unittest

from harness import Server

import mcp_pb2
import mcp_pb2_grpc


class McpCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()
        cls.stub = mcp_pb2_grpc.McpServiceStub(cls.srv.channel())

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def register(self, name, tags=(), endpoint="http://localhost:1/x", description=""):
        return self.stub.RegisterTool(mcp_pb2.RegisterToolRequest(
            tool=mcp_pb2.McpTool(name=name, tags=list(tags), description=description,
                                 input_schema='{"type":"object"}'),
            handler_endpoint=endpoint), timeout=10)

    def execute(self, name, text, context=""):
        return self.stub.ExecuteTool(mcp_pb2.ExecuteToolRequest(tool_name=name, input=text,
                                                                context=context), timeout=10)

    def test_builtins(self):
        cases = [("echo", "hé", "hé"), ("length", "héllo", "6"), ("reverse", "añb", "bña"),
                 ("uppercase", "straße", "STRASSE"), ("lowercase", "ΟΣ", "ος")]
        for tool, text, output in cases:
            with self.subTest(tool=tool):
                r = self.execute(tool, text)
                self.assertEqual((r.success, r.output, r.error), (True, output, ""))

    def test_registered_tool_life_cycle(self):
        self.assertTrue(self.register("lookup", ["db"], "grpc://a").success)
        r = self.register("lookup", ["db", "web"], "grpc://b", "v2")
        self.assertEqual((r.success, r.tool_name, r.error), (True, "lookup", ""))

        out = self.execute("lookup", 'q="x"')
        self.assertTrue(out.success)
        expected = {"tool": "lookup", "input": 'q="x"', "context": "",
                    "result": "Tool executed successfully", "handler": "grpc://b"}
        # Compact, members in this order, standard escaping.
        self.assertEqual(out.output, json.dumps(expected, separators=(",", ":")))
        self.assertIn(r'"input":"q=\"x\""', out.output)

        schema = self.stub.GetToolSchema(mcp_pb2.GetToolSchemaRequest(tool_name="lookup"),
                                         timeout=10)
        self.assertEqual((schema.tool.description, schema.tool.input_schema),
                         ("v2", '{"type":"object"}'))
        web = self.stub.ListTools(mcp_pb2.ListToolsRequest(tags=["web", "db"]), timeout=10)
        self.assertEqual([t.name for t in web.tools], ["lookup"])

        self.assertTrue(self.stub.UnregisterTool(
            mcp_pb2.UnregisterToolRequest(tool_name="lookup"), timeout=10).success)
        again = self.stub.UnregisterTool(mcp_pb2.UnregisterToolRequest(tool_name="lookup"),
                                         timeout=10)
        self.assertEqual((again.success, again.error), (False, "Tool 'lookup' not found"))
        missing = self.execute("lookup", "x")
        self.assertEqual((missing.success, missing.output, missing.error),
                         (False, "", "Tool 'lookup' not found"))

    def test_shadowed_builtin_and_unnamed_tool(self):
        self.register("echo", ["shadow"])
        self.assertEqual(self.execute("echo", "same").output, "same")
        self.assertEqual(self.execute("Echo", "x").error, "Tool 'Echo' not found")
        listed = self.stub.ListTools(mcp_pb2.ListToolsRequest(tags=["shadow"]), timeout=10)
        self.assertEqual([t.name for t in listed.tools], ["echo"])

        r = self.register("")
        self.assertEqual(len(r.tool_name), 36)
        schema = self.stub.GetToolSchema(mcp_pb2.GetToolSchemaRequest(tool_name=r.tool_name),
                                         timeout=10)
        self.assertTrue(schema.HasField("tool"))
        self.assertEqual(schema.tool.name, "")

    def test_register_without_tool(self):
        r = self.stub.RegisterTool(mcp_pb2.RegisterToolRequest(handler_endpoint="x"), timeout=10)
        self.assertEqual((r.success, r.tool_name, r.error), (False, "", "Tool is required"))


if __name__ == "__main__":
    unittest.main()
