#!/usr/bin/env python3
"""Diagnoses every file of the damaged-media corpus, alone and with its good file
when it has one, and keeps each `diagnose --json` with the folder paths taken out
and every picture replaced by the SHA-1 of its bytes; or compares two such runs.

    bench/corpus-diagnoses.py run OUTDIR [--kestrova build/bin/kestrova]
                                         [--fixtures build/fixtures] [-j 4]
    bench/corpus-diagnoses.py compare BEFORE AFTER

`run` writes one file per diagnosis into OUTDIR ("<file>.json" and
"<file>+good.json"); `compare` prints the diagnoses that differ (and those only
one run has) and exits with 1 when any differ.

Every key of the JSON is compared; none is ignored. A file map entry carries
"parsedLocation" (percent of the file) when its picture was found outside the
window scanned at its "location": a run of a build that writes it differs from a
run of one that does not wherever a picture came from outside its window, and
such a difference is one to read, not to hide.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def normalised(value, folder, fixtures):
    """The diagnosis without where it was written: paths in the repair folder become
    "<folder>", the corpus folder "<fixtures>", a picture the SHA-1 of its bytes."""
    if isinstance(value, dict):
        out = {}
        for key, v in value.items():
            if key == "image" and isinstance(v, str) and v:
                try:
                    v = "sha1:" + hashlib.sha1(open(v, "rb").read()).hexdigest()
                except OSError:
                    v = "missing"
            out[key] = normalised(v, folder, fixtures)
        return out
    if isinstance(value, list):
        return [normalised(v, folder, fixtures) for v in value]
    if isinstance(value, str):
        return value.replace(folder, "<folder>").replace(fixtures, "<fixtures>")
    return value


def diagnose(kestrova, files, good, jobs, fixtures, work):
    """One batch; the results in the order of `files`."""
    folder = tempfile.mkdtemp(dir=work)
    args = [kestrova, "diagnose", "--json", "--folder", folder, "-j", str(jobs)]
    if good:
        args += ["--good", os.path.join(fixtures, good)]
    run = subprocess.run(args + [os.path.join(fixtures, f) for f in files], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=False)
    results = json.loads(run.stdout)
    if isinstance(results, dict):
        results = [results]
    return [normalised(r, folder, fixtures) for r in results]


def run(options):
    fixtures = os.path.abspath(options.fixtures)
    manifest = json.load(open(os.path.join(fixtures, "fixtures.json")))["fixtures"]
    os.makedirs(options.out, exist_ok=True)
    home = tempfile.mkdtemp()
    # The diagnoses' settings stay out of the user's own.
    os.environ.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    batches = [(None, [f["file"] for f in manifest])]
    goods = {}
    for f in manifest:
        if f.get("good"):
            goods.setdefault(f["good"], []).append(f["file"])
    batches += sorted(goods.items())
    count = 0
    with tempfile.TemporaryDirectory() as work:
        for good, files in batches:
            for name, result in zip(files, diagnose(options.kestrova, files, good, options.jobs, fixtures, work)):
                with open(os.path.join(options.out, name + ("+good" if good else "") + ".json"), "w") as out:
                    json.dump(result, out, indent=1, sort_keys=True)
                count += 1
    print(f"{count} diagnoses written to {options.out}")


def compare(options):
    before = {n for n in os.listdir(options.before) if n.endswith(".json")}
    after = {n for n in os.listdir(options.after) if n.endswith(".json")}
    differ = identical = 0
    for name in sorted(before | after):
        if name not in before or name not in after:
            print(f"only in {'the second' if name in after else 'the first'} run: {name[:-5]}")
            differ += 1
            continue
        a = json.load(open(os.path.join(options.before, name)))
        b = json.load(open(os.path.join(options.after, name)))
        if a != b:
            print(f"differs: {name[:-5]}")
            differ += 1
        else:
            identical += 1
    print(f"{identical} of {len(before | after)} diagnoses identical")
    return 1 if differ else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("out")
    r.add_argument("--kestrova", default=os.path.join(HERE, "build", "bin", "kestrova"))
    r.add_argument("--fixtures", default=os.path.join(HERE, "build", "fixtures"))
    r.add_argument("-j", "--jobs", type=int, default=4)
    c = sub.add_parser("compare")
    c.add_argument("before")
    c.add_argument("after")
    options = parser.parse_args()
    if options.command == "run":
        run(options)
        return 0
    return compare(options)


if __name__ == "__main__":
    sys.exit(main())
