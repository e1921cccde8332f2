"""The C header of the event codes, written from small catalogues."""

import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler.errors import CompileError  # noqa: E402
from tessera_compiler.event_codes_header import generate  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")

OPTIONS = """
package cat;
import "net/tessera/proto/descriptor.proto";
extend tessera.EnumValueOptions {
  optional string description = 320991228;
  optional bool histogram = 356980671;
  optional bool metric = 356983357;
  optional bool summarized = 435656701;
}
"""

SOURCES = """
package src;
message Holder { enum Source { NONE = -1; MAIN = 12; } }
"""


def header(values):
    """The header for an enum cat.Code with the given value lines."""
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "codes.proto"), "w") as fh:
            fh.write(OPTIONS + "enum Code {\n" + values + "\n}\n")
        with open(os.path.join(tmp, "sources.proto"), "w") as fh:
            fh.write(SOURCES)
        return generate(Loader([tmp, PROTOS]), ("codes.proto", "cat.Code"),
                        ("sources.proto", "src.Holder.Source"))


def comment_bodies(text):
    return re.findall(r"/\*(.*?)\*/", text, flags=re.S)


class EventCodesHeaderTest(unittest.TestCase):
    def test_names_numbers_kinds_and_order(self):
        text = header("""
          NONE = 0;
          LATE = 30;
          FPS = 10 [(histogram) = true, (description) = "Frames."];
          LOAD = 11 [(summarized) = true];
          RATE = 12 [(metric) = true];
          OFF = 13 [(histogram) = false];
        """)
        self.assertIn("  DRAVOLK_EVENT_NONE = 0,\n  DRAVOLK_EVENT_LATE = 30,\n", text)
        self.assertIn("  /* [histogram] Frames. */\n  DRAVOLK_EVENT_FPS = 10,\n", text)
        self.assertIn("  /* [summarized] */\n  DRAVOLK_EVENT_LOAD = 11,\n", text)
        listed = re.findall(r"  X\((\w+), (-?\d+), (\w+)\)", text)
        self.assertEqual(listed, [
            ("NONE", "0", "DRAVOLK_KIND_PLAIN"), ("LATE", "30", "DRAVOLK_KIND_PLAIN"),
            ("FPS", "10", "DRAVOLK_KIND_HISTOGRAM"), ("LOAD", "11", "DRAVOLK_KIND_SUMMARIZED"),
            ("RATE", "12", "DRAVOLK_KIND_METRIC"), ("OFF", "13", "DRAVOLK_KIND_PLAIN")])
        self.assertIn("  DRAVOLK_LOG_SOURCE_NONE = -1,\n  DRAVOLK_LOG_SOURCE_MAIN = 12,\n", text)
        self.assertIn("  X(NONE, -1) \\\n  X(MAIN, 12)\n", text)

    def test_descriptions_cannot_end_or_open_a_comment(self):
        text = header('A = 1 [(description) = "ends */ here, opens /* there, '
                      + "long " * 40 + 'words"];')
        for body in comment_bodies(text):
            self.assertNotIn("/*", body)
        self.assertIn("ends *\\/ here, opens /\\* there", text)
        self.assertTrue(all(len(line) <= 100 for line in text.splitlines()))

    def test_refuses_what_a_c_host_could_not_use(self):
        cases = {
            "two kinds": ('A = 1 [(histogram) = true, (metric) = true];',
                          "A carries more than one of histogram, metric"),
            # DRAVOLK_EVENT_ + CODE_LIST is the list macro's name.
            "a name clash": ("CODE_LIST = 1;", "DRAVOLK_EVENT_CODE_LIST would be declared twice"),
        }
        for what, (values, message) in cases.items():
            with self.subTest(what):
                with self.assertRaises(CompileError) as caught:
                    header(values)
                self.assertIn(message, str(caught.exception))
        with self.assertRaises(CompileError) as caught:
            with tempfile.TemporaryDirectory() as tmp:
                with open(os.path.join(tmp, "sources.proto"), "w") as fh:
                    fh.write(SOURCES)
                generate(Loader([tmp]), ("sources.proto", "src.Missing"),
                         ("sources.proto", "src.Holder.Source"))
        self.assertIn("No enum src.Missing", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
