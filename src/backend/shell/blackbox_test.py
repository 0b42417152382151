#!/usr/bin/env python3
"""Starts the built program headless and talks to it over HTTP, as the page does.

Usage: blackbox_test.py PROGRAM [--wine]
With --wine the program is Kelvaro.exe, run under Wine with the prefix named by WINEPREFIX.
"""
import json
import os
import shutil
import signal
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

    def __init__(self, data_dir):
        env = dict(os.environ, KELVARO_HEADLESS="1", LOCALAPPDATA=data_dir)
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

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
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

    def call(self, auth, service, method, *args):
        cookie, csrf = auth
        status, _, body = self.request("POST", "/api/call", json.dumps({"service": service, "method": method, "args": list(args)}),
                                       {"Cookie": cookie, "X-Kelvaro-CSRF": csrf})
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
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.kill()
        self.tmp.cleanup()
        if WINE:
            shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)

    def start(self):
        self.app = Kelvaro(self.data)
        self.assertIsNotNone(self.app.url, "no KELVARO_URL line")
        return self.app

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
