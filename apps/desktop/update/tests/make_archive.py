#!/usr/bin/env python3
"""Writes a gzip-compressed tar from a JSON list of entries, for the update tests.

Usage: make_archive.py OUT.tar.gz < entries.json
Each entry: {"name", "type": "file"|"dir"|"symlink"|"hardlink"|"fifo"|"char"|"block",
"data" (text, files), "zeros" (instead of "data": that many zero bytes), "target" (links),
"mode" (integer, default 0o644 / 0o755)}.
Names are written exactly as given, so entries a normal tar program would never write can be
made too.
"""

import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "fifo": tarfile.FIFOTYPE,
    "char": tarfile.CHRTYPE,
    "block": tarfile.BLKTYPE,
}


def main():
    entries = json.load(sys.stdin)
    with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.type = TYPES[e.get("type", "file")]
            info.mode = e.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.mtime = 1700000000
            data = None
            if info.type == tarfile.REGTYPE:
                data = (bytes(e["zeros"]) if "zeros" in e
                        else e.get("data", "").encode("utf-8"))
                info.size = len(data)
            if "target" in e:
                info.linkname = e["target"]
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


if __name__ == "__main__":
    main()
