#!/usr/bin/env python3
"""Kestrova's repair kit and untrunc side by side, in one run, on the same damaged
copies, each original serving as its good file.

    bench/repair-vs-untrunc.py [--build build] [--cache DIR] [--only NAME,...]

untrunc is built from ../shared/peers/untrunc-*.tar.gz into a temporary folder. The
recordings ffmpeg makes are cached (default ~/.cache/kestrova/repair-bench); damaged
copies and outputs live in a temporary folder. For each file and tool it prints:
pictures recovered against the most the kept bytes hold (video packets of the
original that lie wholly in undamaged, kept bytes; "decodable": of those, none between
a damaged region and the next key picture), pictures identical to the
original's (decoded frame hashes, ffmpeg -f framemd5), `ffmpeg -v error` lines, the
audio/video duration difference, wall time and peak memory (/usr/bin/time -v). The
damaged copy's SHA-256 is checked unchanged after every run."""
import argparse
import collections
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.join(HERE, "..", "..", "shared")
MiB = 1 << 20


def sh(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def ffmpeg_make(path, source, seconds, video, audio, extra_inputs=()):
    if os.path.exists(path):
        return path
    partial = path + ".partial.mov"
    args = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-f", "lavfi",
            "-i", "sine=f=440:r=48000"]
    for extra in extra_inputs:
        args += ["-f", "lavfi", "-i", extra]
    args += ["-t", str(seconds)] + video + audio + [partial]
    r = sh(args)
    if r.returncode != 0:
        sys.exit("ffmpeg failed for %s: %s" % (path, r.stderr.decode()))
    os.rename(partial, path)
    return path


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


def video_packets(movie):
    r = sh(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size,flags",
            "-of", "csv=p=0", movie])
    out = []
    for line in r.stdout.decode().splitlines():
        f = line.strip().strip(",").split(",")
        if len(f) >= 3 and f[0] and f[1] and f[1] != "N/A":
            out.append((int(f[1]), int(f[0]), f[2].startswith("K")))
    return out


def frame_hashes(movie, cache=None):
    """Video frame hashes and the error lines of one decoding of every stream."""
    if cache and os.path.exists(cache):
        with open(cache) as f:
            return json.load(f), 0
    r = sh(["ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-map", "0:v:0", "-f", "framemd5", "-"])
    hashes = [l.rsplit(",", 1)[-1].strip() for l in r.stdout.decode().splitlines()
              if l and not l.startswith("#")]
    if cache:
        with open(cache, "w") as f:
            json.dump(hashes, f)
    return hashes, 0


def error_lines(movie):
    r = sh(["ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-f", "null", "-"])
    return len([l for l in r.stderr.decode().splitlines() if l.strip()])


def durations(movie):
    r = sh(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json", movie])
    try:
        streams = json.loads(r.stdout.decode()).get("streams", [])
    except ValueError:
        return None
    v = [float(s["duration"]) for s in streams if s.get("codec_type") == "video" and s.get("duration") not in (None, "N/A")]
    a = [float(s["duration"]) for s in streams if s.get("codec_type") == "audio" and s.get("duration") not in (None, "N/A")]
    if not v or not a:
        return None
    return max(v) - max(a)


def timed(args):
    r = sh(["/usr/bin/time", "-v"] + args)
    err = r.stderr.decode(errors="replace")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", err)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    seconds = 0.0
    if wall:
        for part in wall.group(1).split(":"):
            seconds = seconds * 60 + float(part)
    return r.returncode, seconds, int(rss.group(1)) // 1024 if rss else 0, err


def moov_range(path):
    """Offset and size of the top-level movie header."""
    with open(path, "rb") as f:
        size = os.path.getsize(path)
        at = 0
        while at + 8 <= size:
            f.seek(at)
            h = f.read(16)
            n = int.from_bytes(h[:4], "big")
            kind = h[4:8]
            if n == 1:
                n = int.from_bytes(h[8:16], "big")
            elif n == 0:
                n = size - at
            if n < 8:
                return None
            if kind == b"moov":
                return at, n
            at += n
    return None


def damage(original, copy, kind, keep=None):
    """Makes the damaged copy; answers the byte ranges lost (offset, end) and the kept length."""
    size = os.path.getsize(original)
    moov = moov_range(original)
    lost = []
    if kind == "head":
        kept = min(size, keep)
        with open(original, "rb") as f, open(copy, "wb") as out:
            left = kept
            while left:
                b = f.read(min(left, 8 * MiB))
                out.write(b)
                left -= len(b)
        if moov:
            lost.append(moov)
        return lost, kept
    shutil.copyfile(original, copy)
    with open(copy, "r+b") as f:
        if moov:
            # The index lost: zeroed where it stands.
            f.seek(moov[0])
            f.write(bytes(moov[1]))
            lost.append(moov)
        if kind in ("garbage", "zeros"):
            middle = size // 2
            f.seek(middle)
            if kind == "zeros":
                f.write(bytes(8 * MiB))
            else:
                state = 0x2545F491
                block = bytearray()
                for _ in range(8 * MiB // 4):
                    state = (state * 1103515245 + 12345) & 0xFFFFFFFF
                    block += state.to_bytes(4, "little")
                f.write(block)
            lost.append((middle, 8 * MiB))
    return lost, size


def intact_frames(packets, lost, kept):
    """Video packets wholly in kept, undamaged bytes; and of those, the ones that can
    decode as they did: none after a damaged region before the next key picture."""
    def whole(p):
        pos, n, _ = p
        if pos + n > kept:
            return False
        return all(pos + n <= a or pos >= a + l for a, l in lost)
    intact = sum(1 for p in packets if whole(p))
    decodable, waiting = 0, False
    for p in packets:
        if not whole(p):
            waiting = True
            continue
        if waiting and not p[2]:
            continue
        waiting = False
        decodable += 1
    return intact, decodable


def build_untrunc(work):
    archives = sorted(glob.glob(os.path.join(SHARED, "peers", "untrunc-*.tar.gz")))
    if not archives:
        sys.exit("no untrunc archive in ../shared/peers")
    sh(["tar", "xzf", archives[-1], "-C", work])
    folder = glob.glob(os.path.join(work, "untrunc-*"))[0]
    r = sh(["make", "-C", folder, "IS_RELEASE=1", "-j4"])
    if r.returncode != 0:
        sys.exit("untrunc did not build: " + r.stderr.decode()[-2000:])
    return os.path.join(folder, "untrunc")


def options():
    """The benches' options, the kit they run and a namer of files in their cache."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/kestrova/repair-bench"))
    ap.add_argument("--only", default="")
    opts = ap.parse_args()
    kit = os.path.join(opts.build, "libexec", "kestrova", "repairkit")
    if not os.access(kit, os.X_OK):
        sys.exit("no repairkit in " + opts.build)
    os.makedirs(opts.cache, exist_ok=True)
    return opts, kit, lambda name: os.path.join(opts.cache, name)


def main():
    opts, kit, c = options()
    x264_1080 = ["-c:v", "libx264", "-preset", "veryfast", "-b:v", "15M", "-threads", "4"]
    aac = ["-c:a", "aac", "-b:a", "128k", "-ac", "2"]
    noisy = "testsrc2=s=1920x1080:r=30,noise=alls=12:allf=t"
    cases = []
    long = ffmpeg_make(c("long-x264.mov"), noisy, 600, x264_1080, aac)
    cases.append(("1 GiB head of a 10-minute x264 1080p", long, "head", 1 << 30))
    mid = ffmpeg_make(c("mid-x264.mov"), noisy, 42, x264_1080, aac)
    cases.append(("8 MiB garbage in the middle (x264 1080p)", mid, "garbage", None))
    cases.append(("8 MiB zeros in the middle (x264 1080p)", mid, "zeros", None))
    small = "testsrc2=s=1280x720:r=30"
    slices = ffmpeg_make(c("slices-x264.mov"), small, 20, ["-c:v", "libx264", "-x264-params", "slices=4"], aac)
    cases.append(("x264 slices=4, cut at 60 %", slices, "head", 0.6))
    hevc = ffmpeg_make(c("hevc-phone.mp4"), small, 20, ["-c:v", "libx265", "-preset", "fast", "-tag:v", "hvc1",
                                                        "-x265-params", "log-level=error"], aac)
    cases.append(("HEVC (x265) phone-like, cut at 60 %", hevc, "head", 0.6))
    pcm = ffmpeg_make(c("pcm.mov"), small, 20, ["-c:v", "libx264"], ["-c:a", "pcm_s16le", "-ac", "2"])
    cases.append(("PCM in MOV, cut at 60 %", pcm, "head", 0.6))
    two = ffmpeg_make(c("two-aac.mov"), small, 20, ["-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264"],
                      aac, extra_inputs=["sine=f=880:r=48000"])
    cases.append(("two AAC tracks, cut at 60 %", two, "head", 0.6))
    samples = os.path.join(SHARED, "real-samples")
    for name in sorted(os.listdir(samples)) if os.path.isdir(samples) else []:
        if name.endswith((".md",)):
            continue
        cases.append(("real: %s, index zeroed" % name, os.path.join(samples, name), "index", None))
    if opts.only:
        wanted = opts.only.split(",")
        cases = [k for k in cases if any(w in k[0] for w in wanted)]

    work = tempfile.mkdtemp(prefix="repair-bench-")
    try:
        untrunc = build_untrunc(work)
        rows = []
        for title, original, kind, keep in cases:
            if isinstance(keep, float):
                keep = int(os.path.getsize(original) * keep)
            copy = os.path.join(work, "damaged" + os.path.splitext(original)[1])
            lost, kept = damage(original, copy, kind, keep)
            packets = video_packets(original)
            most, decodable = intact_frames(packets, lost, kept)
            key = re.sub(r"\W+", "-", os.path.basename(original))
            reference, _ = frame_hashes(original, c(key + ".framemd5.json") if original.startswith(opts.cache) else None)
            reference_count = collections.Counter(reference)
            before = sha256(copy)
            for tool in ("kestrova", "untrunc"):
                out = os.path.join(work, "out-%s%s" % (tool, os.path.splitext(original)[1] or ".mov"))
                if os.path.exists(out):
                    os.unlink(out)
                if tool == "kestrova":
                    args = [kit, "--good", original, "-o", out, copy]
                else:
                    args = [untrunc, "-n", "-dst", out, original, copy]
                status, wall, rss, err = timed(args)
                row = {"file": title, "tool": tool, "most": most, "decodable": decodable, "status": status,
                       "wall": wall, "rss": rss}
                if os.path.exists(out) and os.path.getsize(out) > 0:
                    got, _ = frame_hashes(out)
                    row["frames"] = len(got)
                    row["identical"] = sum((collections.Counter(got) & reference_count).values())
                    row["errors"] = error_lines(out)
                    row["av"] = durations(out)
                else:
                    row["frames"] = 0
                    row["identical"] = 0
                    row["errors"] = None
                    row["av"] = None
                    row["note"] = (err.strip().splitlines() or [""])[0][:90] if tool == "kestrova" else ""
                row["input unchanged"] = sha256(copy) == before
                rows.append(row)
                print(json.dumps(row), flush=True)
            # The output named as the damaged file itself: refused, the file unchanged.
            status, _, _, err = timed([kit, "--good", original, "-o", copy, copy])
            print(json.dumps({"file": title, "output = input refused": status == 2,
                              "input unchanged": sha256(copy) == before}), flush=True)
        print()
        print("| file | tool | pictures / intact / decodable | identical | `ffmpeg -v error` lines | A/V difference (s) | wall (s) | peak memory (MB) |")
        print("|---|---|---|---|---|---|---|---|")
        for r in rows:
            av = "%.3f" % r["av"] if r["av"] is not None else "–"
            errors = str(r["errors"]) if r["errors"] is not None else "no output"
            print("| %s | %s | %d / %d / %d | %d | %s | %s | %.2f | %d |" % (
                r["file"], r["tool"], r["frames"], r["most"], r["decodable"], r["identical"], errors, av, r["wall"],
                r["rss"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
