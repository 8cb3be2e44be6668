#!/usr/bin/env python3
"""How much of a card's footage the disk map shows as what it is: for each
recording of the card, the map points that lie inside it, those labelled with its
own media and those labelled with another. A recording's own media is what a
diagnosis of the recording file itself names ("Media: X"), not what the map says.

    bench/card-media-coverage.py CARD_JSON SCAN_JSON RECORDING_DIR [--kestrova build/bin/kestrova]

CARD_JSON is make-card.py's manifest, SCAN_JSON `kestrova scan --json`'s output.
Prints one row a recording and the totals; exits with 0."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

# A point counts as inside a recording when the megabyte from it on lies in one
# of the recording's byte ranges, as the scan tests count it.
WINDOW = 1 << 20


def own_media(kestrova, path):
    """The media labels a diagnosis of the healthy recording gives, without "Media: "."""
    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run([kestrova, "diagnose", "--json", "--folder", folder, path],
                             capture_output=True, text=True, check=False).stdout
    try:
        result = json.loads(out)
    except ValueError:
        return set()
    return {f["name"][len("Media: "):] for f in result.get("findings", []) if f["name"].startswith("Media: ")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("card")
    p.add_argument("scan")
    p.add_argument("recordings")
    p.add_argument("--kestrova", default="build/bin/kestrova")
    a = p.parse_args()
    card = json.load(open(a.card))["recordings"]
    scan = json.load(open(a.scan))
    size = scan["sliceSize"]
    points = [(e["slice"] * size + e["location"] / 100 * size, e["label"]) for e in scan["diskMap"]]
    inside_all = own_all = other_all = 0
    print("| recording | its media | points inside | with its media | with another |")
    print("|---|---|---:|---:|---:|")
    for r in card:
        media = own_media(a.kestrova, os.path.join(a.recordings, r["source"]))
        labels = [label for at, label in points
                  if any(start <= at and at + WINDOW <= start + length for start, length in r["ranges"])]
        own = sum(label in media for label in labels)
        other = sum(label not in media and label != "no media" for label in labels)
        others = sorted({label for label in labels if label not in media and label != "no media"})
        print("| %s | %s | %d | %d | %d%s |" % (r["source"], ", ".join(sorted(media)) or "-",
                                                len(labels), own, other,
                                                " (" + ", ".join(others) + ")" if others else ""))
        inside_all += len(labels)
        own_all += own
        other_all += other
    share = 100.0 * own_all / inside_all if inside_all else 0.0
    print("points inside a recording: %d; with its media: %d (%.1f %%); with another media: %d"
          % (inside_all, own_all, share, other_all))
    return 0


if __name__ == "__main__":
    sys.exit(main())
