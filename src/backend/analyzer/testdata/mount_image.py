#!/usr/bin/env python3
"""Keeps the NTFS test image mounted read-only while the analyzer's image tests walk it.

    mount_image.py mount IMAGE DIR     mounts IMAGE at DIR with ntfs-3g (FUSE; needs root)
    mount_image.py unmount DIR         unmounts DIR and removes it

A mount left behind by an interrupted run is replaced, since the image may have been made
again since.
"""
import os
import subprocess
import sys
import time

NTFS3G = "/usr/bin/ntfs-3g"
FUSERMOUNT = "/usr/bin/fusermount"


def unmount(mnt):
    for _ in range(100):
        if not os.path.ismount(mnt):
            break
        if subprocess.run([FUSERMOUNT, "-u", mnt], stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.1)
    if os.path.ismount(mnt):
        sys.exit("mount_image: %s stays mounted" % mnt)
    if os.path.isdir(mnt):
        os.rmdir(mnt)


def mount(image, mnt):
    for tool in (NTFS3G, FUSERMOUNT):
        if not os.access(tool, os.X_OK):
            sys.exit("mount_image: %s is missing (Debian packages ntfs-3g and fuse3)" % tool)
    unmount(mnt)
    os.makedirs(mnt)
    # ntfs-3g goes to the background once the file system is up.
    subprocess.run([NTFS3G, "-o", "ro", image, mnt], check=True)
    deadline = time.time() + 30
    while not os.path.ismount(mnt):
        if time.time() > deadline:
            sys.exit("mount_image: ntfs-3g did not mount %s" % image)
        time.sleep(0.05)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "mount":
        mount(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "unmount":
        unmount(os.path.abspath(sys.argv[2]))
    else:
        sys.exit("usage: mount_image.py mount IMAGE DIR | unmount DIR")


if __name__ == "__main__":
    main()
