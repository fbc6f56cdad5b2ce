"""The gRPC front door: path matching, framing limits and decoding texts, seen by real
clients (grpcio, and a raw HTTP/2 client for the exact response headers)."""

import socket
import struct
import unittest

import grpc
import h2.config
import h2.connection
import h2.events

from harness import Server

NS = "/brivak.v1.NamespaceService/"
FOUR_MIB = 4194304


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7f) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def string_field(number, length):
    """A string field whose encoding, key and length included, is `length` bytes long."""
    key = varint(number << 3 | 2)
    size = length - len(key) - 4  # a 4-byte length prefix for the sizes used here
    assert len(varint(size)) == 4
    return key + varint(size) + b"x" * size


def frame(message, flag=0):
    return bytes([flag]) + struct.pack(">I", len(message)) + message


def raw_call(port, path, body, headers=(), timeout=10.0):
    """One HTTP/2 request; returns (response header list, data bytes, trailer list)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":path", path),
                               (":authority", "127.0.0.1"), ("content-type", "application/grpc"),
                               ("te", "trailers")] + list(headers), end_stream=body is None)
    if body is not None:
        conn.send_data(stream, body, end_stream=True)
    sock.sendall(conn.data_to_send())
    head, data, trailers = [], b"", []
    try:
        for _ in range(1000):
            chunk = sock.recv(65536)
            if not chunk:
                break
            ended = False
            for ev in conn.receive_data(chunk):
                if isinstance(ev, h2.events.ResponseReceived):
                    head = ev.headers
                elif isinstance(ev, h2.events.DataReceived):
                    data += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, stream)
                elif isinstance(ev, h2.events.TrailersReceived):
                    trailers = ev.headers
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    ended = True
            sock.sendall(conn.data_to_send())
            if ended:
                break
    finally:
        sock.close()
    return head, data, trailers


class RouterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(metrics=False)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def call(self, path, body, metadata=None):
        return self.server.call_raw(path, body, metadata=metadata, timeout=30.0)

    def test_unknown_methods_answer_unimplemented_without_message(self):
        for path in ["/brivak.v1.KvService/get", "/brivak.v1.KvService/Get/",
                     "/brivak.v1.GraphService/NoSuchMethod", "/brivak.v1.graphservice/AddNode",
                     "/no.such.Service/Call"]:
            with self.subTest(path=path):
                code, details, body, _ = self.call(path, b"\x0a\x01x")
                self.assertEqual(code, grpc.StatusCode.UNIMPLEMENTED)
                self.assertFalse(details)
                self.assertIsNone(body)
                head, data, trailers = raw_call(self.server.port, path, frame(b""))
                self.assertIn(("grpc-status", "12"), head)
                self.assertIn(("content-type", "application/grpc"), head)
                self.assertNotIn("grpc-message", [k for k, _ in head + trailers])
                self.assertEqual(data, b"")

    def test_message_limits_and_missing_messages(self):
        big = string_field(1, 5242880)  # GetNamespaceRequest.name
        self.assertEqual(len(big), 5242880)
        code, details, _, _ = self.call(NS + "GetNamespace", big)
        self.assertEqual(code, grpc.StatusCode.OUT_OF_RANGE)
        self.assertEqual(details, "Error, decoded message length too large: found 5242880 bytes, "
                                  "the limit is: 4194304 bytes")
        at_limit = string_field(1, FOUR_MIB)
        self.assertEqual(len(at_limit), FOUR_MIB)
        code, details, _, _ = self.call(NS + "ListNamespaces", at_limit)  # an undeclared field
        self.assertEqual(code, grpc.StatusCode.OK, details)
        # The 64 MiB service takes the same message past the core and answers it.
        code, details, _, _ = self.call("/brivak.v1.VectorIndexService/HealthCheck", big)
        self.assertEqual(code, grpc.StatusCode.OK, details)
        # An empty body to a unary method: no message at all.
        empty = self.server.channel().stream_unary(NS + "GetNamespace",
                                                   request_serializer=lambda b: b,
                                                   response_deserializer=lambda b: b)
        with self.assertRaises(grpc.RpcError) as err:
            empty(iter([]), timeout=10.0)
        self.assertEqual(err.exception.code(), grpc.StatusCode.INTERNAL)
        self.assertEqual(err.exception.details(), "Missing request message.")
        # A zero-length message is a message with every field at its default.
        code, details, body, _ = self.call(NS + "GetNamespace", b"")
        self.assertEqual(code, grpc.StatusCode.OK)
        self.assertEqual(body, b"\x12\x16Namespace '' not found")

    def test_decoding_failures_and_undeclared_fields(self):
        cases = [
            (NS + "SetQuota", bytes.fromhex("120b10ffffffffffffffffffff"),
             "failed to decode Protobuf message: NamespaceQuota.max_vectors: "
             "SetQuotaRequest.quota: invalid varint"),
            (NS + "CreateNamespace", bytes.fromhex("0a02c328"),
             "failed to decode Protobuf message: CreateNamespaceRequest.name: invalid string "
             "value: data is not UTF-8 encoded"),
            (NS + "CreateNamespace", bytes.fromhex("1a02"),
             "failed to decode Protobuf message: CreateNamespaceRequest.quota: buffer underflow"),
            (NS + "GetNamespace", bytes.fromhex("08"), "failed to decode Protobuf message: "
             "GetNamespaceRequest.name: invalid wire type: Varint (expected LengthDelimited)"),
            (NS + "ListNamespaces", bytes.fromhex("00"),
             "failed to decode Protobuf message: invalid tag value: 0"),
        ]
        for path, body, text in cases:
            with self.subTest(body=body.hex()):
                code, details, _, _ = self.call(path, body)
                self.assertEqual(code, grpc.StatusCode.INTERNAL)
                self.assertEqual(details, text)
        # An undeclared field of any wire type is skipped.
        code, _, body, _ = self.call(NS + "GetNamespace",
                                     bytes.fromhex("0a0764656661756c74") + bytes.fromhex("f801054b08014c"))
        self.assertEqual(code, grpc.StatusCode.OK)
        self.assertEqual(body, b"\x12\x1dNamespace 'default' not found")
        code, _, _, _ = self.call(NS + "ListNamespaces", bytes.fromhex("0a03616263"))
        self.assertEqual(code, grpc.StatusCode.OK)

    def test_core_answers_compressed_requests_itself(self):
        # Only identity is enabled: grpc core refuses a gzip body before the router sees it.
        head, _, _ = raw_call(self.server.port, NS + "GetNamespace", frame(b"", 1),
                              [("grpc-encoding", "gzip")])
        self.assertIn(("grpc-status", "12"), head)
        self.assertIn(("grpc-message", "Compression algorithm 'gzip' is disabled."), head)

    def test_health_is_matched_first_and_paths_may_carry_a_query(self):
        self.assertEqual(self.server.health_check(""), (grpc.StatusCode.OK, 1))
        head, data, trailers = raw_call(self.server.port, NS + "GetNamespace?x=1",
                                        frame(b"\x0a\x07default"))
        self.assertIn(("grpc-status", "0"), trailers)
        self.assertEqual(data, frame(b"\x12\x1dNamespace 'default' not found"))


if __name__ == "__main__":
    unittest.main()
