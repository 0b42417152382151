#!/usr/bin/env python3
"""Kills the built program in the middle of a large permanent cleanup, starts it again on the same
data folder, and checks what the history kept: every removed file recorded but at most the last
unfinished batch, the task "interrupted" with totals equal to its rows, the file intact.

Usage: kill_test.py PROGRAM [--wine]
With --wine the program is Kelvaro.exe, run under Wine with the prefix named by WINEPREFIX.
"""
import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import blackbox_test as bb  # noqa: E402  (the program driver shared with the black-box test)

FILES = 20000
# Removed files that may lack a committed record at any moment: the batch being written and the
# one filling behind it.
MOST_UNRECORDED = 256


class KilledCleanup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = bb.wine_local_appdata() if bb.WINE else self.tmp.name
        shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.kill()
        self.tmp.cleanup()
        if bb.WINE:
            shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)

    def start(self):
        self.app = bb.Kelvaro(self.data, self.tmp.name)
        self.assertIsNotNone(self.app.url, "no KELVARO_URL line")
        return self.app

    def plant(self):
        """FILES small files in 100 folders; answers [(path as the program names it, local path, size)]."""
        if bb.WINE:
            local = os.path.join(os.environ["WINEPREFIX"], "drive_c", f"kelvaro-kill-{os.getpid()}")
            named, sep = "C:\\" + os.path.basename(local), "\\"
        else:
            local = os.path.join(self.tmp.name, "planted")
            named, sep = local, "/"
        shutil.rmtree(local, ignore_errors=True)
        self.addCleanup(shutil.rmtree, local, True)
        files = []
        for i in range(FILES):
            folder = f"d{i % 100:02d}"
            name = f"f{i:05d}.tmp"
            os.makedirs(os.path.join(local, folder), exist_ok=True)
            size = (i * 37) % 2000
            with open(os.path.join(local, folder, name), "wb") as f:
                f.write(b"k" * size)
            files.append((named + sep + folder + sep + name, os.path.join(local, folder, name), size))
        return files

    def test_history_keeps_what_a_killed_cleanup_removed(self):
        # Killed soon after the start and half-way through; the workers take the list in order.
        for fraction in (0.1, 0.5):
            with self.subTest(killed_at=fraction):
                shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)
                self.kill_and_check(fraction)

    def kill_and_check(self, fraction):
        files = self.plant()
        app = self.start()
        auth = app.session()
        ended = []

        def clean():
            try:
                # Waits as long as the cleanup runs: only the kill may end it, however slow the machine.
                ended.append(app.call(auth, "cleaner", "ExecuteClean",
                                      {"taskType": "junk_delete", "fileIds": [f[0] for f in files],
                                       "useRecycleBin": False}, timeout=None))
            except Exception as e:  # the connection dies with the program
                ended.append(e)

        caller = threading.Thread(target=clean)
        caller.start()
        mark = files[int(FILES * fraction)][1]
        deadline = time.time() + 300
        while os.path.exists(mark) and not ended and time.time() < deadline:
            time.sleep(0.005)
        self.assertFalse(ended, f"the cleanup ended before the kill: {ended}")
        self.assertFalse(os.path.exists(mark), "the cleanup did not get going")
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait(timeout=60)
        caller.join(timeout=60)
        app.kill()
        self.app = None

        gone = {f[0] for f in files if not os.path.exists(f[1])}
        self.assertLess(len(gone), FILES, "every file went: the kill came too late")

        app = self.start()
        auth = app.session()
        tasks = app.call(auth, "storage", "GetTasks", 10, 0)["result"]
        self.assertEqual(len(tasks), 1, tasks)
        task = tasks[0]
        self.assertEqual(task["status"], "interrupted", task)
        records = app.call(auth, "storage", "GetTaskFiles", task["id"])["result"] or []
        recorded = [r["path"] for r in records]
        self.assertEqual(len(set(recorded)), len(recorded), "a file recorded twice")
        size_of = {f[0]: f[2] for f in files}
        self.assertEqual(set(recorded) - gone, set(), "recorded but still on disk")
        for r in records:
            self.assertEqual(r["size"], size_of[r["path"]], r)
        self.assertEqual((task["filesCleaned"], task["spaceFreedBytes"]),
                         (len(records), sum(r["size"] for r in records)), task)
        # Its files were really removed: they count in the all-time figure.
        self.assertEqual(app.call(auth, "storage", "GetTotalFreedBytes"), {"result": task["spaceFreedBytes"]})
        unrecorded = len(gone) - len(recorded)
        print(f"killed at {int(fraction * 100)}% of {FILES} files: {len(gone)} removed, {len(recorded)} recorded, "
              f"{unrecorded} removed without a record", flush=True)
        self.assertLessEqual(unrecorded, MOST_UNRECORDED)

        code, err = app.stop(signal.SIGINT)
        app.kill()
        self.app = None
        self.assertEqual(code, 0, err)
        self.assertIn("marked interrupted", err)
        con = sqlite3.connect(os.path.join(self.data, "Kelvaro", "history.db"))
        try:
            self.assertEqual(con.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            con.close()


if __name__ == "__main__":
    bb.PROGRAM = os.path.abspath(sys.argv[1])
    bb.WINE = "--wine" in sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
