"""The schema text of every compiled-in file, compiled again, gives its bytes.

Runs the dump program (schema_text_dump_for_testing) to render each
compiled-in schema file as schema-language text, compiles all of them with
the project's schema compiler, and compares each serialized description
with the bytes the file registered.

    python3 schema_text_round_trip_test.py DUMP_PROGRAM
"""

import os
import subprocess
import sys
import tempfile
import unittest

DUMP_PROGRAM = None


def _files_under(folder, suffix):
    names = []
    for base, _, files in os.walk(folder):
        for f in files:
            if f.endswith(suffix):
                names.append(os.path.relpath(os.path.join(base, f), folder).replace(os.sep, "/"))
    return sorted(names)


class SchemaTextRoundTripTest(unittest.TestCase):
    def test_every_file_compiles_back_to_its_bytes(self):
        with tempfile.TemporaryDirectory() as root:
            subprocess.run([DUMP_PROGRAM, root], check=True)
            text = os.path.join(root, "text")
            out = os.path.join(root, "out")
            names = _files_under(text, ".proto")
            self.assertGreaterEqual(len(names), 10)
            compiled = subprocess.run(
                [sys.executable, "-m", "tessera_compiler", "-I", text, "--descriptor_out", out]
                + names, capture_output=True, text=True)
            self.assertEqual(compiled.returncode, 0, compiled.stderr)
            for name in names:
                with self.subTest(file=name):
                    with open(os.path.join(root, "expected", name + ".bin"), "rb") as fh:
                        expected = fh.read()
                    with open(os.path.join(out, name[:-len(".proto")] + ".pb.bin"), "rb") as fh:
                        actual = fh.read()
                    if actual != expected:
                        at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
                                  min(len(actual), len(expected)))
                        with open(os.path.join(text, name), encoding="utf-8") as fh:
                            rendered = fh.read()
                        self.fail("%s: %d bytes instead of %d, first difference at %d; got %r, "
                                  "want %r\n%s" % (name, len(actual), len(expected), at,
                                                   actual[max(0, at - 16):at + 16],
                                                   expected[max(0, at - 16):at + 16], rendered))


if __name__ == "__main__":
    DUMP_PROGRAM = sys.argv.pop(1)
    unittest.main()
