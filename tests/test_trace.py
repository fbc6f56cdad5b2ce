"""TraceService end to end: traces, spans, events, statuses and listing over real gRPC."""

import time
import unittest

import grpc

from harness import Server

import trace_pb2
import trace_pb2_grpc


class TraceCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()
        cls.stub = trace_pb2_grpc.TraceServiceStub(cls.srv.channel())

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def start(self, name, **attrs):
        return self.stub.StartTrace(trace_pb2.StartTraceRequest(name=name, attributes=attrs),
                                    timeout=10)

    def get(self, trace_id):
        return self.stub.GetTrace(trace_pb2.GetTraceRequest(trace_id=trace_id), timeout=10)

    def assert_not_found(self, fn, details):
        with self.assertRaises(grpc.RpcError) as cm:
            fn()
        self.assertEqual(cm.exception.code(), grpc.StatusCode.NOT_FOUND)
        self.assertEqual(cm.exception.details(), details)

    def test_span_life_cycle(self):
        t = self.start("agent-run", user="u1")
        got = self.get(t.trace_id).trace
        self.assertEqual(len(got.spans), 1)
        root = got.spans[0]
        self.assertEqual((root.span_id, root.parent_span_id, root.name, root.end_time_us),
                         (t.root_span_id, "", "agent-run", 0))
        self.assertEqual(dict(root.attributes), {"user": "u1"})

        child = self.stub.StartSpan(trace_pb2.StartSpanRequest(
            trace_id=t.trace_id, parent_span_id=t.root_span_id, name="tool",
            attributes={"a": "0", "b": "2"}), timeout=10)
        self.assertTrue(self.stub.AddEvent(trace_pb2.AddEventRequest(
            trace_id=t.trace_id, span_id=child.span_id, event_name="called",
            attributes={"k": "v"}), timeout=10).success)
        ended = self.stub.EndSpan(trace_pb2.EndSpanRequest(
            trace_id=t.trace_id, span_id=child.span_id, status=2, attributes={"a": "1"}),
            timeout=10)
        self.assertTrue(ended.success)

        got = self.get(t.trace_id).trace
        spans = {s.span_id: s for s in got.spans}
        c = spans[child.span_id]
        self.assertEqual(c.parent_span_id, t.root_span_id)
        self.assertEqual(dict(c.attributes), {"a": "1", "b": "2"})
        self.assertEqual(c.status, 2)
        self.assertEqual(c.end_time_us - c.start_time_us, ended.duration_us)
        self.assertEqual([(e.name, dict(e.attributes)) for e in c.events],
                         [("called", {"k": "v"})])
        self.assertEqual(got.end_time_us, c.end_time_us)

    def test_missing_records(self):
        t = self.start("x")
        self.assert_not_found(lambda: self.stub.StartSpan(
            trace_pb2.StartSpanRequest(trace_id="missing", name="s"), timeout=10),
            "Trace 'missing' not found")
        self.assert_not_found(lambda: self.stub.EndSpan(
            trace_pb2.EndSpanRequest(trace_id=t.trace_id, span_id="nospan"), timeout=10),
            "Span 'nospan' not found")
        self.assert_not_found(lambda: self.stub.AddEvent(
            trace_pb2.AddEventRequest(trace_id="missing", span_id=t.root_span_id), timeout=10),
            "Trace 'missing' not found")
        # GetTrace answers a missing trace inside its response.
        resp = self.get("missing")
        self.assertFalse(resp.HasField("trace"))
        self.assertEqual(resp.error, "Trace 'missing' not found")

    def test_list_newest_first_with_filter_and_limit(self):
        tag = "lst%d" % time.time_ns()
        ids = []
        for suffix in ("payload", "Load", "load"):
            ids.append(self.start(tag + "-" + suffix).trace_id)
            time.sleep(0.002)
        listed = self.stub.ListTraces(trace_pb2.ListTracesRequest(name_filter=tag), timeout=10)
        self.assertEqual([t.trace_id for t in listed.traces], list(reversed(ids)))
        self.assertTrue(all(t.end_time_us == 0 and len(t.spans) == 1 for t in listed.traces))
        limited = self.stub.ListTraces(trace_pb2.ListTracesRequest(name_filter=tag, limit=2),
                                       timeout=10)
        self.assertEqual([t.trace_id for t in limited.traces], [ids[2], ids[1]])
        exact = self.stub.ListTraces(trace_pb2.ListTracesRequest(name_filter=tag + "-Load"),
                                     timeout=10)
        self.assertEqual([t.trace_id for t in exact.traces], [ids[1]])
        start1 = self.get(ids[1]).trace.start_time_us
        since = self.stub.ListTraces(trace_pb2.ListTracesRequest(
            name_filter=tag, since_timestamp=start1), timeout=10)
        self.assertEqual([t.trace_id for t in since.traces], [ids[2], ids[1]])


if __name__ == "__main__":
    unittest.main()
