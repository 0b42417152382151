#!/usr/bin/env python3
"""Makes the NTFS image that the file-table reader's tests read, and the tree it holds as a
folder walk through the mounted image sees it.

    make_image.py OUTDIR

Formats OUTDIR/suite.img with mkntfs, mounts it with ntfs-3g (FUSE; needs root), fills it with
the test tree, walks the mount, unmounts, and writes the walk to OUTDIR/suite.json. Runs once
per build tree: a manifest written by this same script is kept. Everything it makes stays in
OUTDIR.
"""
import hashlib
import json
import os
import stat
import struct
import subprocess
import sys
import time

MKNTFS = "/usr/sbin/mkntfs"
NTFS3G = "/usr/bin/ntfs-3g"
FUSERMOUNT = "/usr/bin/fusermount"
IMAGE_BYTES = 96 << 20
FIXED_MTIME = 981173106  # 2001-02-03 04:05:06 UTC
REPARSE_XATTR = "system.ntfs_reparse_data"
SYMLINK = 0xA000000C
JUNCTION = 0xA0000003


def script_hash():
    with open(os.path.abspath(__file__), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write(path, size=0, data=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if data is not None:
            f.write(data)
        elif size:
            f.write(bytes((i * 7) & 0xFF for i in range(size)))


def reparse_buffer(tag, target, relative):
    """A symbolic link's or junction's reparse data, as Windows writes it."""
    if tag == SYMLINK:
        sub = target.encode("utf-16-le")
        body = struct.pack("<HHHHI", 0, len(sub), len(sub), len(sub), 1 if relative else 0) + sub + sub
    else:
        sub = ("\\??\\" + target).encode("utf-16-le")
        shown = target.encode("utf-16-le")
        body = struct.pack("<HHHH", 0, len(sub), len(sub) + 2, len(shown)) + sub + b"\0\0" + shown + b"\0\0"
    return struct.pack("<IHH", tag, len(body), 0) + body


def fill(root):
    """The test tree: a few thousand files, and on the way a file table and a file broken into
    many pieces."""
    j = lambda *p: os.path.join(root, *p)

    # Many small files in many folders; sizes from empty through resident to a few clusters.
    sizes = [0, 1, 100, 700, 1000, 4096, 5000, 20000]
    for d in range(40):
        for f in range(40):
            write(j("many", "dir%02d" % d, "file%04d.txt" % f), sizes[(d + f) % len(sizes)])

    # Deep nesting and a path longer than 260 characters.
    deep = j("Deep", *["Level%d" % i for i in range(1, 13)])
    write(os.path.join(deep, "leaf.txt"), 123)
    write(j("long", "L" * 240 + ".txt"), 10)  # near NTFS's 255 characters
    write(j("long", "a" * 120, "b" * 120, "c" * 50, "far.txt"), 11)

    # Names outside ASCII, a character outside the BMP (a surrogate pair), and mixed case.
    write(j("名字", "文档.txt"), 2048)
    write(j("名字", "Ünïcödé Ñame.txt"), 3)
    write(j("名字", "emoji \U0001F600.txt"), 4)
    write(j("MiXeD CaSe", "UPPER.TXT"), 5)

    # Empty files and an empty folder.
    write(j("empty", "zero.bin"))
    write(j("empty", "also zero"))
    os.makedirs(j("empty", "nothing here"))

    # Hard links: a few in different folders, and one file with so many long names that its
    # record spills into extension records through an attribute list.
    write(j("links", "original.bin"), 5000)
    os.makedirs(j("links", "a"))
    os.makedirs(j("links", "b"))
    os.link(j("links", "original.bin"), j("links", "a", "second.bin"))
    os.link(j("links", "original.bin"), j("links", "b", "third.bin"))
    write(j("links", "many", "target.txt"), 300)
    for i in range(120):
        os.link(j("links", "many", "target.txt"),
                j("links", "many", "hard link number %03d with a long name to fill records.txt" % i))

    # Windows symbolic links to a file and to a folder, and a junction: reparse points, made
    # through ntfs-3g's reparse-data attribute (its own "ln -s" makes Interix links, which
    # Windows shows as plain system files).
    write(j("links", "to-original"))
    os.setxattr(j("links", "to-original"), REPARSE_XATTR, reparse_buffer(SYMLINK, "original.bin", True))
    os.makedirs(j("links", "to-folder"))
    os.setxattr(j("links", "to-folder"), REPARSE_XATTR, reparse_buffer(SYMLINK, "a", True))
    os.makedirs(j("links", "junction"))
    os.setxattr(j("links", "junction"), REPARSE_XATTR, reparse_buffer(JUNCTION, "C:\\Windows", False))

    # Large sparse files: a logical size far above the image's own, clusters only where written.
    os.makedirs(j("sparse"))
    with open(j("sparse", "huge.bin"), "wb") as f:
        f.truncate(6 << 30)
        f.seek(5 << 30)
        f.write(b"end of the huge file" * 200)
    with open(j("sparse", "hole at start.bin"), "wb") as f:
        f.seek(300 << 20)
        f.write(b"x")

    # A named stream does not count in the size a listing shows.
    write(j("streams", "with stream.txt"), 100)
    with open(j("streams", "with stream.txt") + ":extra", "wb") as f:
        f.write(b"s" * 50000)

    # Fragmentation. One-cluster files, the volume filled up, every other one deleted: free
    # space is single clusters. Then more files than the freed records make room for, so the
    # file table must grow into those clusters (it ends up in many pieces), and a file written
    # into the rest: its data lies in hundreds of pieces, more than one record holds, so an
    # attribute list carries them.
    holes = [j("holes", "h%04d" % i) for i in range(2400)]
    for h in holes:
        write(h, 4096)
    filler = j("filler")
    try:
        with open(filler, "wb") as f:
            while True:
                f.write(bytes(1 << 20))
                f.flush()
    except OSError:
        pass
    for h in holes[0::2]:
        os.remove(h)
    for d in range(40):
        for f in range(60):
            write(j("later", "dir%02d" % d, "late%04d.dat" % f), (d * 60 + f) % 600)
    os.makedirs(j("frag"))
    with open(j("frag", "pieces.bin"), "wb") as f:
        for i in range(600):
            f.write(bytes([i & 0xFF]) * 4096)
            f.flush()
    for h in holes[1::2]:
        os.remove(h)
    os.rmdir(j("holes"))
    os.remove(filler)

    # Folders a disk-space analysis does not enter, by their names: at the top and further down.
    write(j(".hidden top", "h.txt"), 50)
    write(j("$Recycle.Bin", "S-1-5-21", "$R0001.txt"), 60)
    write(j("System Volume Information", "tracking.log"), 70)
    write(j("skipped", ".git", "objects", "ab"), 80)
    write(j("skipped", "$junk", "j.bin"), 90)
    write(j("skipped", "system volume information", "s"), 100)
    write(j("skipped", "Documents and Settings", "d"), 110)
    write(j("skipped", "kept", "k.txt"), 120)

    # Deleted: a file and a folder with content, whose records stay behind, not in use.
    write(j("gone", "kept.txt"), 7)
    write(j("gone", "removed.txt"), 8)
    write(j("gone", "sub", "inner.txt"), 9)
    os.remove(j("gone", "removed.txt"))
    os.remove(j("gone", "sub", "inner.txt"))
    os.rmdir(j("gone", "sub"))

    # A known modification time.
    os.utime(j("gone", "kept.txt"), (FIXED_MTIME, FIXED_MTIME))


def ntfs_xattr(path, name):
    try:
        return os.getxattr(path, name, follow_symlinks=False)
    except OSError:
        return None


def walk(root):
    """Every entry under root as lstat reports it, paths relative with "/", with the NTFS
    attributes and reparse tag that ntfs-3g reads."""
    entries = []
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        for name in sorted(dirnames + filenames):
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                kind = "l"
            elif stat.S_ISDIR(st.st_mode):
                kind = "d"
            else:
                kind = "f"
            attrib = ntfs_xattr(full, "system.ntfs_attrib")
            reparse = ntfs_xattr(full, REPARSE_XATTR)
            entries.append({
                "path": os.path.relpath(full, root).replace(os.sep, "/"),
                "kind": kind,
                "size": st.st_size if kind == "f" else 0,
                "record": st.st_ino,
                "links": st.st_nlink,
                "mtime": int(st.st_mtime),
                "blocks": st.st_blocks * 512,
                "attributes": struct.unpack("<I", attrib)[0] if attrib else None,
                "reparseTag": struct.unpack("<I", reparse[:4])[0] if reparse else 0,
            })
    return entries


class Mount:
    """ntfs-3g in the foreground, so this script owns the file system's process and waits for
    it to write everything back after the unmount."""

    def __init__(self, image, mnt, options, log):
        self.mnt = mnt
        self.fs = subprocess.Popen([NTFS3G, "-o", "no_detach," + options, image, mnt], stdout=log, stderr=log)
        deadline = time.time() + 30
        while not os.path.ismount(mnt):
            if self.fs.poll() is not None or time.time() > deadline:
                self.close()
                sys.exit("make_image: ntfs-3g did not mount %s (see ntfs-3g.log)" % image)
            time.sleep(0.05)

    def close(self):
        for _ in range(50):
            if not os.path.ismount(self.mnt):
                break
            if subprocess.run([FUSERMOUNT, "-u", self.mnt], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        try:
            self.fs.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fs.kill()
            self.fs.wait()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_image.py OUTDIR")
    out = os.path.abspath(sys.argv[1])
    image = os.path.join(out, "suite.img")
    manifest = os.path.join(out, "suite.json")
    mnt = os.path.join(out, "mnt")
    version = script_hash()
    try:
        with open(manifest) as f:
            if json.load(f).get("generator") == version and os.path.exists(image):
                return
    except (OSError, ValueError):
        pass
    for tool in (MKNTFS, NTFS3G, FUSERMOUNT):
        if not os.access(tool, os.X_OK):
            sys.exit("make_image: %s is missing (Debian packages ntfs-3g and fuse3)" % tool)

    os.makedirs(out, exist_ok=True)
    for p in (manifest, image):
        if os.path.exists(p):
            os.remove(p)
    with open(image, "wb") as f:
        f.truncate(IMAGE_BYTES)
    subprocess.run([MKNTFS, "-F", "-f", "-q", image], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    os.makedirs(mnt, exist_ok=True)
    with open(os.path.join(out, "ntfs-3g.log"), "wb") as log:
        m = Mount(image, mnt, "streams_interface=windows", log)
        try:
            fill(mnt)
        finally:
            m.close()
        # Walked from a fresh read-only mount: the tree as the image holds it.
        m = Mount(image, mnt, "ro", log)
        try:
            entries = walk(mnt)
        finally:
            m.close()
    os.rmdir(mnt)
    with open(manifest + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"generator": version, "fixedMtime": FIXED_MTIME, "entries": entries}, f, ensure_ascii=False)
    os.replace(manifest + ".tmp", manifest)


if __name__ == "__main__":
    main()
