#!/usr/bin/env python3
"""Packs a directory into a gzip-compressed newc cpio archive for the kernel's initramfs, owned by root,
with the console device node that the kernel opens before devtmpfs is mounted (no root needed on the host).
Usage: mkinitramfs.py DIR OUT.cpio.gz"""
import gzip
import os
import stat
import sys


def entry(out, ino, name, mode, data=b"", rdev=(0, 0), nlink=1):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    out.write(b"070701" + b"".join(b"%08X" % f for f in fields) + name_bytes)
    out.write(b"\0" * (-(110 + len(name_bytes)) % 4))
    out.write(data)
    out.write(b"\0" * (-len(data) % 4))


def main():
    root, target = sys.argv[1], sys.argv[2]
    with gzip.open(target, "wb", compresslevel=6) as out:
        ino = 1
        entry(out, ino, "dev", stat.S_IFDIR | 0o755, nlink=2)
        ino += 1
        entry(out, ino, "dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                if rel == "dev":
                    continue
                ino += 1
                st = os.lstat(path)
                perm = stat.S_IMODE(st.st_mode)
                if stat.S_ISLNK(st.st_mode):
                    entry(out, ino, rel, stat.S_IFLNK | 0o777, os.readlink(path).encode())
                elif stat.S_ISDIR(st.st_mode):
                    entry(out, ino, rel, stat.S_IFDIR | perm, nlink=2)
                else:
                    with open(path, "rb") as f:
                        entry(out, ino, rel, stat.S_IFREG | perm, f.read())
        entry(out, 0, "TRAILER!!!", 0)


if __name__ == "__main__":
    main()
