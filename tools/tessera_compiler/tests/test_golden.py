"""Generated C++ of a small schema, compared with its golden copy.

Set TESSERA_UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate
change of the generator."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler.cpp import generate  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")
GOLDEN = os.path.join(HERE, "data", "golden")


class GoldenTest(unittest.TestCase):
    def test_small_schema(self):
        loader = Loader([HERE, PROTOS])
        out = generate(loader.load("data/small.proto"), loader)
        for rel, text in sorted(out.items()):
            path = os.path.join(GOLDEN, os.path.basename(rel))
            if os.environ.get("TESSERA_UPDATE_GOLDEN") == "1":
                with open(path, "w") as fh:
                    fh.write(text)
            with self.subTest(file=rel):
                with open(path) as fh:
                    self.assertEqual(text, fh.read())


if __name__ == "__main__":
    unittest.main()
