#!/usr/bin/env python3
"""Kestrova's repair kit on the containers it remuxes without a good file (raw DV and
DV in MOV, MJPEG AVI, MPEG-TS/AVCHD, MPEG-PS, fragmented MP4), and untrunc on the same
damaged copies (given the original as its good file), in one run.

    bench/repair-containers.py [--build build] [--cache DIR] [--only NAME,...]

The measures and helpers are those of bench/repair-vs-untrunc.py: pictures recovered
against the most the kept bytes hold ("intact": video packets of the original wholly in
kept, undamaged bytes; "decodable": of those, none between a damaged region and the next
key picture), pictures identical to the original's, `ffmpeg -v error` lines, the audio /
video duration difference, wall time and peak memory. One more column: the original's
pictures that ffmpeg itself decodes identically from the damaged copy (an MPEG-PS
picture's bytes share packs with its neighbours', so its packet positions say less).
The damaged copy's SHA-256 is checked unchanged after every run."""
import collections
import importlib.util
import json
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
bench_module = importlib.util.spec_from_file_location("repair_bench", os.path.join(HERE, "repair-vs-untrunc.py"))
rb = importlib.util.module_from_spec(bench_module)
bench_module.loader.exec_module(rb)


def zero_fraction(original, copy, at, length):
    """A copy with `length` of its bytes from `at` (fractions of the size) zeroed."""
    size = os.path.getsize(original)
    shutil.copyfile(original, copy)
    a, n = int(size * at), int(size * length)
    with open(copy, "r+b") as f:
        f.seek(a)
        f.write(bytes(n))
    return [(a, n)], size


def main():
    opts, kit, c = rb.options()
    pcm = ["-c:a", "pcm_s16le", "-ac", "2"]
    ntsc, hd = "testsrc2=s=720x480:r=30000/1001", "testsrc2=s=1280x720:r=25,noise=alls=8:allf=t"
    made = [
        ("raw DV", c("containers-ntsc.dv"), ntsc, ["-pix_fmt", "yuv411p"], ["-ac", "2", "-f", "dv"]),
        ("DV in MOV", c("containers-dv.mov"), ntsc, ["-c:v", "dvvideo", "-pix_fmt", "yuv411p"], pcm + ["-f", "mov"]),
        ("MJPEG AVI", c("containers-mjpeg.avi"), hd, ["-c:v", "mjpeg"], pcm + ["-f", "avi"]),
        ("MPEG-TS (MPEG-2, MP2)", c("containers-mpeg2.ts"), hd, ["-c:v", "mpeg2video", "-b:v", "8M"],
         ["-c:a", "mp2", "-ac", "2", "-f", "mpegts"]),
        ("AVCHD-like MTS (H.264 -g 12, AC-3)", c("containers-avchd.mts"), hd,
         ["-c:v", "libx264", "-g", "12", "-b:v", "8M"], ["-c:a", "ac3", "-ac", "2", "-f", "mpegts"]),
        ("MPEG-PS (MPEG-1, MP2)", c("containers-program.mpg"), hd, ["-c:v", "mpeg1video", "-b:v", "8M"],
         ["-c:a", "mp2", "-ac", "2", "-f", "mpeg"]),
        ("fragmented MP4 (H.264 -g 25, AAC)", c("containers-fragmented.mp4"), hd,
         ["-c:v", "libx264", "-g", "25", "-b:v", "8M"],
         ["-c:a", "aac", "-ac", "2", "-movflags", "frag_keyframe+empty_moov", "-f", "mp4"]),
    ]
    # ffmpeg_make writes under a name ending in .mov: each output names its format.
    cases = []
    for title, path, source, video, audio in made:
        rb.ffmpeg_make(path, source, 20, video, audio)
        cases.append((title + ", cut at 60 %", path, "head", 0.6))
        if not title.startswith("fragmented"):
            cases.append((title + ", 8 MiB zeros in the middle", path, "zeros", None))
    samples = os.path.join(rb.SHARED, "real-samples")
    for name in ("sony_dcr-trv460_good_quality_5frames.dv", "unknown_cam_100_0306.avi",
                 "panasonic_ag_hmc151_fragment.mts"):
        path = os.path.join(samples, name)
        cases.append(("real: %s, cut at 60 %%" % name, path, "head", 0.6))
        cases.append(("real: %s, 20 %% zeros at 30 %%" % name, path, "fraction", (0.3, 0.2)))
    if opts.only:
        wanted = opts.only.split(",")
        cases = [k for k in cases if any(w in k[0] for w in wanted)]

    work = tempfile.mkdtemp(prefix="repair-containers-")
    try:
        untrunc = rb.build_untrunc(work)
        rows = []
        for title, original, kind, keep in cases:
            copy = os.path.join(work, "damaged" + os.path.splitext(original)[1])
            if kind == "fraction":
                lost, kept = zero_fraction(original, copy, *keep)
            else:
                lost, kept = rb.damage(original, copy, kind, int(os.path.getsize(original) * keep) if keep else None)
            most, decodable = rb.intact_frames(rb.video_packets(original), lost, kept)
            reference, _ = rb.frame_hashes(original)
            reference_count = collections.Counter(reference)
            plain, _ = rb.frame_hashes(copy)
            by_ffmpeg = sum((collections.Counter(plain) & reference_count).values())
            before = rb.sha256(copy)
            for tool in ("kestrova", "untrunc"):
                out = os.path.join(work, "out-%s.mov" % tool)
                if os.path.exists(out):
                    os.unlink(out)
                args = [kit, "-o", out, copy] if tool == "kestrova" else [untrunc, "-n", "-dst", out, original, copy]
                status, wall, rss, err = rb.timed(args)
                row = {"file": title, "tool": tool, "most": most, "decodable": decodable, "ffmpeg": by_ffmpeg,
                       "status": status, "wall": wall, "rss": rss, "frames": 0, "identical": 0, "errors": None,
                       "av": None}
                if os.path.exists(out) and os.path.getsize(out) > 0:
                    got, _ = rb.frame_hashes(out)
                    row["frames"] = len(got)
                    row["identical"] = sum((collections.Counter(got) & reference_count).values())
                    row["errors"] = rb.error_lines(out)
                    row["av"] = rb.durations(out)
                elif tool == "kestrova":
                    row["note"] = (err.strip().splitlines() or [""])[0][:120]
                row["input unchanged"] = rb.sha256(copy) == before
                rows.append(row)
                print(json.dumps(row), flush=True)
            status, _, _, err = rb.timed([kit, "-o", copy, copy])
            print(json.dumps({"file": title, "output = input refused": status == 2,
                              "input unchanged": rb.sha256(copy) == before}), flush=True)
        print()
        print("| file | tool | pictures / intact / decodable | identical | ffmpeg alone, identical | "
              "`ffmpeg -v error` lines | A/V difference (s) | wall (s) | peak memory (MB) |")
        print("|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            av = "%.3f" % r["av"] if r["av"] is not None else "–"
            errors = str(r["errors"]) if r["errors"] is not None else "no output"
            print("| %s | %s | %d / %d / %d | %d | %d | %s | %s | %.2f | %d |" % (
                r["file"], r["tool"], r["frames"], r["most"], r["decodable"], r["identical"], r["ffmpeg"], errors,
                av, r["wall"], r["rss"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
