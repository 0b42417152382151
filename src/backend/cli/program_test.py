#!/usr/bin/env python3
"""Runs the built program's command line as a child against planted trees: every command's --json
record equals the bridge's answer for the same job, its text shows the page's sizes, the exit codes
are the ones --help states, --dry-run deletes nothing, a cleanup refuses while another instance
runs, and Ctrl+C in the middle of a cleanup leaves a history whose totals equal its rows.

Usage: program_test.py PROGRAM [--wine] [--hold HOLD_FILES]
With --wine the program is Kelvaro.exe, run under Wine with the prefix named by WINEPREFIX.
HOLD_FILES is the helper that keeps files open without delete sharing (Windows build).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import blackbox_test as bb  # noqa: E402  (the program driver shared with the black-box test)

# {relative path: size}: temp and log files a category scan claims, one copy of another file (a
# duplicate), and files no category claims.
PLANTED = {
    "a.tmp": 5000, "b.tmp": 4000, "logs/c.log": 3000, "logs/下载 记录.log": 2600,
    "dup/one.bin": 7000, "dup/二/two.bin": 7000, "keep/e.dat": 1000, "keep/f.txt": 1500,
}
JUNK = {"a.tmp", "b.tmp", "logs/c.log", "logs/下载 记录.log"}
HOLD = None  # the file-holding helper, --hold


def page_size(n):
    """The page's formatBytes, for the sizes the tests plant (below 1 MiB)."""
    if n < 1024:
        return f"{n} B"
    tenths = (n * 10 + 512) // 1024  # half up on the exact value, as toFixed(1)
    return f"{tenths // 10}.{tenths % 10} KB"


class Program(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.trees = tempfile.TemporaryDirectory(dir=os.getcwd(), prefix="cli-trees-")
        self.data = bb.wine_local_appdata() if bb.WINE else self.tmp.name
        shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.kill()
        self.tmp.cleanup()
        self.trees.cleanup()
        if bb.WINE:
            shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)

    # ---- helpers ----

    def env(self):
        env = dict(os.environ, LOCALAPPDATA=self.data, TMPDIR=self.tmp.name)
        env.pop("DISPLAY", None)
        env.pop("KELVARO_HEADLESS", None)
        return env

    def cli(self, *args, timeout=300):
        """Runs the command line; answers (exit code, stdout text, stderr text)."""
        cmd = (["/usr/lib/wine/wine64", bb.PROGRAM] if bb.WINE else [bb.PROGRAM]) + list(args)
        p = subprocess.run(cmd, env=self.env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8", "replace")

    def cli_json(self, *args):
        code, out, err = self.cli(*args, "--json")
        self.assertEqual(code, 0, err)
        return json.loads(out)

    def start(self):
        self.app = bb.Kelvaro(self.data, self.tmp.name)
        self.assertIsNotNone(self.app.url, "no KELVARO_URL line")
        return self.app, self.app.session()

    def stop(self):
        code, err = self.app.stop(signal.SIGINT) if not bb.WINE else (None, "")
        self.app.kill()
        self.app = None
        return code, err

    def plant(self, files, name="tree"):
        """Creates files {relative path: size}; answers (folder as the program names it, local folder)."""
        if bb.WINE:
            local = os.path.join(os.environ["WINEPREFIX"], "drive_c", f"kelvaro-cli-{os.getpid()}-{name}")
            named = "C:\\" + os.path.basename(local)
        else:
            # Not under the temporary folder, whose name alone makes every file "temp".
            local = os.path.join(self.trees.name, name)
            named = local
        shutil.rmtree(local, ignore_errors=True)
        self.addCleanup(shutil.rmtree, local, True)
        for i, (rel, size) in enumerate(sorted(files.items())):
            path = os.path.join(local, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                # Equal sizes but different content, except the planted duplicate pair.
                f.write(b"k" * size if rel.startswith("dup/") else bytes([i % 251 + 1]) * size)
        return named, local

    def existing(self, local, files):
        return {rel for rel in files if os.path.exists(os.path.join(local, *rel.split("/")))}

    def bridge_scan(self, app, auth, options):
        self.assertIn("result", app.call(auth, "scanner", "Scan", options))
        deadline = time.time() + 120
        while time.time() < deadline:
            if app.call(auth, "scanner", "GetProgress")["result"]["phase"] in ("done", "error", "cancelled"):
                return app.call(auth, "scanner", "GetScanResult")["result"]
            time.sleep(0.1)
        self.fail("scan did not end")

    @staticmethod
    def without_times(scan):
        """A scan's record without what differs between two runs: its duration and file times."""
        scan = json.loads(json.dumps(scan))
        scan.pop("scanTimeSeconds", None)
        for g in scan.get("duplicateGroups") or []:
            for f in g["files"]:
                f.pop("modTime", None)
            g["files"].sort(key=lambda f: f["path"])
        return scan

    # ---- tests ----

    def test_help_version_and_usage_errors(self):
        code, out, _ = self.cli("--help")
        self.assertEqual(code, 0)
        for text in ("用法: Kelvaro.exe <命令> [选项]", "0  完成", "1  失败", "2  用法错误", "3  完成，但有项目被跳过"):
            self.assertIn(text, out)
        code, out, _ = self.cli("--version")
        self.assertEqual((code, out), (0, "Kelvaro 2.5.0\n"))
        for args, says in ((["frob"], "未知的命令: frob"), (["scan", "--top", "3"], "scan 不接受选项 --top"),
                           (["analyze"], "analyze 需要且只需要一个文件夹或驱动器"),
                           (["clean", "--permanent"], "没有可确认的控制台，请加 --yes"),
                           (["registry", "clean"], "须加 --yes")):
            with self.subTest(args=args):
                code, out, err = self.cli(*args)
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertIn(says, err)

    def test_a_missing_folder_fails(self):
        missing = "C:\\kelvaro-no-such-folder" if bb.WINE else os.path.join(self.trees.name, "missing")
        for args in (["scan", missing], ["duplicates", missing], ["analyze", missing]):
            with self.subTest(args=args):
                code, out, err = self.cli(*args)
                self.assertEqual(code, 1, err)
                self.assertIn("找不到文件夹或驱动器: " + missing, err)

    def test_read_only_commands_answer_as_the_bridge_beside_the_window(self):
        drive, local = self.plant(PLANTED)
        app, auth = self.start()

        # scan: the category scan the page runs, through the bridge and through the command line
        # while the window's program runs.
        cats = ["temp", "cache", "log", "recycle"]
        want = self.bridge_scan(app, auth, {"drives": [drive], "categories": cats})
        got = self.cli_json("scan", drive)
        self.assertEqual(self.without_times(got), self.without_times(want))
        self.assertEqual(want["totalFiles"], len(JUNK))
        code, out, err = self.cli("scan", drive, "--category", "log")
        self.assertEqual(code, 0, err)
        self.assertIn(page_size(3000 + 2600), out)  # the log category, as the page shows it
        self.assertIn("共 2 个文件", out)
        self.assertNotIn("\r", out + err)  # no progress line off a terminal

        full = self.cli_json("scan", drive, "--full")
        self.assertEqual(full["totalFiles"], len(PLANTED))
        self.assertEqual(full["totalSize"], sum(PLANTED.values()))

        # analyze
        self.assertEqual(app.call(auth, "analyzer", "StartAnalyze", drive, 0, 5, 0), {"result": "ok"})
        deadline = time.time() + 120
        while app.call(auth, "analyzer", "GetProgress")["result"]["phase"] not in ("done", "error", "cancelled"):
            self.assertLess(time.time(), deadline, "analysis did not end")
            time.sleep(0.1)
        want = app.call(auth, "analyzer", "GetResult")["result"]
        self.assertEqual(self.cli_json("analyze", drive, "--top", "5"), want)
        code, out, _ = self.cli("analyze", drive, "--top", "5")
        self.assertEqual(code, 0)
        self.assertIn(page_size(PLANTED["dup/one.bin"] + PLANTED["dup/二/two.bin"]), out)

        # duplicates: the one planted pair, whatever else has equal sizes
        groups = self.cli_json("duplicates", drive)
        self.assertEqual(len(groups), 1, groups)
        self.assertEqual(sorted(f["path"].replace("\\", "/").rsplit("/", 2)[-1] for f in groups[0]["files"]),
                         ["one.bin", "two.bin"])
        self.assertEqual((groups[0]["size"], groups[0]["waste"]), (7000, 7000))
        self.assertIsNone(self.cli_json("duplicates", drive, "--min-size", "8K"))

        # registry scan and history read the same as the bridge
        self.assertEqual(self.cli_json("registry", "scan"), app.call(auth, "registry", "Scan")["result"])
        self.assertEqual(self.cli_json("history"), app.call(auth, "storage", "GetTasks", 20, 0)["result"])

        # A cleanup refuses while the window's program holds the guard; a dry run does not need it.
        code, out, err = self.cli("clean", drive, "--yes", "--permanent")
        self.assertEqual(code, 1, err)
        self.assertIn("Kelvaro 正在运行", err)
        code, out, err = self.cli("registry", "clean", "--yes")
        self.assertEqual(code, 1, err)
        self.assertIn("Kelvaro 正在运行", err)
        code, out, err = self.cli("clean", drive, "--dry-run")
        self.assertEqual(code, 0, err)
        self.assertIn("--dry-run：未删除任何文件", out)
        self.assertEqual(self.existing(local, PLANTED), set(PLANTED))
        self.assertIsNone(app.call(auth, "storage", "GetTasks", 20, 0)["result"])

    def test_clean_records_its_source_and_the_bridge_lists_it(self):
        drive, local = self.plant(PLANTED)
        request = self.cli_json("clean", drive, "--dry-run", "--permanent")
        self.assertEqual(request["taskType"], "junk_delete")
        self.assertFalse(request["useRecycleBin"])
        self.assertEqual(len(request["fileIds"]), len(JUNK))
        self.assertEqual(self.existing(local, PLANTED), set(PLANTED))

        code, out, err = self.cli("clean", drive, "--category", "temp", "--permanent", "--yes")
        self.assertEqual(code, 0, err)
        self.assertIn(f"已清理 2 个文件，释放 {page_size(9000)}", out)
        self.assertEqual(self.existing(local, PLANTED), set(PLANTED) - {"a.tmp", "b.tmp"})

        result = self.cli_json("clean", drive, "--permanent", "--yes", "--scheduled")
        self.assertEqual((result["filesCount"], result["freedBytes"]), (2, 5600), result)
        self.assertEqual(self.existing(local, PLANTED), set(PLANTED) - JUNK)
        # Nothing left to clean: no task.
        code, out, err = self.cli("clean", drive, "--permanent", "--yes")
        self.assertEqual((code, out), (0, "没有找到可清理的文件\n"), err)

        history = self.cli_json("history")
        # Both may start within one second: the order of equal start times is not fixed.
        self.assertEqual(sorted((t["source"], t["status"], t["filesCleaned"]) for t in history),
                         [("cli", "completed", 2), ("scheduled", "completed", 2)])
        self.assertEqual([t["id"] for t in history if t["source"] == "scheduled"], [result["taskId"]])
        code, out, _ = self.cli("history")
        self.assertIn("计划任务", out)
        self.assertIn("命令行", out)
        app, auth = self.start()
        self.assertEqual(app.call(auth, "storage", "GetTasks", 20, 0)["result"], history)
        files = app.call(auth, "storage", "GetTaskFiles", result["taskId"])["result"]
        self.assertEqual(sorted(f["path"] for f in files), sorted(result["cleanedPaths"]))

    def test_ctrl_c_mid_cleanup_leaves_a_consistent_history(self):
        # Under Wine the signal reaches the program as the console's Ctrl+C event (Wine turns
        # SIGINT into CTRL_C_EVENT for the handler); a key pressed in a real Windows console
        # reaches the same handler through conhost, which Wine cannot show.
        count = 20000
        files = {f"d{i % 50:02d}/f{i:05d}.tmp": 100 + i % 900 for i in range(count)}
        drive, local = self.plant(files, "many")
        cmd = (["/usr/lib/wine/wine64"] if bb.WINE else []) + [bb.PROGRAM, "clean", drive, "--permanent", "--yes",
                                                                 "--verbose"]
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        proc = subprocess.Popen(cmd, env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        try:
            # Once the cleanup has removed some files, and long before it is through.
            deadline = time.time() + 300
            while len(self.existing(local, files)) > count - 500 and proc.poll() is None:
                self.assertLess(time.time(), deadline, "the cleanup did not get going")
                time.sleep(0.01)
            proc.send_signal(signal.SIGINT)
            code = proc.wait(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
        err.seek(0)
        text = err.read().decode("utf-8", "replace")
        self.assertEqual(code, 1, text)
        said = re.search(r"已删除 ([\d,]+) 个文件并记入历史；已取消，([\d,]+) 个文件未处理", text)
        self.assertIsNotNone(said, text)
        removed, not_started = (int(n.replace(",", "")) for n in said.groups())
        left = self.existing(local, files)
        self.assertGreater(len(left), 0, "every file went: the signal came too late")
        sep = "\\" if bb.WINE else "/"
        gone = {drive + sep + rel.replace("/", sep) for rel in set(files) - left}

        app, auth = self.start()
        tasks = app.call(auth, "storage", "GetTasks", 10, 0)["result"]
        self.assertEqual(len(tasks), 1, tasks)
        task = tasks[0]
        self.assertEqual((task["status"], task["source"]), ("interrupted", "cli"), task)
        records = app.call(auth, "storage", "GetTaskFiles", task["id"])["result"] or []
        recorded = {r["path"] for r in records}
        self.assertEqual(len(recorded), len(records), "a file recorded twice")
        self.assertEqual(recorded - gone, set(), "recorded but still on disk")
        # Every removal reached the history: the cleanup stopped before it removed anything more.
        self.assertEqual(gone - recorded, set(), "removed without a record")
        self.assertEqual((task["filesCleaned"], task["spaceFreedBytes"]),
                         (len(records), sum(r["size"] for r in records)), task)
        # The files it did not start on are the ones left, and it says how many.
        self.assertEqual((removed, not_started), (len(records), len(left)))
        self.assertIn(f"已取消，{len(left)} 个文件未处理", task["errorMessage"])

    def test_clean_from_a_saved_selection(self):
        drive, local = self.plant(PLANTED)
        sep = "\\" if bb.WINE else "/"
        code, out, err = self.cli("clean", drive, "--dry-run", "--json")
        self.assertEqual(code, 0, err)
        saved = json.loads(out)
        self.assertEqual(len(saved["fileIds"]), len(JUNK))
        self.assertEqual(sorted(f["path"] for f in saved["files"]), sorted(saved["fileIds"]))
        selection = os.path.join(local, "selection.json")
        with open(selection, "w", encoding="utf-8") as f:
            json.dump(saved, f, ensure_ascii=False)
        named = drive + sep + "selection.json"

        # Since the selection was saved, one file grew and one went: the grown one stays, the
        # missing one is a skip, the others go without a new scan.
        with open(os.path.join(local, "a.tmp"), "ab") as f:
            f.write(b"more")
        os.remove(os.path.join(local, "logs", "c.log"))
        code, out, err = self.cli("clean", "--from", named, "--permanent", "--yes")
        self.assertEqual(code, 3, out + err)
        self.assertIn(f"已清理 2 个文件，释放 {page_size(4000 + 2600)}", out)
        self.assertIn("跳过 2 个文件:", out)
        self.assertIn("a.tmp: 文件已在扫描后更改", out)
        self.assertIn("c.log: 文件不存在", out)
        self.assertEqual(self.existing(local, PLANTED), set(PLANTED) - JUNK | {"a.tmp"})
        history = self.cli_json("history")
        self.assertEqual([(t["source"], t["filesCleaned"]) for t in history], [("cli", 2)])

        # A selection is outside input: a malformed one is refused whole and nothing goes.
        for content, says in (('{"fileIds":["a.tmp"]}', "不是绝对路径"), ("[" * 100, "nested deeper"),
                              ('{"fileIds":[' + json.dumps(drive + sep + "a.tmp") + ',7]}', "第 2 项不是文本")):
            with self.subTest(says=says):
                with open(selection, "w", encoding="utf-8") as f:
                    f.write(content)
                code, out, err = self.cli("clean", "--from", named, "--permanent", "--yes")
                self.assertEqual((code, out), (1, ""), err)
                self.assertIn("无法读取保存的选择 " + named + ": ", err)
                self.assertIn(says, err)
        code, out, err = self.cli("clean", "--from", drive + sep + "missing.json", "--yes")
        self.assertEqual(code, 1, err)
        self.assertIn("无法读取保存的选择", err)
        self.assertTrue(os.path.exists(os.path.join(local, "a.tmp")))
        self.assertEqual(len(self.cli_json("history")), 1)

    def test_a_removal_that_fails_ends_with_code_3(self):
        """Exit code 3: the cleanup is done but a file would not go. Natively (as root nothing
        refuses an unlink) the files lie on a read-only tmpfs mounted in a mount namespace of the
        program's own, so no other process sees it; under Wine another program holds the file
        open without delete sharing."""
        drive, local = self.plant({"ok.tmp": 1000}, "free")
        if bb.WINE:
            stuck_named, stuck_local = self.plant({"stuck.tmp": 3000}, "stuck")
            ready = os.path.join(stuck_local, "ready")
            holder = subprocess.Popen(["/usr/lib/wine/wine64", HOLD, stuck_named + "\\ready",
                                       stuck_named + "\\stuck.tmp"], env=self.env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(holder.wait)
            self.addCleanup(holder.kill)
            deadline = time.time() + 120
            while not os.path.exists(ready):
                self.assertIsNone(holder.poll(), "the holder ended")
                self.assertLess(time.time(), deadline, "the holder did not open the file")
                time.sleep(0.05)
            os.remove(ready)
            code, out, err = self.cli("clean", drive, stuck_named, "--permanent", "--yes")
            self.assertEqual(code, 3, out + err)
            self.assertIn("已清理 1 个文件", out)
            self.assertIn("跳过 1 个文件:", out)
            # The system's message for the sharing violation: Wine's own text, not Windows'.
            self.assertRegex(out, r"stuck\.tmp: remove .*(being used by another process|Sharing violation)")
            self.assertTrue(os.path.exists(os.path.join(stuck_local, "stuck.tmp")))
        else:
            stuck = os.path.join(self.trees.name, "read-only")
            os.mkdir(stuck)
            # Mounted, checked to be this tmpfs and empty, filled, then made read-only; all inside
            # the namespace, which ends with the program.
            script = """set -e
dir="$1"; shift
mount -t tmpfs -o size=1m,mode=0755 kelvaro-cli-test "$dir"
grep -qF "kelvaro-cli-test $dir tmpfs rw" /proc/self/mounts
[ -z "$(ls -A "$dir")" ]
head -c 3000 /dev/zero > "$dir/stuck.tmp"
mount -o remount,ro "$dir"
exec "$@"
"""
            probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
            if probe.returncode != 0:
                self.skipTest("no mount namespace to be had: " + probe.stderr.decode("utf-8", "replace"))
            p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", stuck,
                                bb.PROGRAM, "clean", drive, stuck, "--permanent", "--yes"],
                               env=self.env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
            code, out, err = p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8", "replace")
            self.assertEqual(code, 3, out + err)
            self.assertIn("已清理 1 个文件", out)
            self.assertIn("错误: 1 个错误: [stuck.tmp: remove ", out)
            self.assertIn("Read-only file system]", out)
        self.assertFalse(os.path.exists(os.path.join(local, "ok.tmp")))
        history = self.cli_json("history")
        self.assertEqual([(t["status"], t["filesCleaned"]) for t in history], [("completed", 1)])


if __name__ == "__main__":
    bb.PROGRAM = os.path.abspath(sys.argv[1])
    bb.WINE = "--wine" in sys.argv[2:]
    if "--hold" in sys.argv[2:]:
        HOLD = os.path.abspath(sys.argv[sys.argv.index("--hold") + 1])
    unittest.main(argv=[sys.argv[0], "-v"])
