"""gRPC streams end to end: idle and stalled streams hold no server thread, stream headers
arrive at once, and streams dropped by their client leave nothing behind."""

import os
import queue
import threading
import time
import unittest
from concurrent import futures

import grpc

from harness import Server

import kv_pb2 as kv
import kv_pb2_grpc
import subscription_pb2 as sub
import subscription_pb2_grpc
import vector_index_pb2 as vi
import vector_index_pb2_grpc

# One read-only unary method of every service, called with an empty request: any answer
# (an error status included) proves the call was served; a deadline means it was not.
UNARY_PROBES = [
    "/brivak.v1.CheckpointService/ListCheckpoints",
    "/brivak.v1.CollectionService/ListCollections",
    "/brivak.v1.ContextService/EstimateTokens",
    "/brivak.v1.GraphService/GetNode",
    "/brivak.v1.KvService/Get",
    "/brivak.v1.McpService/ListTools",
    "/brivak.v1.NamespaceService/ListNamespaces",
    "/brivak.v1.PolicyService/ListPolicies",
    "/brivak.v1.SemanticCacheService/GetStats",
    "/brivak.v1.SubscriptionService/ListSubscriptions",
    "/brivak.v1.TraceService/ListTraces",
    "/brivak.v1.VectorIndexService/GetStats",
]


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


class Gate:
    """A request iterator that yields its messages, then waits until released."""

    def __init__(self, messages):
        self.messages = list(messages)
        self.release = threading.Event()

    def __iter__(self):
        for m in self.messages:
            yield m
        self.release.wait(60)


class StreamsCase(unittest.TestCase):
    def setUp(self):
        self.srv = Server(metrics=False).start()
        self.channel = self.srv.channel()

    def tearDown(self):
        self.srv.stop()

    def own_threads(self):
        """The server's own threads: grpc's internal pools (its default executor, event
        engine and timer threads) grow on demand up to caps of their own, whatever the
        streams do."""
        return sum(n for name, n in self.thread_names().items() if name.startswith("brivak"))

    def thread_names(self):
        pid = self.srv.proc.pid
        names = {}
        for t in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                    name = f.read().strip()
                    names[name] = names.get(name, 0) + 1
            except OSError:
                pass
        return names

    def rss_kib(self):
        return proc_status(self.srv.proc.pid, "VmRSS")

    def probe_all_unary(self, callers=8, timeout=5):
        """Calls every probe from `callers` threads at once; returns the failures."""
        def one(path):
            code, _, _, _ = self.srv.call_raw(path, b"", timeout=timeout)
            return path, code
        with futures.ThreadPoolExecutor(callers) as pool:
            results = list(pool.map(one, UNARY_PROBES * callers))
        return [(p, c) for p, c in results
                if c in (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.UNAVAILABLE)]

    def test_idle_insert_streams_leave_searches_free(self):
        stub = vector_index_pb2_grpc.VectorIndexServiceStub(self.channel)
        self.assertTrue(stub.CreateIndex(vi.CreateIndexRequest(name="v", dimension=2),
                                         timeout=10).success)
        gates, calls = [], []
        for i in range(40):
            gate = Gate([vi.InsertStreamRequest(index_name="v", id=i + 1, vector=[i, 1.0])])
            gates.append(gate)
            calls.append(stub.InsertStream.future(iter(gate), timeout=60))
        time.sleep(0.5)  # every stream has sent its message and now idles
        start = time.monotonic()
        r = stub.Search(vi.SearchRequest(index_name="v", query=[0.0, 1.0], k=3), timeout=5)
        self.assertLess(time.monotonic() - start, 5)
        self.assertIsNotNone(r)
        for gate in gates:
            gate.release.set()
        counts = [c.result(timeout=30) for c in calls]
        self.assertEqual([c.inserted_count for c in counts], [1] * 40)
        self.assertEqual([list(c.errors) for c in counts], [[]] * 40)

    def test_oversized_insert_stream_is_counted_not_held(self):
        stub = vector_index_pb2_grpc.VectorIndexServiceStub(self.channel)
        self.assertTrue(stub.CreateIndex(vi.CreateIndexRequest(name="d4", dimension=4),
                                         timeout=10).success)
        big = vi.InsertStreamRequest(index_name="d4", id=1, vector=[0.5] * 8388608)
        before = proc_status(self.srv.proc.pid, "VmHWM")

        def messages():
            for i in range(24):
                big.id = i + 1
                yield big

        r = stub.InsertStream(messages(), timeout=120)
        self.assertEqual(r.inserted_count, 0)
        self.assertEqual(list(r.errors),
                         ["Vector data size mismatch: expected 96 floats, got 201326592"])
        peak = proc_status(self.srv.proc.pid, "VmHWM")
        self.assertLess(peak - before, 400 * 1024)

    def test_stream_headers_arrive_at_once_and_cancel_ends_with_ok(self):
        stub = subscription_pb2_grpc.SubscriptionServiceStub(self.channel)
        for name, call in (
                ("Subscribe", stub.Subscribe(sub.SubscribeRequest(namespace="n"), timeout=60)),
                ("WatchKey", stub.WatchKey(sub.WatchKeyRequest(table="t", key=b"k"), timeout=60))):
            with self.subTest(name):
                got = []
                reader = threading.Thread(target=lambda: got.append(call.initial_metadata()),
                                          daemon=True)
                reader.start()
                reader.join(1.0)
                self.assertEqual(len(got), 1, "no headers within 1 s")
                if name == "WatchKey":
                    call.cancel()
                    continue
                items = queue.Queue()
                threading.Thread(target=lambda: items.put(list(call)), daemon=True).start()
                time.sleep(0.3)
                self.assertTrue(items.empty())  # silent
                r = stub.CancelSubscription(
                    sub.CancelSubscriptionRequest(subscription_id="sub-1"), timeout=10)
                self.assertTrue(r.success)
                self.assertEqual(items.get(timeout=10), [])
                self.assertEqual(call.code(), grpc.StatusCode.OK)

    def test_stalled_scan_leaves_every_service_answering(self):
        stub = kv_pb2_grpc.KvServiceStub(self.channel)
        keys = 100000
        for start in range(0, keys, 10000):
            req = kv.KvBatchPutRequest(namespace="default", entries=[
                kv.KvPutEntry(key=b"s:%06d" % i, value=b"v" * 16) for i in range(start, start + 10000)])
            stub.BatchPut(req, timeout=30)
        scans = [stub.Scan(kv.KvScanRequest(namespace="default", prefix=b"s:"), timeout=120)
                 for _ in range(8)]
        first = [next(s) for s in scans]  # each producer now runs ahead and stalls
        self.assertEqual([f.key for f in first], [b"s:000000"] * 8)
        time.sleep(1.0)
        self.assertEqual(self.probe_all_unary(), [])
        previous = b"s:000000"
        count = 1
        for item in scans[0]:
            self.assertLess(previous, item.key)
            previous = item.key
            count += 1
        self.assertEqual(count, keys)
        for s in scans[1:]:
            s.cancel()

    def test_idle_subscriptions_hold_no_threads(self):
        base = self.own_threads()
        # Four connections of 250 streams each: the server takes at most 256 concurrent
        # streams per connection, and a call beyond that would wait client-side for a slot.
        channels = [grpc.insecure_channel(self.srv.address,
                                          options=[("grpc.use_local_subchannel_pool", 1)])
                    for _ in range(4)]
        calls = [subscription_pb2_grpc.SubscriptionServiceStub(ch).Subscribe(
                     sub.SubscribeRequest(namespace="idle"), timeout=120)
                 for ch in channels for _ in range(250)]
        for c in calls:
            c.initial_metadata()
        self.assertLessEqual(self.own_threads() - base, 16)
        self.assertEqual(self.probe_all_unary(callers=2), [])
        for c in calls:
            c.cancel()
        for ch in channels:
            ch.close()

    def test_dropped_channels_leave_nothing_behind(self):
        address = self.srv.address
        vstub = vector_index_pb2_grpc.VectorIndexServiceStub(self.channel)
        vstub.CreateIndex(vi.CreateIndexRequest(name="drop", dimension=8), timeout=10)
        kstub = kv_pb2_grpc.KvServiceStub(self.channel)
        # Each scan's 2,000 matches (about 220 KB) outgrow the transport's window, so every
        # scan stalls part-way; more would only add allocator noise to the resident size.
        kstub.BatchPut(kv.KvBatchPutRequest(namespace="default", entries=[
            kv.KvPutEntry(key=b"d:%05d" % i, value=b"x" * 100) for i in range(2000)]), timeout=30)

        def round_of_streams():
            ch = grpc.insecure_channel(address)
            s = subscription_pb2_grpc.SubscriptionServiceStub(ch)
            k = kv_pb2_grpc.KvServiceStub(ch)
            v = vector_index_pb2_grpc.VectorIndexServiceStub(ch)
            calls, gates = [], []
            # 240 streams: within the server's 256 concurrent streams per connection, so
            # none waits client-side for a free slot.
            for i in range(60):
                calls.append(s.Subscribe(sub.SubscribeRequest(namespace="d"), timeout=60))
                calls.append(s.WatchKey(sub.WatchKeyRequest(key=b"k"), timeout=60))
                scan = k.Scan(kv.KvScanRequest(namespace="default", prefix=b"d:"), timeout=60)
                calls.append(scan)
                gate = Gate([vi.InsertStreamRequest(index_name="drop", id=i * 1000 + j,
                                                    vector=[1.0] * 8) for j in range(3)])
                gates.append(gate)
                calls.append(v.InsertStream.future(iter(gate), timeout=60))
            for c in calls[::4]:
                c.initial_metadata()
            time.sleep(0.5)
            ch.close()  # drops every stream mid-way
            for g in gates:
                g.release.set()

        # Warm-up: the data-parallel pool starts its threads on demand, up to a fixed cap;
        # a batch search of many queries starts them all. Each round's connection lands on
        # the next of the gRPC relay's threads (half the processors, 1 to 8), whose first
        # connection gives it an allocator arena: one round more than there are of them
        # has every one in use before the baseline is taken.
        relay_threads = min(8, max(1, (os.cpu_count() or 1) // 2))
        for _ in range(max(2, relay_threads + 1)):
            round_of_streams()
        for _ in range(3):
            vstub.SearchBatch(vi.SearchBatchRequest(index_name="drop", queries=[1.0] * 8 * 2000,
                                                    num_queries=2000, k=5), timeout=60)
        time.sleep(1.0)
        threads, rss = self.own_threads(), self.rss_kib()
        # Three more rounds of 240 dropped streams. A thread or a gathered answer held per
        # dropped stream would add hundreds of threads or grow the resident size by half or
        # more; the pools' on-demand threads and the allocator's arenas move them by a few
        # threads and some percent.
        for _ in range(3):
            round_of_streams()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if (self.own_threads() <= threads + 16 and self.rss_kib() <= rss * 1.5
                    and not self.srv_subscriptions()):
                break
            time.sleep(0.2)
        self.assertLessEqual(self.own_threads(), threads + 16, self.thread_names())
        self.assertLessEqual(self.rss_kib(), rss * 1.5)
        self.assertEqual(self.srv_subscriptions(), [])
        self.assertEqual(self.probe_all_unary(callers=2, timeout=20), [])

    def srv_subscriptions(self):
        stub = subscription_pb2_grpc.SubscriptionServiceStub(self.channel)
        return list(stub.ListSubscriptions(sub.ListSubscriptionsRequest(namespace="d"),
                                           timeout=10).subscriptions)


if __name__ == "__main__":
    unittest.main()
