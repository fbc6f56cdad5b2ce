"""Tables of the persistent store through `brivak-store shell` (BRIVAK_STORE_BIN, set by
CTest): packed rows under row keys, scans and queries in key order, the refusals, tables
registered in memory only (as stores were written before definitions were stored) and
defined tables that survive a restart, transactions that may write, and encryption at
rest of row contents.
"""

import base64
import os
import subprocess
import tempfile
import unittest

from test_store_crash import Shell, store_binary

PREFIX_TOO_SHORT = ("error: Invalid argument: Prefix too short: %d bytes (minimum 2 required). "
                    "Use scan_unchecked() for unrestricted scans.")


def plain_env():
    env = dict(os.environ)
    env.pop("BRIVAK_ENCRYPTION_KEY", None)
    return env


def key_env(key):
    return dict(os.environ, BRIVAK_ENCRYPTION_KEY=base64.b64encode(key).decode())


class StoreTablesTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="brivak-tables-")
        self.dir = os.path.join(self.tmp.name, "data")
        self.shells = []

    def tearDown(self):
        for sh in self.shells:
            if sh.proc.poll() is None:
                sh.kill()
        self.tmp.cleanup()

    def shell(self, env=None):
        sh = Shell(self.dir, env if env is not None else plain_env())
        self.shells.append(sh)
        return sh

    def run_all(self, sh, pairs):
        for command, answer in pairs:
            with self.subTest(command=command):
                self.assertEqual(sh(command), answer)

    def test_packed_rows_keys_and_scan_order(self):
        sh = self.shell()
        self.run_all(sh, [
            ("table t a:int b:text c:bool", "ok"),
            ("table users a:int b:text c:bool", "ok"),
            ("begin 1", "ok"),
            ("insert 1 t 0 a=int:7 c=bool:true", "ok"),
            ("hex 1 t/0", "hex 02000000000800000008000000070000000000000001"),
            ("insert 1 users 42", "ok"),
            ("hex 1 users/42", "hex 07000000000000000000000000"),
            ("insert 1 t 1 a=int:1", "ok"),
            ("insert 1 t 2 a=int:2", "ok"),
            ("insert 1 t 10 a=int:10", "ok"),
            ("insert 3 nosuch 1 a=int:1", "error: unknown transaction 3"),
            ("insert 1 nosuch 1 a=int:1", "error: Invalid argument: Table 'nosuch' not found"),
            ("hex 1 nosuch/1", "none"),
        ])
        self.assertRegex(sh("commit 1"), r"^ok \d+$")
        self.assertEqual(sh("ro 2"), "ok")
        scanned = sh("scan 2 t/").split(" ")
        self.assertEqual(scanned[0], "entries")
        self.assertEqual([e.split("=")[0] for e in scanned[1:]], ["t/0", "t/1", "t/10", "t/2"])
        scanned = sh("scanpath 2 t/").split(" ")
        self.assertEqual([e.split("=")[0] for e in scanned[1:]], ["t/0", "t/1", "t/10", "t/2"])
        self.assertEqual(sh("scanpath 2 t"), PREFIX_TOO_SHORT % 1)
        self.assertEqual(sh("scan 2 nosuch"), "entries")
        self.assertEqual(sh("query 2 t a"),
                         "rows 4 | a=Int(7) | a=Int(1) | a=Int(10) | a=Int(2)")
        self.assertEqual(sh("query 2 users"), "rows 1 | a=Null, b=Null, c=Null")
        self.assertEqual(sh.quit(), 0)

    def test_queries_projection_prefix_and_path_mode(self):
        sh = self.shell()
        self.run_all(sh, [
            ("table users a:int b:text!", "ok"),
            ("begin 1", "ok"),
            ("insert 1 users 5 a=int:5 b=text:five", "ok"),
            ("insert 1 users 50 a=int:50", "ok"),
            ("insert 1 users 6 a=int:6", "ok"),
            # path documents: tag 4 is text, tag 1 a little-endian i64
            ("put 1 docs/1/title \\x04Hello", "ok"),
            ("put 1 docs/1/body \\x04World", "ok"),
            ("put 1 docs/1 \\x04alone", "ok"),
            ("put 1 docs/2/n \\x01\\x07\\x00\\x00\\x00\\x00\\x00\\x00\\x00", "ok"),
        ])
        self.assertRegex(sh("commit 1"), r"^ok \d+$")
        self.run_all(sh, [
            ("ro 2", "ok"),
            # a NOT NULL column holding null is left out unless projected
            ("query 2 users", 'rows 3 | a=Int(5), b=Text("five") | a=Int(50) | a=Int(6)'),
            ("query 2 users b,zz", 'rows 3 | b=Text("five") | b=Null | b=Null'),
            ("query 2 users zz", "rows 0"),
            ("query 2 users/5", 'rows 2 | a=Int(5), b=Text("five") | a=Int(50)'),
            ("query 2 docs", 'rows 2 | body=Text("World"), title=Text("Hello") | n=Int(7)'),
            ("query 2 docs title", 'rows 1 | title=Text("Hello")'),
            ("query 2 doc", "rows 0"),
            ("query 2 d", PREFIX_TOO_SHORT % 1),
            ("query 9 docs", "error: unknown transaction 9"),
            ("end 2", "ok"),
            ("query 2 docs", "error: Internal error: Transaction not found"),
        ])
        self.assertEqual(sh.quit(), 0)

    def test_refusals_and_number_conversion(self):
        sh = self.shell()
        name44 = "n" * 44
        self.run_all(sh, [
            ("table %s a:int" % name44,
             "error: Invalid argument: Table name too long: 44 bytes (maximum 43)"),
            ("table t a:int f:float", "ok"),
            ("table bad a:date", "error: bad command"),
            ("table a/b a:int",
             "error: Invalid argument: Invalid table name 'a/b': it must be non-empty and "
             "hold no '/'"),
            ("begin 1", "ok"),
            ("insert 1 %s 1 a=int:1" % name44,
             "error: Invalid argument: Table name too long: 44 bytes (maximum 43)"),
            ("insert 1 t 1 a=array:",
             "error: Invalid argument: Column 'a' of type Int cannot hold a value of kind Array"),
            ("insert 1 t 1 a=float:1.5",
             "error: Invalid argument: Column 'a' of type Int cannot hold a value of kind Float"),
            ("insert 1 t 1 a=ref:users:7",
             "error: Invalid argument: Column 'a' of type Int cannot hold a value of kind Ref"),
            ("hex 1 t/1", "none"),
            ("insert 1 t 2 a=float:2.0 f=int:3", "ok"),
            ("query 1 t", "rows 1 | a=Int(2), f=Float(3.0)"),
        ])
        self.assertEqual(sh.quit(), 0)

    def test_registry_is_empty_after_reopen_and_rows_come_back(self):
        sh = self.shell()
        self.run_all(sh, [
            ("table tab a:int b:text", "ok"),
            ("table empty", "ok"),
            ("begin 1", "ok"),
            ("insert 1 tab 1 a=int:1 b=text:one", "ok"),
            ("insert 1 tab 2 a=int:2", "ok"),
            ("insert 1 empty 1", "ok"),
            ("hex 1 empty/1", "hex 00"),
            ("query 1 empty", "rows 0"),
        ])
        self.assertRegex(sh("commit 1"), r"^ok \d+$")
        self.assertEqual(sh.quit(), 0)

        sh = self.shell()
        self.run_all(sh, [
            ("ro 1", "ok"),
            ("query 1 tab", "rows 0"),
            ("hex 1 empty/1", "hex 00"),
            ("begin 2", "ok"),
            ("insert 2 tab 3 a=int:3", "error: Invalid argument: Table 'tab' not found"),
            ("abort 2", "ok"),
            ("table tab a:int b:text", "ok"),
            ("query 1 tab", 'rows 2 | a=Int(1), b=Text("one") | a=Int(2), b=Null'),
            ("end 1", "ok"),
        ])
        self.assertEqual(sh.quit(), 0)

    def test_a_refused_write_leaves_the_key_to_its_holder(self):
        sh = self.shell()
        self.run_all(sh, [
            ("begin 1", "ok"),
            ("begin 2", "ok"),
            ("put 1 k one", "ok"),
            ("put 2 k two", "error: Internal error: Write-write conflict detected"),
        ])
        self.assertRegex(sh("commit 2"), r"^ok \d+$")
        self.assertRegex(sh("commit 1"), r"^ok \d+$")
        self.run_all(sh, [("begin 3", "ok"), ("get 3 k", "value one")])
        self.assertEqual(sh.quit(), 0)

    def test_writes_and_commits_need_an_active_write_transaction(self):
        inactive = (r"^error: Invalid argument: Transaction \d+ is not active: it was never "
                    r"begun or has already ended$")
        read_only = r"^error: Invalid argument: Transaction \d+ is read-only: it cannot write or commit$"
        sh = self.shell()
        self.assertEqual(sh("begin 1"), "ok")
        self.assertRegex(sh("commit 1"), r"^ok \d+$")
        self.assertEqual(sh("begin 2"), "ok")
        self.assertEqual(sh("abort 2"), "ok")
        self.assertEqual(sh("ro 3"), "ok")
        for n, refusal in ((1, inactive), (2, inactive), (3, read_only)):
            with self.subTest(transaction=n):
                self.assertRegex(sh("put %d k v" % n), refusal)
                self.assertRegex(sh("del %d k" % n), refusal)
                self.assertRegex(sh("commit %d" % n), refusal)
        # Nothing holds k: a writer takes it, and the read-only snapshot still reads.
        self.assertEqual(sh("begin 4"), "ok")
        self.assertEqual(sh("put 4 k four"), "ok")
        self.assertRegex(sh("commit 4"), r"^ok \d+$")
        self.run_all(sh, [("get 3 k", "none"), ("end 3", "ok"), ("ro 5", "ok"), ("get 5 k", "value four")])
        self.assertEqual(sh.quit(), 0)

    def test_defined_tables_survive_a_kill(self):
        sh = self.shell()
        self.run_all(sh, [
            ("define tab a:int b:text!", "ok"),
            ("define gone x:int", "ok"),
            ("begin 1", "ok"),
            ("insert 1 tab 1 a=int:1 b=text:one", "ok"),
        ])
        self.assertRegex(sh("commit 1"), r"^ok \d+$")
        sh.kill()
        sh = self.shell()
        self.run_all(sh, [
            ("ro 1", "ok"),
            ("query 1 tab", 'rows 1 | a=Int(1), b=Text("one")'),
            ("query 1 gone", "rows 0"),
        ])
        # Definitions are stored under keys no table's rows can have.
        scanned = sh("scan 1 /").split(" ")
        self.assertEqual([e.split("=")[0] for e in scanned[1:]], ["/schema/gone", "/schema/tab"])
        self.assertEqual(sh.quit(), 0)

    def write_marker_row(self, env, marker):
        sh = self.shell(env)
        self.run_all(sh, [
            ("table secrets s:text", "ok"),
            ("begin 1", "ok"),
            ("insert 1 secrets 1 s=text:%s" % marker, "ok"),
        ])
        self.assertRegex(sh("commit 1"), r"^ok \d+$")
        self.assertEqual(sh.quit(), 0)

    def files_holding(self, needle):
        found = []
        for root, _, files in os.walk(self.dir):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    if needle in f.read():
                        found.append(name)
        return found

    def test_plain_store_keeps_row_text_in_the_log(self):
        marker = "plainMARKER0123456789"
        self.write_marker_row(plain_env(), marker)
        self.assertEqual(self.files_holding(marker.encode()), ["wal.log"])

    def test_encrypted_store_keeps_no_row_text_and_needs_its_key(self):
        marker = "secretMARKER0123456789"
        key = os.urandom(32)
        self.write_marker_row(key_env(key), marker)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "keyring.json")))
        self.assertEqual(self.files_holding(marker.encode()), [])

        sh = self.shell(key_env(key))
        self.run_all(sh, [
            ("table secrets s:text", "ok"),
            ("ro 1", "ok"),
            ("query 1 secrets", 'rows 1 | s=Text("%s")' % marker),
        ])
        self.assertEqual(sh.quit(), 0)

        cases = [
            ("another key", key_env(bytes(b ^ 0xFF for b in key)),
             "Encryption error: keyring authentication failed: wrong encryption key or "
             "tampered keyring; refusing to open"),
            ("no key", plain_env(),
             "Encryption error: database has a keyring (encryption configured) but no "
             "encryption key was provided (set the KEK, e.g. BRIVAK_ENCRYPTION_KEY); "
             "refusing to open"),
        ]
        for what, env, text in cases:
            with self.subTest(what):
                res = subprocess.run([store_binary(), "shell", self.dir], input=b"quit\n",
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     timeout=30)
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.stderr.decode().strip(), text)
        self.assertEqual(self.files_holding(marker.encode()), [])


if __name__ == "__main__":
    unittest.main()
