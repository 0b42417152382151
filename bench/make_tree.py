#!/usr/bin/env python3
"""Makes a reproducible folder tree for the scan benchmark.

  make_tree.py OUT [--files 200000] [--folders 20000] [--seed 1]

The same arguments always give the same tree: names, sizes, contents and modification times
all come from one seeded generator. The tree looks like a used disk: folders nest up to 16
deep, some carry the names that junk folders have on Windows (temp, cache, logs, Code Cache,
CrashDumps, node_modules ...), file names mix ordinary and junk extensions (.tmp, .log, .bak,
.dmp, .cache, "~$" office locks) and sizes run from empty to 1 GiB:
  5 % empty, 45 % up to 4 KiB, 35 % 4 KiB to 64 KiB, 14 % 64 KiB to 8 MiB, 1 % 8 MiB to 1 GiB.
Files up to 4 KiB hold real bytes; larger ones are sparse (their size is real, their blocks
are not), which costs a walk the same and keeps the tree near 200 MB on disk.
A summary is written to OUT.summary.json.
"""
import argparse
import json
import math
import os
import random
import sys

PLAIN_WORDS = ["docs", "src", "photos", "music", "projects", "data", "assets", "lib", "bin",
               "build", "include", "reports", "archive", "backup", "share", "res", "img",
               "videos", "Downloads", "Desktop", "AppData", "Local", "Roaming", "Microsoft",
               "Windows", "Google", "Chrome", "User Data", "Default", "Profile 1", "Program Files"]
# Folder names that the junk rules know, used whole so the folder rules match them.
JUNK_FOLDERS = ["temp", "Temp", "tmp", "cache", "Cache", "caches", "logs", "Logs", "log",
                "Code Cache", "GPUCache", "ShaderCache", "CrashDumps", "INetCache",
                "node_modules", "Service Worker"]
EXTENSIONS = [(".txt", 10), (".jpg", 10), (".png", 8), (".js", 8), (".log", 7), (".tmp", 6),
              (".json", 6), (".dll", 5), (".cache", 4), (".dat", 6), (".bak", 3), (".old", 2),
              (".h", 4), (".cpp", 4), (".py", 3), (".mp3", 2), (".mp4", 1), (".dmp", 1),
              (".etl", 1), (".pdf", 3), ("", 5)]
BASE_TIME = 1_650_000_000


def pick_weighted(rng, table):
    total = sum(w for _, w in table)
    r = rng.uniform(0, total)
    for value, w in table:
        r -= w
        if r <= 0:
            return value
    return table[-1][0]


def file_size(rng):
    r = rng.random()
    log_uniform = lambda lo, hi: int(math.exp(rng.uniform(math.log(lo), math.log(hi))))
    if r < 0.05:
        return 0
    if r < 0.50:
        return log_uniform(1, 4096)
    if r < 0.85:
        return log_uniform(4096, 65536)
    if r < 0.99:
        return log_uniform(65536, 8 << 20)
    return log_uniform(8 << 20, 1 << 30)


def make_folders(rng, out, count):
    folders = [out]
    depth = [0]
    used = [set()]
    for i in range(1, count):
        # Mostly recent parents (deep chains), sometimes any parent (bushy levels).
        parent = rng.randrange(max(0, i - 40), i) if rng.random() < 0.7 else rng.randrange(0, i)
        while depth[parent] >= 16:
            parent = rng.randrange(0, i)
        if rng.random() < 0.12:
            name = rng.choice(JUNK_FOLDERS)
            if name in used[parent]:
                name = f"{name}_{i}"
        else:
            name = f"{rng.choice(PLAIN_WORDS)}_{i:05d}"
        used[parent].add(name)
        folders.append(os.path.join(folders[parent], name))
        depth.append(depth[parent] + 1)
        used.append(set())
    for f in folders:
        os.makedirs(f, exist_ok=True)
    return folders, max(depth)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=200_000)
    ap.add_argument("--folders", type=int, default=20_000)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    if os.path.exists(a.out) and os.listdir(a.out):
        sys.exit(f"{a.out} exists and is not empty")
    rng = random.Random(a.seed)
    folders, max_depth = make_folders(rng, a.out, a.folders)
    pool = rng.randbytes(1 << 20)
    apparent = 0
    junk_names = 0
    for i in range(a.files):
        folder = folders[rng.randrange(len(folders))]
        ext = pick_weighted(rng, EXTENSIONS)
        stem = f"f{i:06d}"
        if rng.random() < 0.01:
            stem = "~$" + stem
        name = stem + ext
        if ext in (".log", ".tmp", ".cache", ".bak", ".old", ".dmp", ".etl") or stem.startswith("~$"):
            junk_names += 1
        size = file_size(rng)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            if size <= 4096:
                off = rng.randrange(0, len(pool) - 4096)
                f.write(pool[off:off + size])
            else:
                f.truncate(size)
        t = BASE_TIME + rng.randrange(0, 3 * 365 * 86400)
        os.utime(path, (t, t))
        apparent += size
    summary = {"files": a.files, "folders": a.folders, "max_depth": max_depth, "apparent_bytes": apparent,
               "junk_named_files": junk_names, "seed": a.seed}
    with open(a.out.rstrip("/") + ".summary.json", "w") as f:
        json.dump(summary, f, indent=1)
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
