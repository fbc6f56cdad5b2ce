"""SubscriptionService end to end: registry ids, listing, cancellation and silent streams."""

import threading
import time
import unittest

import grpc

from harness import Server

import subscription_pb2 as sub
import subscription_pb2_grpc


class SubscriptionCase(unittest.TestCase):
    """A fresh server per test: subscription ids count from sub-1 per process."""

    def setUp(self):
        self.srv = Server(metrics=False).start()
        self.channel = self.srv.channel()
        self.stub = subscription_pb2_grpc.SubscriptionServiceStub(self.channel)

    def tearDown(self):
        self.srv.stop()

    def open_stream(self, req):
        """Starts a Subscribe call read on a thread; returns (call, items, done event)."""
        call = self.stub.Subscribe(req, timeout=60)
        items, done = [], threading.Event()

        def drain():
            try:
                for item in call:
                    items.append(item)
            except grpc.RpcError as e:
                items.append(e.code())
            done.set()

        threading.Thread(target=drain, daemon=True).start()
        return call, items, done

    def listed(self, namespace=""):
        """The listed subscriptions, by id."""
        resp = self.stub.ListSubscriptions(sub.ListSubscriptionsRequest(namespace=namespace),
                                           timeout=10)
        return sorted(resp.subscriptions, key=lambda s: s.subscription_id)

    def wait_listed(self, count, namespace=""):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            subs = self.listed(namespace)
            if len(subs) == count:
                return subs
            time.sleep(0.05)
        return self.listed(namespace)

    def test_ids_listing_and_cancel(self):
        c1, items1, done1 = self.open_stream(sub.SubscribeRequest(namespace="a", tables=["t"]))
        # The second call starts only once the first is registered, so their ids are known.
        self.assertEqual(len(self.wait_listed(1)), 1)
        c2, items2, done2 = self.open_stream(sub.SubscribeRequest(namespace="b",
                                                                  start_sequence=5))
        subs = self.wait_listed(2)
        self.assertEqual([s.subscription_id for s in subs], ["sub-1", "sub-2"])
        self.assertEqual((subs[0].namespace, list(subs[0].tables), subs[0].start_sequence,
                          subs[0].last_sequence), ("a", ["t"], 0, 0))
        self.assertEqual((subs[1].start_sequence, subs[1].last_sequence), (5, 5))
        self.assertGreater(subs[0].created_at_us, 0)
        self.assertEqual([s.subscription_id for s in self.listed("a")], ["sub-1"])

        # Streams stay open and silent.
        time.sleep(0.3)
        self.assertFalse(done1.is_set())
        self.assertEqual(items1, [])

        r = self.stub.CancelSubscription(sub.CancelSubscriptionRequest(subscription_id="sub-1"),
                                         timeout=10)
        self.assertEqual((r.success, r.error), (True, ""))
        self.assertEqual([s.subscription_id for s in self.listed()], ["sub-2"])
        self.assertTrue(done1.wait(10))
        self.assertEqual(items1, [])  # ended normally, without events
        r = self.stub.CancelSubscription(sub.CancelSubscriptionRequest(subscription_id="sub-1"),
                                         timeout=10)
        self.assertEqual((r.success, r.error), (False, "Subscription 'sub-1' not found"))
        self.assertFalse(done2.is_set())
        c2.cancel()

    def test_departed_client_is_unregistered(self):
        call, _, done = self.open_stream(sub.SubscribeRequest(namespace="n"))
        self.assertEqual(len(self.wait_listed(1)), 1)
        call.cancel()
        self.assertTrue(done.wait(10))
        self.assertEqual(self.wait_listed(0), [])

    def test_watch_key_is_silent_and_unregistered(self):
        call = self.stub.WatchKey(sub.WatchKeyRequest(namespace="n", table="t", key=b"k"),
                                  timeout=60)
        items, done = [], threading.Event()

        def drain():
            try:
                for item in call:
                    items.append(item)
            except grpc.RpcError as e:
                items.append(e.code())
            done.set()

        threading.Thread(target=drain, daemon=True).start()
        time.sleep(0.5)
        self.assertFalse(done.is_set())
        self.assertEqual(self.listed(), [])
        call.cancel()
        self.assertTrue(done.wait(10))
        self.assertEqual(items, [grpc.StatusCode.CANCELLED])


if __name__ == "__main__":
    unittest.main()
