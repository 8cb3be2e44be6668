#!/usr/bin/env python3
"""The layer checker on small trees: an include that goes up, sideways or unqualified
fails; one that goes down passes."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

CASES = [
    # (file, its include, passes)
    ("engine/Planted.cpp", "window/MyController.h", False),
    ("engine/Planted.cpp", "parsers/VideoParser.h", True),
    ("engine/Planted.cpp", "engine/Analyzer.h", True),
    ("parsers/Planted.cpp", "codecs/JPEGParser.h", False),
    ("codecs/Planted.cpp", "table/BuiltInParsers.h", False),
    ("views/Planted.cpp", "window/MyController.h", False),
    ("window/Planted.cpp", "views/TabButton.h", True),
    ("request/Planted.cpp", "repair/Kit.h", False),
    ("platform/foundation/Planted.cpp", "platform/movie/Movie.h", False),
    ("platform/movie/Planted.cpp", "platform/foundation/Log.h", True),
    ("movieprobe/Planted.cpp", "engine/Analyzer.h", False),
    ("tools/Planted.cpp", "platform/bitstream/H264Syntax.h", True),
    ("app/Planted.cpp", "Analyzer.h", False),
    ("window/Planted.cpp", "ui_Diagnostic.h", True),
    ("tests/engine/Planted.cpp", "window/MyController.h", True),
]


class LayerChecker(unittest.TestCase):
    def tree(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "docs"))
        shutil.copy(os.path.join(ROOT, "docs", "architecture.md"), os.path.join(root, "docs"))
        return root

    def test_cases(self):
        for path, target, passes in CASES:
            with self.subTest(path=path, include=target):
                root = self.tree()
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write('// planted\n#include "%s"\n' % target)
                found = check_includes.problems(root)
                self.assertEqual(found == [], passes, found)
                if not passes:
                    self.assertIn("%s:2" % path, found[0])

    def test_the_repository_keeps_its_layers(self):
        self.assertEqual(check_includes.problems(ROOT), [])


if __name__ == "__main__":
    unittest.main()
