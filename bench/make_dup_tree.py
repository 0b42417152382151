#!/usr/bin/env python3
"""A duplicate-heavy tree for the duplicate finder benchmark (bench/dup_bench.cpp).

  make_dup_tree.py OUT [--files 20000] [--copies 0.30] [--links 60] [--seed 11]

Same arguments, same tree. What it holds:
  - originals with mixed sizes (log-normal around 6 KiB, 1 byte to 4 MiB) and a few large
    ones (16 to 48 MiB);
  - copies: a share of all files are byte-for-byte copies of some original, in groups of 2 to
    many (popular originals get more copies);
  - look-alikes: originals of the same size as another original whose content differs only
      * in the first bytes (cheap to tell apart),
      * at one byte between the sampled windows (start, middle and end 4 KiB of a file above
        16 KiB): a sample hash alone calls these the same,
      * in the last byte;
  - hard links: extra names of some originals and copies, which free nothing when deleted.
No empty files (tools disagree on them). OUT.manifest.json gives the expected figures, hard
links counted once.
"""
import argparse, json, math, os, random, sys

POOL = 32 << 20


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--copies", type=float, default=0.30)
    ap.add_argument("--links", type=int, default=60)
    ap.add_argument("--seed", type=int, default=11)
    a = ap.parse_args()
    if os.path.exists(a.out):
        sys.exit(f"{a.out} exists; remove it first")
    rng = random.Random(a.seed)
    pool = rng.randbytes(POOL)

    dirs = [a.out]
    for i in range(1, max(10, a.files // 25)):
        parent = dirs[rng.randrange(max(0, len(dirs) - 40), len(dirs))] if rng.random() < 0.6 else rng.choice(dirs)
        if parent.count(os.sep) - a.out.count(os.sep) > 10:
            parent = a.out
        dirs.append(os.path.join(parent, f"d{i:04d}"))
    for d in dirs:
        os.makedirs(d, exist_ok=True)

    n_copies = int(a.files * a.copies)
    n_orig = a.files - n_copies
    sizes = [max(1, min(int(rng.lognormvariate(math.log(6144), 1.9)), 4 << 20)) for _ in range(n_orig)]
    for i in rng.sample(range(n_orig), 12):
        sizes[i] = rng.randrange(16 << 20, 48 << 20)

    def content(i):
        r = random.Random(a.seed * 7919 + i)
        n, out = sizes[i], bytearray()
        while len(out) < n:
            off = r.randrange(0, POOL - 1)
            out += pool[off:off + min(n - len(out), POOL - off)]
        out[:min(8, n)] = i.to_bytes(8, "little")[:min(8, n)]
        return out

    # Look-alikes: (original, kind, reference) with the reference's size.
    looks, refs = {}, set()
    for i in rng.sample(range(n_orig), n_orig // 8):
        ref = rng.randrange(n_orig)
        if ref == i or ref in looks or ref in refs or i in refs:
            continue
        refs.add(ref)
        kind = rng.choice(["head", "between", "last"])
        if kind == "between" and sizes[ref] <= 16384 + 8192:
            sizes[ref] = rng.randrange(16384 + 8192, 2 << 20)
        sizes[i] = sizes[ref]
        looks[i] = (kind, ref)

    def data(i):
        if i not in looks:
            return content(i)
        kind, ref = looks[i]
        b = content(ref)
        n = len(b)
        if kind == "head":
            b[0] ^= 0xFF
        elif kind == "between":
            b[rng.randrange(4096, n // 2 - 4096)] ^= 0xFF
        else:
            b[n - 1] ^= 0xFF
        return b

    weights = [1.0 / (r + 1) ** 0.9 for r in range(n_orig)]
    order = list(range(n_orig))
    rng.shuffle(order)
    copy_of = rng.choices(order, weights=weights, k=n_copies)
    by_orig = {}
    for c in copy_of:
        by_orig[c] = by_orig.get(c, 0) + 1

    paths = {}
    written = 0
    for i in range(n_orig):
        d = data(i)
        names = [os.path.join(rng.choice(dirs), f"o{i:06d}.bin")]
        names += [os.path.join(rng.choice(dirs), f"c{i:06d}_{k}.bin") for k in range(by_orig.get(i, 0))]
        for p in names:
            with open(p, "wb") as f:
                f.write(d)
            written += len(d)
        paths[i] = names

    linked = rng.sample(range(n_orig), min(a.links, n_orig))
    for k, i in enumerate(linked):
        target = rng.choice(paths[i])
        os.link(target, os.path.join(rng.choice(dirs), f"h{k:04d}.bin"))

    groups = {i: c + 1 for i, c in by_orig.items()}
    exp = dict(files=a.files + len(linked), distinct_files=a.files, hard_links=len(linked),
               expected_groups=len(groups), expected_distinct_files_in_groups=sum(groups.values()),
               expected_waste_bytes=sum(sizes[i] * (c - 1) for i, c in groups.items()),
               look_alikes={k: sum(1 for v in looks.values() if v[0] == k) for k in ("head", "between", "last")},
               bytes_written=written, dirs=len(dirs), params=vars(a))
    with open(a.out.rstrip("/") + ".manifest.json", "w") as f:
        json.dump(exp, f, indent=1)
    print(json.dumps(exp, indent=1))


if __name__ == "__main__":
    main()
