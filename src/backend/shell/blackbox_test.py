#!/usr/bin/env python3
"""Starts the built program headless and talks to it over HTTP, as the page does.

Usage: blackbox_test.py PROGRAM [--wine]
With --wine the program is Kelvaro.exe, run under Wine with the prefix named by WINEPREFIX.
"""
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import http.client

PROGRAM = None
WINE = False


def wine_local_appdata():
    """Wine sets LOCALAPPDATA from the prefix's user profile, whatever the Unix environment says."""
    import getpass
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", getpass.getuser(), "AppData", "Local")


class Kelvaro:
    """One running program with its own data folder."""

    def __init__(self, data_dir, tmp_dir=None):
        env = dict(os.environ, KELVARO_HEADLESS="1", LOCALAPPDATA=data_dir)
        if tmp_dir:
            env["TMPDIR"] = tmp_dir
        env.pop("DISPLAY", None)
        cmd = ["/usr/lib/wine/wine64", PROGRAM] if WINE else [PROGRAM]
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err)
        self.url = None
        deadline = time.time() + 60
        while time.time() < deadline:
            line = self.proc.stdout.readline().decode().strip()
            if line.startswith("KELVARO_URL="):
                self.url = line[len("KELVARO_URL="):]
                break
            if not line and self.proc.poll() is not None:
                break
        if self.url:
            self.port = int(self.url.split(":")[2].split("/")[0])
            self.launch = self.url.split("#launch=")[1]

    def request(self, method, path, body=None, headers=None, timeout=30):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {"Host": f"127.0.0.1:{self.port}"}
        h.update(headers or {})
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data

    def session(self):
        status, headers, body = self.request("POST", "/api/session", json.dumps({"launch": self.launch}))
        assert status == 200, (status, body)
        cookie = headers["Set-Cookie"].split(";")[0]
        return cookie, json.loads(body)["csrf"]

    def call(self, auth, service, method, *args, timeout=30):
        """timeout: seconds without an answer before the call fails; None waits for the answer."""
        cookie, csrf = auth
        status, _, body = self.request("POST", "/api/call", json.dumps({"service": service, "method": method, "args": list(args)}),
                                       {"Cookie": cookie, "X-Kelvaro-CSRF": csrf}, timeout=timeout)
        assert status == 200, (status, body)
        return json.loads(body)

    def stop(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=60)
        self.err.seek(0)
        return code, self.err.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.err.close()


class BlackBox(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = wine_local_appdata() if WINE else self.tmp.name
        shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)
        if WINE:
            # Earlier runs' caches would hide which one this run uses.
            for cache in self.wine_cache_candidates():
                os.remove(cache)
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.kill()
        self.tmp.cleanup()
        if WINE:
            shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)

    def start(self):
        self.app = Kelvaro(self.data, self.tmp.name)
        self.assertIsNotNone(self.app.url, "no KELVARO_URL line")
        return self.app

    @staticmethod
    def wine_cache_candidates():
        """The scan cache files in every folder GetTempPath may answer in the prefix: it depends on
        how the prefix's session came up (the user's or the system's TEMP, else the profile)."""
        import getpass
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        profile = os.path.join(drive_c, "users", getpass.getuser())
        folders = [os.path.join(profile, "Temp"), os.path.join(profile, "AppData", "Local", "Temp"), profile,
                   os.path.join(drive_c, "windows", "temp")]
        return [os.path.join(d, "kelvaro_scan_cache.db" + suffix)
                for d in folders for suffix in ("", "-wal", "-shm")
                if os.path.exists(os.path.join(d, "kelvaro_scan_cache.db" + suffix))]

    def scan_cache(self):
        """The scan cache file the program uses: the private temp folder natively, %TEMP% under Wine."""
        if WINE:
            found = [c for c in self.wine_cache_candidates() if c.endswith(".db")]
            if len(found) != 1:
                self.fail(f"expected one scan cache in the prefix's temporary folders, found {found}")
            return found[0]
        return os.path.join(self.tmp.name, f"kelvaro-{os.getuid()}", "kelvaro_scan_cache.db")

    def cached_rows(self):
        con = sqlite3.connect(self.scan_cache())
        try:
            return con.execute("SELECT COUNT(*) FROM scan_files").fetchone()[0]
        finally:
            con.close()

    def plant(self, files):
        """Creates files {relative path: size}; answers (folder as the program names it, local folder)."""
        if WINE:
            local = os.path.join(os.environ["WINEPREFIX"], "drive_c", f"kelvaro-blackbox-{os.getpid()}")
            shutil.rmtree(local, ignore_errors=True)
            self.addCleanup(shutil.rmtree, local, True)
            drive = "C:\\" + os.path.basename(local)
        else:
            local = os.path.join(self.tmp.name, "planted")
            drive = local
        for rel, size in files.items():
            path = os.path.join(local, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"k" * size)
        return drive, local

    def wait_scan(self, app, auth):
        deadline = time.time() + 120
        while time.time() < deadline:
            progress = app.call(auth, "scanner", "GetProgress")["result"]
            if progress["phase"] in ("done", "error", "cancelled"):
                return progress
            time.sleep(0.1)
        self.fail("scan did not end")

    def test_calls_and_security_then_shutdown(self):
        app = self.start()
        self.assertRegex(app.url, r"^http://127\.0\.0\.1:\d+/#launch=[0-9a-f]{64}$")
        status, headers, body = app.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])

        auth = app.session()
        cookie, csrf = auth
        # a spent launch token opens nothing
        status, _, _ = app.request("POST", "/api/session", json.dumps({"launch": app.launch}))
        self.assertEqual(status, 401)

        self.assertEqual(app.call(auth, "storage", "GetTaskCount"), {"result": 0})
        self.assertEqual(app.call(auth, "storage", "SetSetting", "theme", "dark"), {"result": None})
        self.assertEqual(app.call(auth, "storage", "GetSetting", "theme"), {"result": "dark"})
        self.assertEqual(app.call(auth, "storage", "GetTasks", 10, 0), {"result": None})
        self.assertEqual(app.call(auth, "nosuch", "X"), {"error": 'unknown service "nosuch"'})

        call = json.dumps({"service": "storage", "method": "GetTaskCount", "args": []})
        own = f"http://127.0.0.1:{app.port}"
        table = [
            ({"Cookie": cookie, "X-Kelvaro-CSRF": csrf, "Origin": own}, None, 200),
            ({"Cookie": cookie, "X-Kelvaro-CSRF": csrf}, f"localhost:{app.port}", 200),
            ({"Cookie": cookie, "X-Kelvaro-CSRF": csrf}, f"attacker.example:{app.port}", 403),
            ({"Cookie": cookie, "X-Kelvaro-CSRF": csrf, "Origin": "http://attacker.example"}, None, 403),
            ({"X-Kelvaro-CSRF": csrf}, None, 401),
            ({"Cookie": cookie}, None, 403),
            ({"Cookie": cookie, "X-Kelvaro-CSRF": "0" * 64}, None, 403),
        ]
        for headers, host, want in table:
            h = dict(headers)
            if host:
                h["Host"] = host
            status, resp_headers, body = app.request("POST", "/api/call", call, h)
            self.assertEqual(status, want, (headers, host, body))
            self.assertFalse([k for k in resp_headers if k.lower().startswith("access-control-")])

        status, resp_headers, _ = app.request("OPTIONS", "/api/call", None, {
            "Origin": "http://attacker.example", "Access-Control-Request-Method": "POST"})
        self.assertEqual(status, 403)
        self.assertFalse([k for k in resp_headers if k.lower().startswith("access-control-")])
        self.assertEqual(app.request("GET", "/nosuch.js")[0], 404)

        code, err = app.stop(signal.SIGINT)
        self.assertEqual(code, 0, err)
        started = err.find("Kelvaro v2.5.0 启动完成 — 离线模式")
        self.assertGreaterEqual(started, 0, err)
        self.assertGreater(err.find("Kelvaro 已退出"), started, err)
        self.assertNotIn(app.launch, err)
        self.assertNotIn(csrf, err)
        self.assertNotIn(cookie.split("=")[1], err)
        self.assertTrue(os.path.exists(os.path.join(self.data, "Kelvaro", "history.db")))

    def test_session_renewal_needs_the_csrf_token(self):
        app = self.start()
        cookie, csrf = app.session()
        renewals = [
            ({"Cookie": cookie}, 401),
            ({"Cookie": cookie, "X-Kelvaro-CSRF": "0" * 64}, 401),
            ({"X-Kelvaro-CSRF": csrf}, 401),
            ({"Cookie": cookie, "X-Kelvaro-CSRF": csrf}, 200),
        ]
        for headers, want in renewals:
            status, _, body = app.request("POST", "/api/session", "{}", headers)
            self.assertEqual(status, want, (headers, body))
            self.assertEqual(csrf in body.decode(), want == 200, body)

    def raw(self, app, request, wait=5):
        """Sends raw bytes; answers what came back before the program closed the connection
        (or `wait` seconds passed) and whether it closed it."""
        s = socket.create_connection(("127.0.0.1", app.port), timeout=wait)
        try:
            s.sendall(request)
            got, closed, deadline = b"", False, time.time() + wait
            while time.time() < deadline:
                s.settimeout(max(0.01, deadline - time.time()))
                try:
                    chunk = s.recv(4096)
                except socket.timeout:
                    break
                if not chunk:
                    closed = True
                    break
                got += chunk
            return got.decode("utf-8", "replace"), closed
        finally:
            s.close()

    def test_bodies_are_refused_before_they_are_read(self):
        app = self.start()
        cookie, csrf = app.session()
        head = (f"POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:{app.port}\r\nCookie: {cookie}\r\n"
                f"X-Kelvaro-CSRF: {csrf}\r\n")
        # The bodies are never sent: an answer within 5 s means none was waited for.
        table = [
            (head + "Transfer-Encoding: chunked\r\n\r\n", 411),
            (head + "\r\n", 411),
            (head + "Content-Length: 99999999999\r\n\r\n", 413),
            (head.replace(f"127.0.0.1:{app.port}", f"evil.example:{app.port}") + "Content-Length: 10\r\n\r\n", 403),
        ]
        for request, want in table:
            answer, closed = self.raw(app, request.encode())
            self.assertTrue(answer.startswith(f"HTTP/1.1 {want} "), (request, answer))
            self.assertTrue(closed, (request, answer))
        self.assertEqual(app.call((cookie, csrf), "storage", "GetTaskCount"), {"result": 0})

    def peak_memory(self, app):
        """The program's peak resident memory so far in bytes (VmHWM of its process; under Wine
        the Unix process that hosts Kelvaro.exe, whose resident set is its working set)."""
        with open(f"/proc/{app.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        self.fail("no VmHWM for the program's process")

    def test_hostile_requests_are_refused_cheaply(self):
        """Each row is refused without the program reading or keeping what it sends; the program's
        memory never grows by 50 MB over its peak before the rows; a normal call answers during
        and after each row. Times are printed, not asserted."""
        app = self.start()
        auth = app.session()
        cookie, csrf = auth
        self.assertEqual(app.call(auth, "storage", "GetTaskCount"), {"result": 0})
        before = self.peak_memory(app)
        host = f"Host: 127.0.0.1:{app.port}\r\n"
        brackets = b"[" * (8 << 20)
        deep = ('{"service":"storage","method":"GetTaskCount","args":[' + "[" * 100000 + "]" * 100000 + "]}").encode()
        session = f"Cookie: {cookie}\r\nX-Kelvaro-CSRF: {csrf}\r\n"
        rows = [
            ("1 MB header line", ("GET / HTTP/1.1\r\n" + host + "X-Long: ").encode() + b"a" * (1 << 20) + b"\r\n\r\n", b"", 431),
            ("100 000 headers", ("GET / HTTP/1.1\r\n" + host).encode() + b"a: b\r\n" * 100000 + b"\r\n", b"", 431),
            ("PRI without a length", ("PRI /api/call HTTP/1.1\r\n" + host + "\r\n").encode(), brackets, 405),
            ("100 000-deep args with a session", (f"POST /api/call HTTP/1.1\r\n{host}{session}"
                                                  f"Content-Length: {len(deep)}\r\n\r\n").encode(), deep, 400),
        ]
        for route, want in (("/api/session", 413), ("/api/handover", 413), ("/api/call", 401), ("/api/live", 401)):
            rows.append((f"8 MB of [ to {route}", (f"POST {route} HTTP/1.1\r\n{host}"
                                                   f"Content-Length: {len(brackets)}\r\n\r\n").encode(), brackets, want))
        for what, head, body, want in rows:
            with self.subTest(what):
                began = time.time()
                s = socket.create_connection(("127.0.0.1", app.port), timeout=60)
                try:
                    # The head is sent whole (the server may refuse it part-way); the body only
                    # after the answer to the head, which must not wait for it.
                    try:
                        s.sendall(head)
                    except OSError:
                        pass
                    if want == 400:
                        s.sendall(body)
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                    took = time.time() - began
                    self.assertTrue(answer.startswith(f"HTTP/1.1 {want} ".encode()), answer[:200])
                    if want != 400:
                        try:
                            s.sendall(body)
                        except OSError:
                            pass  # the program closed the connection: it reads no body
                finally:
                    s.close()
                self.assertEqual(app.call(auth, "storage", "GetTaskCount"), {"result": 0})
                grown = self.peak_memory(app) - before
                print(f"\n  {what}: refused in {took:.3f} s, peak memory +{grown / 1e6:.1f} MB", file=sys.stderr)
                self.assertLess(grown, 50 << 20, what)

        # 256 slow connections, each sending a header line now and then: calls still answer.
        slow = []
        try:
            for _ in range(256):
                c = socket.create_connection(("127.0.0.1", app.port), timeout=60)
                c.sendall(("GET / HTTP/1.1\r\n" + host).encode())
                slow.append(c)
            for round in range(3):
                for c in slow:
                    try:
                        c.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
                began = time.time()
                self.assertEqual(app.call(auth, "storage", "GetTaskCount"), {"result": 0})
                print(f"\n  256 slow connections, round {round}: a call answered in {time.time() - began:.3f} s",
                      file=sys.stderr)
                time.sleep(1)
        finally:
            for c in slow:
                c.close()
        self.assertEqual(app.call(auth, "storage", "GetTaskCount"), {"result": 0})
        grown = self.peak_memory(app) - before
        print(f"\n  after every row: peak memory +{grown / 1e6:.1f} MB", file=sys.stderr)
        self.assertLess(grown, 50 << 20)

    def test_no_other_socket_can_bind_the_port(self):
        app = self.start()
        options = [[], [socket.SO_REUSEADDR]] + ([[socket.SO_REUSEPORT]] if hasattr(socket, "SO_REUSEPORT") else [])
        for address in ("127.0.0.1", "0.0.0.0"):
            for opts in options:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    for o in opts:
                        s.setsockopt(socket.SOL_SOCKET, o, 1)
                    with self.assertRaises(OSError, msg=(address, opts)):
                        s.bind((address, app.port))
                finally:
                    s.close()

    def test_scan_page_clean_history(self):
        planted = {"a.tmp": 5000, "b.tmp": 4000, "logs/c.log": 3000, "logs/d.bak": 2000, "keep/e.old": 1000}
        drive, local = self.plant(planted)
        app = self.start()
        auth = app.session()

        started = app.call(auth, "scanner", "Scan", {"drives": [drive], "categories": None})
        self.assertIn("result", started, started)
        progress = self.wait_scan(app, auth)
        self.assertEqual(progress["phase"], "done", progress)
        self.assertEqual(progress["percent"], 100)
        summary = app.call(auth, "scanner", "GetScanResult")["result"]
        self.assertEqual(summary["totalFiles"], 5, summary)
        self.assertEqual(summary["totalSize"], 15000, summary)
        self.assertEqual(sum(c["size"] for c in summary["categories"]), 15000, summary)

        # Two pages of two and a last one of one, largest first, covering every planted file.
        seen = []
        for offset in (0, 2, 4):
            page = app.call(auth, "scanner", "GetResultPage", offset, 2, "")["result"]
            self.assertEqual(page["total"], 5)
            self.assertEqual(page["offset"], offset)
            seen += page["files"]
        self.assertEqual([f["size"] for f in seen], [5000, 4000, 3000, 2000, 1000])
        beyond = app.call(auth, "scanner", "GetResultPage", 10, 2, "")["result"]
        self.assertEqual((beyond["files"], beyond["total"]), ([], 5))

        doomed = [f["path"] for f in seen[:3]]
        result = app.call(auth, "cleaner", "ExecuteClean",
                          {"taskType": "junk", "fileIds": doomed, "useRecycleBin": False})["result"]
        self.assertEqual((result["status"], result["filesCount"], result["freedBytes"]), ("completed", 3, 12000), result)
        for rel, size in planted.items():
            exists = os.path.exists(os.path.join(local, *rel.split("/")))
            self.assertEqual(exists, size < 3000, rel)

        tasks = app.call(auth, "storage", "GetTasks", 10, 0)["result"]
        self.assertEqual(len(tasks), 1, tasks)
        self.assertEqual(tasks[0]["id"], result["taskId"])
        self.assertEqual((tasks[0]["filesCleaned"], tasks[0]["spaceFreedBytes"]), (3, 12000), tasks[0])
        files = app.call(auth, "storage", "GetTaskFiles", result["taskId"])["result"]
        self.assertEqual(sorted(f["path"] for f in files), sorted(doomed))
        self.assertEqual(app.call(auth, "storage", "GetTotalFreedBytes"), {"result": 12000})

        # Idle at exit: the scan cache is emptied.
        self.assertEqual(self.cached_rows(), 5)
        code, err = app.stop(signal.SIGINT)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.cached_rows(), 0)

    def test_running_scan_keeps_its_cache_at_exit(self):
        if WINE:
            self.skipTest("Wine ends a program on SIGTERM without console events")
        app = self.start()
        auth = app.session()
        # A full scan of the machine's root runs long enough to be stopped half-way.
        self.assertIn("result", app.call(auth, "scanner", "Scan", {"drives": ["/"]}))
        deadline = time.time() + 60
        while time.time() < deadline:
            progress = app.call(auth, "scanner", "GetProgress")["result"]
            if progress["phase"] != "scanning" or progress["filesScanned"] >= 2000:
                break
            time.sleep(0.05)
        self.assertEqual(progress["phase"], "scanning", progress)
        code, err = app.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertIn("Kelvaro 已退出", err)
        self.assertGreater(self.cached_rows(), 0)

    def test_second_start_hands_over_and_exits(self):
        first = self.start()
        began = time.time()
        second = Kelvaro(self.data, self.tmp.name)
        try:
            code = second.proc.wait(timeout=60)
            took = time.time() - began
            second.err.seek(0)
            err = second.err.read().decode("utf-8", "replace")
            self.assertIsNone(second.url, "the second start served")
            self.assertEqual(code, 0, err)
            self.assertNotIn("启动完成", err)
            # The guard waits 2 s for the first one's window; the rest is process start-up.
            self.assertLess(took, 8, err)
        finally:
            second.kill()
        # The first one still serves.
        self.assertEqual(first.call(first.session(), "storage", "GetTaskCount"), {"result": 0})

    def test_sigterm_runs_shutdown(self):
        if WINE:
            self.skipTest("Wine ends a program on SIGTERM without console events")
        app = self.start()
        code, err = app.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertIn("Kelvaro 已退出", err)

    def test_failing_history_database_ends_with_status_1(self):
        # history.db is a folder: SQLite cannot open it.
        os.makedirs(os.path.join(self.data, "Kelvaro", "history.db"))
        app = Kelvaro(self.data)
        self.app = app
        self.assertIsNone(app.url, "served despite the database failure")
        code = app.proc.wait(timeout=60)
        app.err.seek(0)
        err = app.err.read().decode("utf-8", "replace")
        self.assertEqual(code, 1, err)
        self.assertIn("数据库初始化失败: ", err)
        self.assertNotIn("启动完成", err)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    WINE = "--wine" in sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
