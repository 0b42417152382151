#!/usr/bin/env python3
"""Seals every file of a folder for the program's page store.

Each run draws a fresh random 256-bit key. Every regular file under SRC is written to the same
relative path under DEST as a random 12-byte nonce, the AES-256-GCM ciphertext and the 16-byte
tag (no additional data); the raw key goes to DEST/.akey. DEST is replaced as a whole, so files
removed from SRC do not linger.

The reader takes the first 32-byte file of the top level (in name order) for the key and hands
out stored files of exactly 32 bytes undeciphered, so a 4-byte file (32 bytes once sealed) and
a file named .akey cannot be stored and stop the build.

usage: seal_assets.py SRC DEST
"""
import os
import secrets
import shutil
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY_NAME = ".akey"
KEY_SIZE = 32
NONCE_SIZE = 12
TAG_SIZE = 16


def fail(msg):
    print("seal_assets: " + msg, file=sys.stderr)
    sys.exit(1)


def source_files(src):
    """Relative paths ("/"-separated) of the regular files under src, in name order."""
    out = []
    for root, dirs, files in os.walk(src, followlinks=False):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(root, name)
            if os.path.islink(full) or not os.path.isfile(full):
                fail("%s is not a regular file" % full)
            out.append(os.path.relpath(full, src).replace(os.sep, "/"))
    return out


def seal(src, dest):
    if not os.path.isdir(src):
        fail("%s is not a folder" % src)
    files = source_files(src)
    if not files:
        fail("%s holds no files" % src)
    if KEY_NAME in files:
        fail("%s/%s would clash with the key file" % (src, KEY_NAME))
    for rel in files:
        size = os.path.getsize(os.path.join(src, rel))
        if size + NONCE_SIZE + TAG_SIZE == KEY_SIZE:
            fail("%s/%s is %d bytes long: sealed it would be %d bytes, the size of the key file, "
                 "and would be served undeciphered" % (src, rel, size, KEY_SIZE))

    key = secrets.token_bytes(KEY_SIZE)
    aead = AESGCM(key)
    tmp = dest + ".tmp"
    if os.path.lexists(tmp):
        shutil.rmtree(tmp)
    os.makedirs(tmp)
    with open(os.path.join(tmp, KEY_NAME), "wb") as f:
        f.write(key)
    for rel in files:
        with open(os.path.join(src, rel), "rb") as f:
            plain = f.read()
        nonce = secrets.token_bytes(NONCE_SIZE)
        out = os.path.join(tmp, *rel.split("/"))
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "wb") as f:
            f.write(nonce + aead.encrypt(nonce, plain, None))

    if os.path.lexists(dest):
        # Only ever remove a folder this tool made.
        if not os.path.isfile(os.path.join(dest, KEY_NAME)):
            fail("%s exists and is not a sealed folder; not replacing it" % dest)
        shutil.rmtree(dest)
    os.rename(tmp, dest)


def main(argv):
    if len(argv) != 3:
        fail("usage: seal_assets.py SRC DEST")
    seal(os.path.abspath(argv[1]), os.path.abspath(argv[2]))


if __name__ == "__main__":
    main(sys.argv)
