#!/usr/bin/env python3
"""The NTFS file-table benchmark's volume and its run.

  ntfs_bench.py prepare [--dir /work/bench-ntfs] [--files 1000000] [--folders 100000]
      Makes, once, DIR/tree on the native file system with make_tree.py, and DIR/volume.img: an
      NTFS image (mkntfs) holding the same tree, written through ntfs-3g with the same seed.
      Needs root (FUSE). Takes a long while for a million files; kept for later runs.
  ntfs_bench.py run BENCH [--dir /work/bench-ntfs] [--runs 5]
      Mounts DIR/volume.img read-only and runs `BENCH compare` (build/linux/bench/
      kelvaro_ntfs_bench): the reader against folder walks of the mounted image and of DIR/tree.
  ntfs_bench.py analyze BENCH [--dir /work/bench-ntfs] [--mnt DIR/mnt] [--runs 3]
      Mounts DIR/volume.img read-only at MNT (give one of your own where others may use the
      image at the same time) and runs `BENCH analyze`: whole analyses of the volume through
      the analyzer service, its file table read from the image.
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MKNTFS = "/usr/sbin/mkntfs"
NTFS3G = "/usr/bin/ntfs-3g"
FUSERMOUNT = "/usr/bin/fusermount"
IMAGE_BYTES = 12 << 30  # a sparse file: only what NTFS writes takes space


class Mount:
    """ntfs-3g in the foreground: this script owns its process and waits for it to finish
    writing after the unmount."""

    def __init__(self, image, mnt, options):
        os.makedirs(mnt, exist_ok=True)
        self.mnt = mnt
        self.fs = subprocess.Popen([NTFS3G, "-o", "no_detach," + options, image, mnt],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while not os.path.ismount(mnt):
            if self.fs.poll() is not None or time.time() > deadline:
                self.close()
                sys.exit("ntfs-3g did not mount " + image)
            time.sleep(0.1)

    def close(self):
        for _ in range(100):
            if not os.path.ismount(self.mnt):
                break
            if subprocess.run([FUSERMOUNT, "-u", self.mnt], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.2)
        self.fs.wait()


def prepare(a):
    ready = os.path.join(a.dir, "ready.json")
    want = {"files": a.files, "folders": a.folders, "seed": 1}
    try:
        with open(ready) as f:
            if json.load(f) == want:
                print("ready: " + a.dir)
                return
    except (OSError, ValueError):
        pass
    os.makedirs(a.dir, exist_ok=True)
    tree = os.path.join(a.dir, "tree")
    image = os.path.join(a.dir, "volume.img")
    mnt = os.path.join(a.dir, "mnt")
    gen = [sys.executable, os.path.join(HERE, "make_tree.py"), "--files", str(a.files), "--folders",
           str(a.folders), "--seed", "1"]
    if os.path.exists(ready):
        os.remove(ready)
    subprocess.run(["/usr/bin/rm", "-rf", tree, image], check=True)
    t0 = time.time()
    subprocess.run(gen + [tree], check=True)
    print("native tree: %.0f s" % (time.time() - t0), flush=True)
    with open(image, "wb") as f:
        f.truncate(IMAGE_BYTES)
    subprocess.run([MKNTFS, "-F", "-f", "-q", image], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    t0 = time.time()
    m = Mount(image, mnt, "big_writes")
    try:
        subprocess.run(gen + [os.path.join(mnt, "tree")], check=True)
    finally:
        m.close()
    print("image: %.0f s" % (time.time() - t0), flush=True)
    with open(ready, "w") as f:
        json.dump(want, f)


def run(a):
    image = os.path.join(a.dir, "volume.img")
    mnt = os.path.join(a.dir, "mnt")
    if not os.path.exists(os.path.join(a.dir, "ready.json")):
        sys.exit("run `ntfs_bench.py prepare` first")
    m = Mount(image, mnt, "ro")
    try:
        r = subprocess.run([a.bench, "compare", image, os.path.join(mnt, "tree"), os.path.join(a.dir, "tree"),
                            "--runs", str(a.runs)])
    finally:
        m.close()
    sys.exit(r.returncode)


def analyze(a):
    image = os.path.join(a.dir, "volume.img")
    mnt = a.mnt or os.path.join(a.dir, "mnt")
    if not os.path.exists(os.path.join(a.dir, "ready.json")):
        sys.exit("run `ntfs_bench.py prepare` first")
    m = Mount(image, mnt, "ro")
    try:
        r = subprocess.run([a.bench, "analyze", image, mnt, "--runs", str(a.runs)])
    finally:
        m.close()
    sys.exit(r.returncode)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("--dir", default="/work/bench-ntfs")
    p.add_argument("--files", type=int, default=1_000_000)
    p.add_argument("--folders", type=int, default=100_000)
    r = sub.add_parser("run")
    r.add_argument("bench")
    r.add_argument("--dir", default="/work/bench-ntfs")
    r.add_argument("--runs", type=int, default=5)
    z = sub.add_parser("analyze")
    z.add_argument("bench")
    z.add_argument("--dir", default="/work/bench-ntfs")
    z.add_argument("--mnt")
    z.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    {"prepare": prepare, "run": run, "analyze": analyze}[a.cmd](a)


if __name__ == "__main__":
    main()
