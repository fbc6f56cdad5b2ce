"""Black-box harness: starts the built brivak-grpc-server on free loopback ports and talks
to it with real clients.

The binary comes from the environment variable BRIVAK_SERVER_BIN (CTest sets it); the
generated Python stubs, when a test needs them, from BRIVAK_PY_STUBS (added to sys.path).
Run the tests with Debian's /usr/bin/python3, which has python3-grpcio.

    with Server(["--auth"]) as srv:
        code, details, body, trailers = srv.call_raw("/grpc.health.v1.Health/Check", b"")

Every wait here is bounded in time; nothing listens beyond the loopback interface.
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

STUBS = os.environ.get("BRIVAK_PY_STUBS")
if STUBS and STUBS not in sys.path:
    sys.path.insert(0, STUBS)

HEALTH_CHECK = "/grpc.health.v1.Health/Check"
SERVING = 1
NOT_SERVING = 2
SERVICE_UNKNOWN = 3


def server_binary():
    path = os.environ.get("BRIVAK_SERVER_BIN")
    if not path:
        raise RuntimeError("BRIVAK_SERVER_BIN is not set (run the tests through ctest)")
    return path


def free_ports(count, host="127.0.0.1"):
    """`count` distinct TCP ports that were free a moment ago on `host`."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    socks, ports = [], []
    try:
        while len(ports) < count:
            s = socket.socket(family, socket.SOCK_STREAM)
            s.bind((host, 0))
            socks.append(s)
            ports.append(s.getsockname()[1])
    finally:
        for s in socks:
            s.close()
    return ports


def free_port(host="127.0.0.1"):
    return free_ports(1, host)[0]


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def port_is_listening(port, host="127.0.0.1", timeout=0.5):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        return s.connect_ex((host, port)) == 0


def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def encode_health_request(service):
    """grpc.health.v1.HealthCheckRequest {1: service}."""
    data = service.encode()
    return b"\x0a" + _varint(len(data)) + data if data else b""


def decode_health_status(body):
    """The `status` (field 1, varint) of a grpc.health.v1.HealthCheckResponse; 0 if absent."""
    i, status = 0, 0
    while i < len(body):
        key = body[i]
        i += 1
        if key == 0x08:
            shift = 0
            status = 0
            while True:
                b = body[i]
                i += 1
                status |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    break
        else:
            raise ValueError("unexpected field in HealthCheckResponse: %r" % body)
    return status


class Server:
    """One server process. Ports default to free loopback ports; the metrics endpoint is on
    unless `metrics=False`, the WebSocket gateway and the PostgreSQL listener are off (port
    0) unless `ws=True` or `pg=True` (`wait_pg` waits for the latter). `env` replaces the
    BRIVAK_* and NO_COLOR part of the environment (the rest is inherited, minus BRIVAK_*).
    """

    def __init__(self, args=None, env=None, host="127.0.0.1", metrics=True, ws=False, pg=False,
                 extra_port_args=True, stdout_closed=False):
        self.host = host
        bind_host = host.strip("[]")
        self.port, self.metrics_port, self.ws_port, self.pg_port = free_ports(4, bind_host)
        self._picked_port = self.port  # a test may point `port` elsewhere on purpose
        if not metrics:
            self.metrics_port = 0
        if not ws:
            self.ws_port = 0
        if not pg:
            self.pg_port = 0
        self._remember_side_ports()
        self.args = list(args or [])
        self.env = dict(env or {})
        self.extra_port_args = extra_port_args
        # With stdout_closed, standard output is a pipe whose reading end is already
        # closed: every write to it fails with EPIPE.
        self.stdout_closed = stdout_closed
        self.proc = None
        self._out = None
        self._err = None
        self._channel = None
        self._final = {}

    # ----- life cycle -----

    def command(self):
        cmd = [server_binary()]
        if self.extra_port_args:
            cmd += ["--host", self.host, "--port", str(self.port),
                    "--metrics-port", str(self.metrics_port),
                    "--ws-port", str(self.ws_port), "--pg-port", str(self.pg_port)]
        return cmd + self.args

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("BRIVAK_") and k not in ("NO_COLOR", "GRPC_VERBOSITY", "GRPC_TRACE")}
        env.setdefault("NO_COLOR", "1")
        env.update(self.env)
        return {k: v for k, v in env.items() if v is not None}

    def start(self, wait=True, timeout=30.0):
        """Starts the process; with `wait`, returns once health answers SERVING, or raises
        if the process exits first or `timeout` passes. When the gRPC port the harness
        picked, or one it picked for a side listener, was taken by someone else in the
        meantime, it retries on fresh ports."""
        for attempt in range(3):
            self._spawn()
            if not wait:
                return self
            try:
                self.wait_serving(timeout)
                if not self._side_listener_lost_race() or attempt == 2:
                    return self
            except RuntimeError:
                lost_race = (self.proc.poll() is not None and self.port == self._picked_port
                             and "Address already in use" in self.stderr())
                if not lost_race or attempt == 2:
                    raise
            self.stop()
            self._final = {}
            ports = free_ports(4, self.host.strip("[]"))
            if self.port == self._picked_port:
                self._picked_port = self.port = ports[0]
            for name, port in zip(("metrics_port", "ws_port", "pg_port"), ports[1:]):
                if getattr(self, name) and self._picked_side.get(name) == getattr(self, name):
                    setattr(self, name, port)
            self._remember_side_ports()
        return self

    # The side listeners log one line each once they are bound or have failed to bind.
    _SIDE_LINES = (("metrics_port", "Prometheus metrics server listening on http://{}:{}/metrics",
                    "Failed to start metrics HTTP server on {}:{}: Address already in use"),
                   ("ws_port", "WebSocket server listening on ws://{}:{}",
                    "Failed to bind WebSocket server to {}:{}: Address already in use"),
                   ("pg_port", "PG wire server listening on {}:{}",
                    "Failed to bind PG wire server to {}:{}: Address already in use"))

    def _remember_side_ports(self):
        # side listener attribute -> the port the harness picked for it
        self._picked_side = {name: getattr(self, name) for name, _, _ in self._SIDE_LINES
                             if getattr(self, name)}

    def _side_listener_lost_race(self, timeout=5.0):
        """True when a side listener on a port the harness picked found it taken by another
        process between the pick and the bind (the server runs on without that listener).
        Not judged when a log filter may hide the listening lines."""
        if self.stdout_closed or not self.extra_port_args or self.env.get("BRIVAK_LOG") is not None:
            return False
        deadline = time.monotonic() + timeout
        for name, ok_line, busy_line in self._SIDE_LINES:
            port = getattr(self, name)
            if not port or self._picked_side.get(name) != port:
                continue
            ok_text, busy_text = ok_line.format(self.host, port), busy_line.format(self.host, port)
            while time.monotonic() < deadline:
                out = self.stdout()
                if busy_text in out:
                    return True
                if ok_text in out or self.proc.poll() is not None:
                    break
                time.sleep(0.02)
        return False

    def _spawn(self):
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        stdout = self._out
        if self.stdout_closed:
            read_end, stdout = os.pipe()
            os.close(read_end)
        try:
            self.proc = subprocess.Popen(self.command(), stdout=stdout, stderr=self._err,
                                         stdin=subprocess.DEVNULL, env=self.environment())
        finally:
            if self.stdout_closed:
                os.close(stdout)

    def wait_serving(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %d before serving\nstdout:\n%s\nstderr:\n%s"
                                   % (self.proc.returncode, self.stdout(), self.stderr()))
            # A fresh channel per probe: a channel that failed to connect backs off for
            # seconds before it tries again.
            if port_is_listening(self.port, self.host.strip("[]")):
                with grpc.insecure_channel(self.address) as ch:
                    method = ch.unary_unary(HEALTH_CHECK, request_serializer=lambda b: b,
                                            response_deserializer=lambda b: b)
                    try:
                        if decode_health_status(method(b"", timeout=2.0)) == SERVING:
                            return
                    except grpc.RpcError:
                        pass
            time.sleep(0.05)
        raise RuntimeError("server did not answer SERVING within %.0fs\nstdout:\n%s"
                           % (timeout, self.stdout()))

    def wait_exit(self, timeout=30.0):
        """The exit status; raises subprocess.TimeoutExpired if it keeps running."""
        return self.proc.wait(timeout=timeout)

    def wait_for_output(self, text, timeout=10.0):
        """True once `text` appears on standard output."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stdout():
                return True
            time.sleep(0.05)
        return text in self.stdout()

    def stop(self):
        if self._channel is not None:
            self._channel.close()
            self._channel = None
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        # Keep the output readable after the stop, without holding the files open.
        for which in ("out", "err"):
            f = self._out if which == "out" else self._err
            if f is not None:
                self._final[which] = self._bytes(which)
                f.close()
        self._out = self._err = None

    def __enter__(self):
        if self.proc is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # ----- output -----

    def _bytes(self, which):
        f = self._out if which == "out" else self._err
        if f is None:
            return self._final.get(which, b"")
        f.seek(0)
        return f.read()

    def stdout_bytes(self):
        return self._bytes("out")

    def stdout(self):
        return self._bytes("out").decode("utf-8", errors="replace")

    def stderr(self):
        return self._bytes("err").decode("utf-8", errors="replace")

    def log_messages(self):
        """The message part ("target: message") of every log line, in order."""
        out = []
        for line in self.stdout().splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[0][:4].isdigit() and parts[0].endswith("Z"):
                out.append(parts[2].strip())
        return out

    # ----- PostgreSQL wire -----

    def wait_pg(self, timeout=10.0):
        """Returns once the PostgreSQL listener has logged that it listens (it binds in a
        task of its own, after the process has started); raises if it does not within
        `timeout`. It does not connect, so the server's connection numbers stay untouched."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "PG wire server listening on" in self.stdout():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("PG wire port %d is not listening\nstdout:\n%s" % (self.pg_port, self.stdout()))

    def pg_env(self, password=None):
        """An environment for libpq clients (psql, pgbench) aimed at this server."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        env.update(PGHOST=self.host.strip("[]"), PGPORT=str(self.pg_port), PGUSER="tester",
                   PGDATABASE="brivak", PGSSLMODE="disable", PGCONNECT_TIMEOUT="10")
        if password is not None:
            env["PGPASSWORD"] = password
        return env

    def pg_connect(self):
        """A psycopg2 connection in autocommit mode to this server's PostgreSQL listener."""
        import psycopg2
        conn = psycopg2.connect(host=self.host.strip("[]"), port=self.pg_port, user="tester", dbname="brivak",
                                sslmode="disable", connect_timeout=10)
        conn.autocommit = True
        return conn

    # ----- gRPC -----

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def channel(self):
        if self._channel is None:
            self._channel = grpc.insecure_channel(self.address)
        return self._channel

    def call_raw(self, path, request=b"", metadata=None, timeout=10.0):
        """One unary call with raw message bytes: (code, details, response bytes or None,
        trailing metadata as a list of (key, value))."""
        method = self.channel().unary_unary(path, request_serializer=lambda b: b,
                                            response_deserializer=lambda b: b)
        try:
            response, call = method.with_call(request, metadata=metadata, timeout=timeout)
            return call.code(), call.details(), response, list(call.trailing_metadata() or [])
        except grpc.RpcError as e:
            return e.code(), e.details(), None, list(e.trailing_metadata() or [])

    def health_check(self, service="", timeout=10.0):
        """(status code, serving status) of grpc.health.v1.Health/Check."""
        code, _, body, _ = self.call_raw(HEALTH_CHECK, encode_health_request(service), timeout=timeout)
        return code, (decode_health_status(body) if body is not None else None)

    # ----- metrics HTTP -----

    def http(self, method, target, body=None, timeout=5.0):
        """(status, headers dict with lower-case names, body bytes) from the metrics port."""
        import http.client
        conn = http.client.HTTPConnection(self.host.strip("[]"), self.metrics_port, timeout=timeout)
        try:
            conn.request(method, target, body=body)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()


class OneServerTest(unittest.TestCase):
    """One server, without the metrics endpoint, for all tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(metrics=False).start()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()


def run_to_exit(args, env=None, timeout=30.0):
    """Runs the binary with exactly `args` (no port options added) to its end:
    (exit status, stdout text, stderr text)."""
    srv = Server(args, env=env, extra_port_args=False)
    srv.start(wait=False)
    try:
        code = srv.wait_exit(timeout)
    finally:
        srv.stop()
    return code, srv.stdout(), srv.stderr()
