#!/usr/bin/env python3
"""Tests of seal_assets.py: the stored form, a fresh key per run, and the files it refuses."""
import os
import subprocess
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seal_assets.py")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(src, dest):
    return subprocess.run([sys.executable, TOOL, src, dest], capture_output=True, text=True)


class SealTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.tmp.name, "dist")
        self.dest = os.path.join(self.tmp.name, "dist-encrypted")
        self.files = {"index.html": b"<!doctype html>", "empty.txt": b"",
                      "assets/0123456789abcdef0123.js": b"x" * 70000, "a/b/c.png": b"\x89PNG\0\1"}
        for rel, data in self.files.items():
            write(os.path.join(self.src, rel), data)

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_file_is_nonce_ciphertext_tag_under_the_key_file(self):
        r = run(self.src, self.dest)
        self.assertEqual(r.returncode, 0, r.stderr)
        key = read(os.path.join(self.dest, ".akey"))
        self.assertEqual(len(key), 32)
        nonces = set()
        for rel, plain in self.files.items():
            stored = read(os.path.join(self.dest, rel))
            self.assertEqual(len(stored), len(plain) + 28, rel)
            nonces.add(stored[:12])
            self.assertEqual(AESGCM(key).decrypt(stored[:12], stored[12:], None), plain, rel)
        self.assertEqual(len(nonces), len(self.files), "a nonce was used twice")

    def test_each_run_draws_a_new_key_and_drops_removed_files(self):
        self.assertEqual(run(self.src, self.dest).returncode, 0)
        first = read(os.path.join(self.dest, ".akey"))
        os.remove(os.path.join(self.src, "empty.txt"))
        self.assertEqual(run(self.src, self.dest).returncode, 0)
        self.assertNotEqual(read(os.path.join(self.dest, ".akey")), first)
        self.assertFalse(os.path.exists(os.path.join(self.dest, "empty.txt")))

    def test_refuses_files_the_reader_would_misread(self):
        for what, name, data in [("a 4-byte file seals to the key's size", "four.txt", b"abcd"),
                                 ("a file named like the key", ".akey", b"k" * 32)]:
            with self.subTest(what):
                extra = os.path.join(self.src, name)
                write(extra, data)
                r = run(self.src, self.dest)
                os.remove(extra)
                self.assertNotEqual(r.returncode, 0, what)
                self.assertIn("seal_assets: ", r.stderr)
                self.assertFalse(os.path.exists(self.dest), "nothing half-sealed is left")

    def test_never_replaces_a_folder_it_did_not_make(self):
        write(os.path.join(self.dest, "keep.txt"), b"mine")
        r = run(self.src, self.dest)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(read(os.path.join(self.dest, "keep.txt")), b"mine")

if __name__ == "__main__":
    unittest.main()
