"""Damaged schema text gives a positioned error, never another failure."""

import os
import random
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler.cpp import generate  # noqa: E402
from tessera_compiler.describe import describe_file  # noqa: E402
from tessera_compiler.errors import CompileError  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")
PIECES = ["{", "}", ";", "=", "[", "]", "(", ")", "<", ">", ",", ".", "-", "\"", "'",
          "message", "enum", "optional", "repeated", "required", "oneof", "map", "group",
          "extend", "extensions", "reserved", "option", "max", "to", "1", "0x", "19000",
          "-1", "1.5e", "inf", "\\", "/*", "//", "\n", "\t", " ", "\x01", "é"]


class DamagedInputTest(unittest.TestCase):
    def test_mutations_fail_cleanly(self):
        rng = random.Random(1234)
        bases = []
        for name in ("all_types.proto", "options.proto"):
            with open(os.path.join(HERE, "data", name)) as fh:
                bases.append(fh.read())
        outcomes = {"ok": 0, "error": 0}
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.proto")
            for round_ in range(300):
                base = bases[round_ % 2]
                text = list(base)
                for _ in range(rng.randint(1, 4)):
                    pos = rng.randrange(len(text))
                    if rng.random() < 0.5:
                        del text[pos:pos + rng.randint(1, 12)]
                    else:
                        text.insert(pos, rng.choice(PIECES))
                with open(path, "w") as fh:
                    fh.write("".join(text))
                try:
                    loader = Loader([tmp, HERE, PROTOS])
                    f = loader.load("m.proto")
                    describe_file(f)
                    generate(f, loader)
                    outcomes["ok"] += 1
                except CompileError as e:
                    self.assertEqual(e.filename, "m.proto")
                    self.assertGreaterEqual(e.line, 1)
                    self.assertGreaterEqual(e.col, 1)
                    outcomes["error"] += 1
        self.assertGreater(outcomes["error"], 100)


if __name__ == "__main__":
    unittest.main()
