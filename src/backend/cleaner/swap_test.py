#!/usr/bin/env python3
"""Through the page's own calls on the built program: a scan lists files under junk/sub; sub is
then renamed and a link to another folder holding files of the same names put in its place;
cleanups of the listed paths, permanent and into the recycle bin, must leave every file of the
other folder alone and say why each listed file was skipped. A file the scan listed and that was
replaced since (same name, same size) is kept too.

Usage: swap_test.py PROGRAM [--wine]
With --wine the program is Kelvaro.exe under Wine (prefix from WINEPREFIX); the links are made on
the host, which Wine's file calls follow as a Windows program would a junction.
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import blackbox_test as bb  # noqa: E402  (the program driver shared with the black-box test)

NAMES = ["thesis.tmp", "notes.log", "draft.bak"]
LINK_REASON = "路径中的文件夹已被替换为链接"
CHANGED_REASON = "文件已在扫描后更改"


class SwappedFolder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = bb.wine_local_appdata() if bb.WINE else self.tmp.name
        shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)
        self.app = None
        if bb.WINE:
            self.local = os.path.join(os.environ["WINEPREFIX"], "drive_c", f"kelvaro-swap-{os.getpid()}")
            self.named, self.sep = "C:\\" + os.path.basename(self.local), "\\"
        else:
            self.local = os.path.join(self.tmp.name, "planted")
            self.named, self.sep = self.local, "/"
        shutil.rmtree(self.local, ignore_errors=True)
        # A private trash natively, so the recycle cleanup never touches the user's.
        self.old_xdg = os.environ.get("XDG_DATA_HOME")
        if not bb.WINE:
            os.environ["XDG_DATA_HOME"] = os.path.join(self.tmp.name, "xdg")

    def tearDown(self):
        if self.app:
            self.app.kill()
        if self.old_xdg is None:
            os.environ.pop("XDG_DATA_HOME", None)
        else:
            os.environ["XDG_DATA_HOME"] = self.old_xdg
        shutil.rmtree(self.local, ignore_errors=True)
        self.tmp.cleanup()
        if bb.WINE:
            shutil.rmtree(os.path.join(self.data, "Kelvaro"), ignore_errors=True)

    def write(self, rel, data):
        path = os.path.join(self.local, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, rel):
        with open(os.path.join(self.local, *rel.split("/")), "rb") as f:
            return f.read()

    def scan(self, app, auth):
        started = app.call(auth, "scanner", "Scan", {"drives": [self.named + self.sep + "junk"], "categories": None})
        self.assertIn("result", started, started)
        deadline = bb.time.time() + 120
        while bb.time.time() < deadline:
            progress = app.call(auth, "scanner", "GetProgress")["result"]
            if progress["phase"] in ("done", "error", "cancelled"):
                break
            bb.time.sleep(0.1)
        self.assertEqual(progress["phase"], "done", progress)
        page = app.call(auth, "scanner", "GetResultPage", 0, 100, "")["result"]
        return sorted(f["path"] for f in page["files"])

    def test_swapped_folder_and_replaced_file_are_left_alone(self):
        self.app = bb.Kelvaro(self.data, self.tmp.name)
        self.assertIsNotNone(self.app.url, "no KELVARO_URL line")
        auth = self.app.session()
        for recycle in (False, True):
            with self.subTest(recycle=recycle):
                shutil.rmtree(self.local, ignore_errors=True)
                for n in NAMES:
                    self.write("junk/sub/" + n, b"junk " + n.encode())
                    self.write("victim/" + n, b"keep " + n.encode())
                self.write("junk/replaced.tmp", b"12345")
                listed = self.scan(self.app, auth)
                expected = sorted([self.named + self.sep + "junk" + self.sep + "sub" + self.sep + n for n in NAMES] +
                                  [self.named + self.sep + "junk" + self.sep + "replaced.tmp"])
                self.assertEqual(listed, expected)

                # After the scan: sub becomes a link to the victim folder; replaced.tmp another
                # file of the same size.
                os.rename(os.path.join(self.local, "junk", "sub"), os.path.join(self.local, "junk", "sub.old"))
                os.symlink(os.path.join(self.local, "victim"), os.path.join(self.local, "junk", "sub"))
                os.rename(os.path.join(self.local, "junk", "replaced.tmp"),
                          os.path.join(self.local, "junk", "replaced.old"))
                self.write("junk/replaced.tmp", b"54321")

                result = self.app.call(auth, "cleaner", "ExecuteClean",
                                       {"taskType": "junk", "fileIds": listed, "useRecycleBin": recycle})["result"]
                self.assertEqual((result["filesCount"], result["freedBytes"], result["skippedCount"]),
                                 (0, 0, len(listed)), result)
                self.assertNotIn("errorMsg", result, result)
                self.assertEqual(sorted(result["skippedItems"]),
                                 sorted([n + ": " + LINK_REASON for n in NAMES] + ["replaced.tmp: " + CHANGED_REASON]))
                self.assertEqual(sorted(result["skippedPaths"]), listed)
                for n in NAMES:
                    self.assertEqual(self.read("victim/" + n), b"keep " + n.encode())
                    self.assertEqual(self.read("junk/sub.old/" + n), b"junk " + n.encode())
                self.assertEqual(self.read("junk/replaced.tmp"), b"54321")
                self.assertEqual(self.read("junk/replaced.old"), b"12345")
                files = self.app.call(auth, "storage", "GetTaskFiles", result["taskId"])["result"]
                self.assertFalse(files, files)


if __name__ == "__main__":
    bb.PROGRAM = os.path.abspath(sys.argv[1])
    bb.WINE = "--wine" in sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
