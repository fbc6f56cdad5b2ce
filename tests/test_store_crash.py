"""Crash safety of the persistent store, through brivak-store (BRIVAK_STORE_BIN, set by
CTest).

Each run drives `brivak-store load` (4 threads committing transactions of four writes) in
a fresh data directory and kills it with SIGKILL at a random moment, twice (the second
round replays the first), then reads everything back with `brivak-store dump`:
- every acknowledged transaction ("committed TAG t i") is present,
- none is partial: for each thread the log keys 0..m are all present and its three
  counter keys hold the value of transaction m,
- no `stale` line (a transaction that missed its thread's previous commit) and no `error`.

Runs: plain and encrypted (BRIVAK_ENCRYPTION_KEY), then power loss: after the kill,
`wal.log` is cut to a length the last completed fsync may have had (at least through the
Commit record of every acknowledged transaction, at a record boundary), plus the first
bytes of the next record or some zero bytes.

BRIVAK_CRASH_RUNS sets the runs per kind (default 4; the issue's full run is 20).
"""

import base64
import os
import random
import re
import signal
import struct
import subprocess
import tempfile
import time
import unittest

RUNS = int(os.environ.get("BRIVAK_CRASH_RUNS", "4"))
THREADS = 4


def store_binary():
    path = os.environ.get("BRIVAK_STORE_BIN")
    if not path:
        raise unittest.SkipTest("BRIVAK_STORE_BIN is not set (run the tests through ctest)")
    return path


def unescape(text):
    if text == "''":
        return b""
    out = bytearray()
    i = 0
    raw = text.encode()
    while i < len(raw):
        if raw[i] == 0x5C:  # backslash: \xHH
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


class Round:
    """One `load` run killed at a random moment."""

    def __init__(self, directory, tag, env, rng):
        self.tag = tag
        proc = subprocess.Popen(
            [store_binary(), "load", directory, tag, str(THREADS), "60"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        time.sleep(rng.uniform(0.3, 1.2))
        proc.send_signal(signal.SIGKILL)
        out, err = proc.communicate(timeout=30)
        self.lines = out.decode().splitlines()
        self.stderr = err.decode()
        self.committed = {}  # thread -> highest acknowledged i
        self.problems = [l for l in self.lines if l.startswith(("stale ", "error "))]
        for line in self.lines:
            m = re.fullmatch(r"committed (\S+) (\d+) (\d+)", line)
            if m and m.group(1) == tag:
                t, i = int(m.group(2)), int(m.group(3))
                self.committed[t] = max(self.committed.get(t, -1), i)


def dump(directory, env):
    res = subprocess.run([store_binary(), "dump", directory], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, timeout=120)
    if res.returncode != 0:
        raise AssertionError("dump failed: " + res.stderr.decode())
    entries = {}
    for line in res.stdout.decode().splitlines():
        k, v = line.split(" ")
        entries[unescape(k)] = unescape(v)
    return entries


def wal_records(path):
    """(start, end, type, txn_id, key) of every whole record of a plain log."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    off = 0
    while off + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, off)
        if n < 29 or off + 4 + n > len(data):
            break
        body = data[off + 4:off + 4 + n]
        etype = body[0]
        (txn,) = struct.unpack_from("<Q", body, 1)
        (klen,) = struct.unpack_from("<I", body, 17)
        out.append((off, off + 4 + n, etype, txn, body[25:25 + klen]))
        off += 4 + n
    return out, data


def power_loss(path, rounds, rng, keep_size=False):
    """Cuts wal.log as a power loss after the last completed fsync may leave it. With
    keep_size the file keeps its length: the bytes after the torn tail read as zeros, as
    space the log reserved ahead of its writes does."""
    records, data = wal_records(path)
    acked = set()
    for r in rounds:
        for t, i in r.committed.items():
            for j in range(i + 1):
                acked.add(("%s/log/%d/%d" % (r.tag, t, j)).encode())
    writer = {}
    for (_, _, etype, txn, key) in records:
        if etype == 1 and key in acked:
            writer[key] = txn
    needed = set(writer.values())
    floor = 0
    for idx, (_, end, etype, txn, _) in enumerate(records):
        if etype == 17 and txn in needed:
            floor = max(floor, end)
    boundaries = [end for (_, end, _, _, _) in records if end >= floor] or [floor]
    cut = rng.choice(boundaries)
    if os.environ.get("BRIVAK_CRASH_VERBOSE"):
        print("power loss: %d bytes, floor %d, cut %d" % (len(data), floor, cut))
    nxt = [r for r in records if r[0] == cut]
    if nxt and rng.random() < 0.5:
        start, end = nxt[0][0], nxt[0][1]
        tail = data[start:start + rng.randint(1, end - start - 1)]
    else:
        tail = b"\0" * rng.randint(1, 200)
    with open(path, "r+b") as f:
        if keep_size and len(data) > cut + len(tail):
            f.seek(cut)
            f.write(tail)
            f.write(b"\0" * (len(data) - cut - len(tail)))
        else:
            f.truncate(cut)
            f.seek(cut)
            f.write(tail)


class StoreCrashTest(unittest.TestCase):

    def check(self, entries, rounds):
        for r in rounds:
            self.assertEqual(r.problems, [], "load reported problems")
            for t in range(THREADS):
                logs = sorted(int(k.rsplit(b"/", 1)[1]) for k in entries
                              if k.startswith(("%s/log/%d/" % (r.tag, t)).encode()))
                acked = r.committed.get(t, -1)
                self.assertGreaterEqual(len(logs) - 1, acked,
                                        "%s thread %d: acknowledged %d missing" % (r.tag, t, acked))
                if not logs:
                    for c in range(3):
                        self.assertNotIn(("%s/c/%d/%d" % (r.tag, t, c)).encode(), entries)
                    continue
                m = logs[-1]
                self.assertEqual(logs, list(range(m + 1)), "%s thread %d: a gap" % (r.tag, t))
                for j in logs:
                    self.assertEqual(entries[("%s/log/%d/%d" % (r.tag, t, j)).encode()],
                                     ("%d:%d" % (t, j)).encode())
                for c in range(3):
                    self.assertEqual(entries.get(("%s/c/%d/%d" % (r.tag, t, c)).encode()),
                                     ("%d:%d" % (t, m)).encode(),
                                     "%s thread %d: partial transaction" % (r.tag, t))

    def run_kind(self, encrypted, power):
        rng = random.Random(int.from_bytes(os.urandom(8), "little"))
        for run in range(RUNS):
            with self.subTest(run=run), tempfile.TemporaryDirectory(prefix="brivak-crash-") as d:
                env = dict(os.environ)
                env.pop("BRIVAK_ENCRYPTION_KEY", None)
                if encrypted:
                    env["BRIVAK_ENCRYPTION_KEY"] = base64.b64encode(os.urandom(32)).decode()
                directory = os.path.join(d, "data")
                rounds = []
                for tag in ("a", "b"):
                    rounds.append(Round(directory, tag, env, rng))
                    if power:
                        # The first crash shortens the file, the second keeps its length.
                        power_loss(os.path.join(directory, "wal.log"), rounds, rng,
                                   keep_size=len(rounds) == 2)
                self.check(dump(directory, env), rounds)
                self.assertGreater(sum(len(r.committed) for r in rounds), 0,
                                   "no transaction was acknowledged: " + rounds[0].stderr)

    def test_kill_plain(self):
        self.run_kind(encrypted=False, power=False)

    def test_kill_encrypted(self):
        self.run_kind(encrypted=True, power=False)

    def test_power_loss(self):
        self.run_kind(encrypted=False, power=True)


class Shell:
    """`brivak-store shell DIR`: one command per line, one answer line each."""

    def __init__(self, directory, env=None):
        self.proc = subprocess.Popen([store_binary(), "shell", directory], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def __call__(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        return self.proc.stdout.readline().decode().rstrip("\n")

    def quit(self):
        self.proc.stdin.write(b"quit\n")
        self.proc.stdin.flush()
        self.proc.communicate(timeout=30)
        return self.proc.returncode

    def kill(self):
        self.proc.kill()
        self.proc.communicate(timeout=30)


class StoreShellTest(unittest.TestCase):

    def test_shell_contract(self):
        with tempfile.TemporaryDirectory(prefix="brivak-shell-") as d:
            directory = os.path.join(d, "new", "data")
            sh = Shell(directory)
            self.assertEqual(sh("begin 1"), "ok")
            self.assertTrue(os.path.exists(os.path.join(directory, "wal.log")))
            self.assertFalse(os.path.exists(os.path.join(directory, "keyring.json")))
            self.assertFalse(os.path.exists(os.path.join(directory, ".clean_shutdown")))
            self.assertEqual(sh("put 1 k first"), "ok")
            self.assertEqual(sh("put 1 gone x"), "ok")
            self.assertEqual(sh("put 1 sp\\x20ace\\x5c ''"), "ok")
            self.assertEqual(sh("get 1 sp\\x20ace\\x5c"), "none")  # empty value: deleted
            self.assertEqual(sh("put 1 sp\\x20ace\\x5c a\\x0ab"), "ok")
            self.assertEqual(sh("get 1 sp\\x20ace\\x5c"), "value a\\x0ab")
            self.assertRegex(sh("commit 1"), r"^ok \d+$")
            self.assertEqual(sh("begin 2"), "ok")
            self.assertEqual(sh("put 2 k second"), "ok")
            self.assertEqual(sh("del 2 gone"), "ok")
            self.assertRegex(sh("commit 2"), r"^ok \d+$")
            self.assertRegex(sh("commit 2"), r"^error: Invalid argument: Transaction \d+ is not "
                                             r"active: it was never begun or has already ended$")
            self.assertEqual(sh("begin 3"), "ok")
            self.assertEqual(sh("put 3 k3 v"), "ok")
            self.assertEqual(sh("begin 4"), "ok")
            self.assertEqual(sh("put 4 k3 w"), "error: Internal error: Write-write conflict detected")
            self.assertEqual(sh("ro 5"), "ok")
            self.assertEqual(sh("get 5 k"), "value second")
            self.assertEqual(sh("end 5"), "ok")
            sh.kill()  # transaction 3 never committed
            sh = Shell(directory)
            self.assertEqual(sh("ro 1"), "ok")
            self.assertEqual(sh("get 1 k"), "value second")
            self.assertEqual(sh("get 1 gone"), "none")
            self.assertEqual(sh("get 1 k3"), "none")
            self.assertEqual(sh("get 1 sp\\x20ace\\x5c"), "value a\\x0ab")
            self.assertEqual(sh("end 1"), "ok")
            self.assertEqual(sh.quit(), 0)
            with open(os.path.join(directory, ".clean_shutdown")) as f:
                self.assertEqual(f.read(), "clean")

    def write_transactions(self, directory, count):
        sh = Shell(directory)
        for i in range(1, count + 1):
            self.assertEqual(sh("begin %d" % i), "ok")
            self.assertEqual(sh("put %d key%d value%d" % (i, i, i)), "ok")
            self.assertRegex(sh("commit %d" % i), r"^ok \d+$")
        self.assertEqual(sh.quit(), 0)

    def dump_with_log(self, directory):
        res = subprocess.run([store_binary(), "dump", directory], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr.decode())
        return res.stdout.decode().splitlines(), res.stderr.decode().splitlines()

    def test_damaged_log_is_cut_only_after_its_bytes_are_kept(self):
        """A log is read up to its first unreadable record; the rest goes to a side file
        named with the offset, with one WARN line, and dump shows what was read."""
        wal_name = "wal.log"
        for what in ("corrupt length", "torn tail"):
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="brivak-cut-") as d:
                self.write_transactions(d, 4)
                path = os.path.join(d, wal_name)
                with open(path, "rb") as f:
                    original = f.read()
                records, _ = wal_records(path)
                # Without the space the log reserves after its records: bytes added below
                # land right after the last record.
                original = original[:records[-1][1]]
                if what == "corrupt length":
                    # Bit 31 of the first Write record's length: above the maximum, and far
                    # past the end of the file.
                    start = records[1][0]
                    damaged = bytearray(original)
                    damaged[start + 3] ^= 0x80
                    cause = "Corruption detected: WAL entry length %d exceeds maximum 536870912" % (
                        (records[1][1] - start - 4) | 0x80000000)
                    want = []
                else:
                    start = len(original)
                    damaged = original + original[records[1][0]:records[1][0] + 20]
                    cause = "the last record runs past the end of the file (torn write)"
                    want = ["key%d value%d" % (i, i) for i in range(1, 5)]
                with open(path, "wb") as f:
                    f.write(damaged)
                entries, log = self.dump_with_log(d)
                self.assertEqual(entries, want)
                side = path + ".cut-%d" % start
                with open(side, "rb") as f:
                    self.assertEqual(f.read(), bytes(damaged[start:]))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), bytes(damaged[:start]))
                self.assertEqual(len(log), 1, log)
                self.assertIn("Write-ahead log %s is unreadable from byte offset %d: %s; the %d bytes "
                              "from there on were copied to %s and cut from the log"
                              % (path, start, cause, len(damaged) - start, side), log[0])
                self.assertIn("warn", log[0].lower())
                # The next open finds a whole log and cuts nothing more.
                again, log = self.dump_with_log(d)
                self.assertEqual((again, log), (want, []))

    def test_open_failure_prints_the_error(self):
        with tempfile.TemporaryDirectory(prefix="brivak-shell-") as d:
            sh = Shell(d)
            sh("begin 1")
            env = dict(os.environ, BRIVAK_ENCRYPTION_KEY="not base64 of 32 bytes")
            res = subprocess.run([store_binary(), "dump", d], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, timeout=30)
            self.assertEqual(res.returncode, 1)
            self.assertIn(b"BRIVAK_ENCRYPTION_KEY", res.stderr)
            sh.quit()


if __name__ == "__main__":
    unittest.main()
