#!/usr/bin/env python3
"""Checks every quoted #include of the product's folders against the layer table of
docs/architecture.md: a file may include its own folder and the layers below its own."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = (".h", ".hpp", ".cpp", ".cc")


def read_table(root):
    text = open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8").read()
    layers = re.search(r"```layers\n(.*?)```", text, re.S)
    programs = re.search(r"```programs\n(.*?)```", text, re.S)
    if not layers or not programs:
        raise SystemExit("docs/architecture.md: no layers or programs block")
    rank = {}
    for level, line in enumerate(l for l in layers.group(1).splitlines() if l.strip()):
        for folder in line.split():
            rank[folder] = level
    allowed = {}
    for line in programs.group(1).splitlines():
        if ":" in line:
            users, used = line.split(":", 1)
            for folder in users.split():
                allowed[folder] = set(used.split())
    return rank, allowed


def folder_of(path, folders):
    """The longest folder of the table that holds `path` (a path from the root)."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def problems(root):
    rank, allowed = read_table(root)
    folders = set(rank) | set(allowed)
    found = []
    for top in sorted(folders):
        base = os.path.join(root, top)
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if not name.endswith(SOURCE):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                own = folder_of(path, folders)
                if own != top:
                    continue  # a deeper folder of the table walks it
                text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
                for target in INCLUDE.findall(text):
                    line = text[: text.find('"%s"' % target)].count("\n") + 1
                    where = "%s:%d" % (path, line)
                    if "/" not in target:
                        # Qt's generated headers live in the build folder.
                        if not (target.startswith(("ui_", "moc_")) or target.endswith(".moc")):
                            found.append('%s: "%s" does not name its folder' % (where, target))
                        continue
                    theirs = folder_of(target, folders)
                    if theirs is None:
                        found.append('%s: "%s" is in no layer' % (where, target))
                    elif theirs == own:
                        continue
                    elif own in allowed:
                        if theirs not in allowed[own]:
                            found.append('%s: "%s" is not for %s' % (where, target, own))
                    elif theirs in allowed or rank[theirs] >= rank[own]:
                        found.append('%s: "%s" includes %s, not below %s' % (where, target, theirs, own))
    return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    found = problems(root)
    for line in found:
        print(line)
    print("%d include(s) against the layers" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
