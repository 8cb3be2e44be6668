#!/usr/bin/env python3
"""Makes the image of a damaged FAT32 memory card: a fresh file system (mkfs.vfat),
recordings copied onto it with mtools (some of them fragmented, by freeing every
other cluster run of filler files first), then its boot sector, the reserved
sectors and both FATs zeroed, as a card whose file system was lost.

usage: make-card.py IMAGE SIZE_MIB MANIFEST RECORDING...

MANIFEST (JSON) lists, for each recording, its name, size and the byte ranges
of the image that hold it, in file order, as read from the FAT before it was
zeroed. Every second recording is written fragmented."""
import json
import os
import struct
import subprocess
import sys


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def geometry(image):
    with open(image, "rb") as f:
        boot = f.read(512)
    bps, = struct.unpack_from("<H", boot, 11)
    spc = boot[13]
    reserved, = struct.unpack_from("<H", boot, 14)
    fats = boot[16]
    fat_size, = struct.unpack_from("<I", boot, 36)
    root, = struct.unpack_from("<I", boot, 44)
    return bps, spc, reserved, fats, fat_size, root


def forget_next_free(image):
    """Drops the FSInfo hint of the next free cluster, so that the next file is
    written from the first free cluster on, into the holes."""
    with open(image, "r+b") as f:
        boot = f.read(512)
        fsinfo, = struct.unpack_from("<H", boot, 48)
        f.seek(fsinfo * 512 + 492)
        f.write(struct.pack("<I", 0xFFFFFFFF))


def read_layout(image):
    bps, spc, reserved, fats, fat_size, root = geometry(image)
    with open(image, "rb") as f:
        f.seek(reserved * bps)
        fat = f.read(fat_size * bps)
        data = (reserved + fats * fat_size) * bps
        cluster_bytes = spc * bps

        def chain(first):
            c = first
            while 2 <= c < 0x0FFFFFF8:
                yield c
                c = struct.unpack_from("<I", fat, c * 4)[0] & 0x0FFFFFFF

        def offset(c):
            return data + (c - 2) * cluster_bytes

        directory = b""
        for c in chain(root):
            f.seek(offset(c))
            directory += f.read(cluster_bytes)
    files = {}
    for i in range(0, len(directory), 32):
        e = directory[i:i + 32]
        if e[0] == 0:
            break
        if e[0] == 0xE5 or e[11] == 0x0F or e[11] & 0x18:
            continue
        name = e[0:8].decode().rstrip() + "." + e[8:11].decode().rstrip()
        first = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
        size, = struct.unpack_from("<I", e, 28)
        ranges, left = [], size
        for c in chain(first):
            length = min(cluster_bytes, left)
            if length <= 0:
                break
            if ranges and ranges[-1][0] + ranges[-1][1] == offset(c):
                ranges[-1][1] += length
            else:
                ranges.append([offset(c), length])
            left -= length
        files[name.lower()] = {"size": size, "ranges": ranges}
    return files, (reserved + fats * fat_size) * bps


def main():
    image, size_mib, manifest, recordings = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    with open(image, "wb") as f:
        f.truncate(size_mib * 1048576)
    run("mkfs.vfat", "-F", "32", "-S", "512", "-s", "1" if size_mib < 1024 else "8", "-n", "CARD", image)
    names = []
    for i, rec in enumerate(recordings):
        name = "clip%02d%s" % (i, os.path.splitext(rec)[1][:4].lower())
        if i % 2 == 1:
            # Fillers of 64 KiB, every other one deleted: the recording takes the holes.
            fillers = ["::f%02d_%03d.bin" % (i, k) for k in range(16)]
            filler = image + ".filler"
            with open(filler, "wb") as f:
                f.write(b"\xa5" * 65536)
            for dest in fillers:
                run("mcopy", "-i", image, filler, dest)
            for dest in fillers[::2]:
                run("mdel", "-i", image, dest)
            os.remove(filler)
            forget_next_free(image)
        run("mcopy", "-i", image, rec, "::" + name)
        names.append((name, rec))
    files, zeroed = read_layout(image)
    out = []
    for name, rec in names:
        entry = files[name]
        entry.update(name=name, source=os.path.basename(rec))
        out.append(entry)
    # The lost file system: boot sector, reserved sectors and both FATs.
    with open(image, "r+b") as f:
        f.write(b"\0" * zeroed)
    with open(manifest, "w") as f:
        json.dump({"zeroed": zeroed, "recordings": out}, f, indent=1)


main()
