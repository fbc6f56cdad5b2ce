"""Black-box tests of the persistent store behind SQL (a server with --pg-data-dir, driven
by psycopg2 and psql): table definitions survive a kill -9 and a restart with the rows
they describe (CREATE, ALTER and DROP TABLE), a store written before definitions were
stored still opens and finds its tables again through CREATE TABLE, rows are never read
with a layout they do not fit, and a data directory removed under the live server or a
full disk makes every later write fail with one ERROR line instead of being acknowledged
into nothing.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Server
from test_store_crash import Shell
from test_store_tables import plain_env

PSQL = shutil.which("psql")


class StoreSqlTablesTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="brivak-sql-tables-")
        self.data_dir = os.path.join(self.tmp.name, "pgdata")
        self.srv = None

    def tearDown(self):
        if self.srv is not None:
            self.srv.stop()
        self.tmp.cleanup()

    def start(self):
        self.srv = Server(pg=True, args=["--pg-data-dir", self.data_dir])
        self.srv.start()
        self.srv.wait_pg()

    def kill_and_restart(self):
        self.srv.proc.kill()
        self.srv.proc.wait(timeout=30)
        self.srv.stop()
        self.start()

    def run_sql(self, *statements):
        """Runs each statement on one autocommit connection; returns each one's rows
        (None for statements without rows) or the text of its error."""
        import psycopg2
        conn = self.srv.pg_connect()
        out = []
        try:
            with conn.cursor() as cur:
                for sql in statements:
                    try:
                        cur.execute(sql)
                        out.append(cur.fetchall() if cur.description else None)
                    except psycopg2.Error as e:
                        out.append(e.pgerror.strip() if e.pgerror else str(e))
        finally:
            conn.close()
        return out

    def test_tables_survive_a_kill_without_being_created_again(self):
        self.start()
        self.assertEqual(self.run_sql("CREATE TABLE t (a INT, b TEXT)",
                                      "INSERT INTO t VALUES (1, 'one')",
                                      "INSERT INTO t VALUES (2, 'two')"), [None, None, None])
        self.kill_and_restart()
        self.assertEqual(self.run_sql(
            "SELECT a, b FROM t ORDER BY a",
            "SELECT count(*) FROM t",
            "CREATE TABLE t (x TEXT, y FLOAT, z INT)",
            "SELECT a, b FROM t ORDER BY a"), [
            [("1", "one"), ("2", "two")],
            [("2",)],
            "ERROR:  Invalid argument: Table 't' already exists",
            [("1", "one"), ("2", "two")]])

    def test_alter_and_drop_survive_a_restart(self):
        self.start()
        self.assertEqual(self.run_sql(
            "CREATE TABLE a (id INT, name TEXT)",
            "CREATE TABLE b (id INT)",
            "CREATE TABLE c (id INT)",
            "INSERT INTO a VALUES (1, 'x')",
            "INSERT INTO b VALUES (7)",
            "INSERT INTO c VALUES (8)",
            "ALTER TABLE a ADD COLUMN extra TEXT",
            "ALTER TABLE c RENAME TO c2",
            "DROP TABLE b"), [None] * 9)
        self.kill_and_restart()
        self.assertEqual(self.run_sql(
            "SELECT id, name, extra FROM a",
            "SELECT id FROM c2",
            "SELECT * FROM c",
            "SELECT * FROM b",
            "CREATE TABLE b (other TEXT)",
            "CREATE TABLE c (id INT)",
            "INSERT INTO a VALUES (2, 'y', 'z')",
            "SELECT id, extra FROM a ORDER BY id"), [
            [("1", "x", None)],
            [("8",)],
            None,  # no table: no rows and no columns
            None,
            None,
            None,
            None,
            [("1", None), ("2", "z")]])
        # A clean stop and start reads the same definitions.
        self.srv.stop()
        self.start()
        self.assertEqual(self.run_sql("SELECT other FROM b", "SELECT id FROM c2", "SELECT id FROM c"),
                         [[], [("8",)], []])

    def write_rows_without_definitions(self):
        """A store as written before definitions were stored: the table registered in the
        writer's memory only, its rows in the log."""
        sh = Shell(self.data_dir, plain_env())
        for command in ("table t a:int b:text", "begin 1", "insert 1 t 1 a=int:1 b=text:one",
                        "insert 1 t 2 a=int:2 b=text:two"):
            self.assertEqual(sh(command), "ok", command)
        self.assertRegex(sh("commit 1"), r"^ok \d+$")
        self.assertEqual(sh.quit(), 0)

    def test_a_store_without_stored_definitions_opens_and_finds_its_tables_again(self):
        self.write_rows_without_definitions()
        self.start()
        self.assertEqual(self.run_sql(
            "SELECT * FROM t",
            "CREATE TABLE t (a INT, b TEXT)",
            "SELECT a, b FROM t ORDER BY a"), [None, None, [("1", "one"), ("2", "two")]])
        # CREATE TABLE stored the definition: found again after a kill.
        self.kill_and_restart()
        self.assertEqual(self.run_sql("SELECT a, b FROM t ORDER BY a"), [[("1", "one"), ("2", "two")]])

    def test_rows_are_never_read_with_a_layout_they_do_not_fit(self):
        self.write_rows_without_definitions()
        self.start()
        refusal = ("ERROR:  Execution error: Query failed: Corruption detected: Row does not fit "
                   "the layout of table 't': ")
        out = self.run_sql("CREATE TABLE t (x TEXT, y FLOAT, z INT)", "SELECT * FROM t",
                           "UPDATE t SET z = 5")
        self.assertIsNone(out[0])
        self.assertTrue(out[1].startswith(refusal), out[1])
        self.assertIn("Row does not fit the layout of table 't': ", out[2])
        # Nothing was rewritten: under the layout they were written with, the rows read as
        # they were.
        self.srv.stop()
        self.srv = None
        sh = Shell(self.data_dir, plain_env())
        for command, answer in (("table t a:int b:text", "ok"), ("ro 1", "ok"),
                                ("query 1 t", 'rows 2 | a=Int(1), b=Text("one") | a=Int(2), b=Text("two")')):
            self.assertEqual(sh(command), answer, command)
        self.assertEqual(sh.quit(), 0)

    @unittest.skipUnless(PSQL, "psql not installed")
    def test_removed_data_directory_refuses_writes_and_logs_one_error(self):
        self.start()
        self.assertEqual(self.run_sql("CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)"), [None, None])
        shutil.rmtree(self.data_dir)
        removed = "was removed from the data directory; nothing written to it can be found again"
        for i in range(2, 7):
            with self.subTest(insert=i):
                r = subprocess.run([PSQL, "-X", "-A", "-t", "-c", "INSERT INTO t VALUES (%d)" % i],
                                   env=self.srv.pg_env(), capture_output=True, text=True, timeout=30)
                self.assertNotIn("INSERT 0 1", r.stdout)
                self.assertIn(removed, r.stderr)
        errors = [line for line in self.srv.stdout().splitlines()
                  if " ERROR " in line and "brivak_storage::txn_wal" in line]
        self.assertEqual(len(errors), 1, errors)
        wal = os.path.join(self.data_dir, "wal.log")
        self.assertIn("Write-ahead log %s failed: IO error: %s %s; every later write is refused "
                      "until the store is reopened" % (wal, wal, removed), errors[0])

    def test_full_disk_refuses_writes_and_acknowledges_only_what_is_on_disk(self):
        # A 1 MiB tmpfs as the data directory; needs root and a kernel that lets it mount.
        if os.geteuid() != 0 or shutil.which("mount") is None:
            self.skipTest("mounting a small tmpfs needs root")
        os.makedirs(self.data_dir)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.data_dir],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.strip())
        try:
            self.start()
            self.assertEqual(self.run_sql("CREATE TABLE t (a INT, b TEXT)"), [None])
            import psycopg2
            conn = self.srv.pg_connect()
            acknowledged, refusals = 0, []
            try:
                with conn.cursor() as cur:
                    # 8 KiB rows: the log fills the 1 MiB disk within about 128 inserts.
                    for i in range(400):
                        try:
                            cur.execute("INSERT INTO t VALUES (%s, %s)", (i, "x" * 8192))
                            self.assertEqual(refusals, [], "a write was acknowledged after one failed")
                            acknowledged += 1
                        except psycopg2.Error as e:
                            refusals.append(e.pgerror or str(e))
                            if len(refusals) >= 5:
                                break
            finally:
                conn.close()
            self.assertGreater(acknowledged, 0)
            self.assertEqual(len(refusals), 5, "the disk never filled")
            self.assertTrue(all("No space left on device" in r for r in refusals), refusals)
            errors = [line for line in self.srv.stdout().splitlines()
                      if " ERROR " in line and "brivak_storage::txn_wal" in line]
            self.assertEqual(len(errors), 1, errors)
            self.assertIn("No space left on device", errors[0])
            # Every acknowledged row, and nothing else, is found after a restart.
            self.kill_and_restart()
            self.assertEqual(self.run_sql("SELECT count(*) FROM t"), [[(str(acknowledged),)]])
        finally:
            if self.srv is not None:
                self.srv.stop()
                self.srv = None
            subprocess.run(["umount", self.data_dir], capture_output=True)


if __name__ == "__main__":
    unittest.main()
