"""The generated tables, walked the way the parser walks them: every field a
class declares is found by the field lookup, and by its fast slot where it
has one; numbers it does not declare are found by neither."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler import tables as T  # noqa: E402
from tessera_compiler.describe import varint  # noqa: E402
from tessera_compiler.layout import Layout  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")
FILES = ["net/tessera/proto/descriptor.proto", "third_party/tessera/cpp_features.proto",
         "data/all_types.proto", "data/options.proto", "data/open.proto"]


def fast_lookup(tbl, tag_bytes):
    """The fast entry the loop picks for these bytes, when its tag matches."""
    loaded = tag_bytes[0] | ((tag_bytes[1] if len(tag_bytes) > 1 else 0) << 8)
    mask = ((1 << tbl.log2) - 1) << 3
    entry = tbl.fast[(loaded & mask) >> 3]
    if entry is None or entry.field is None:
        return None
    diff = loaded ^ entry.coded_tag
    width = 0xFF if entry.coded_tag < 128 else 0xFFFF
    return entry if diff & width == 0 else None


def mini_lookup(tbl, number):
    """The field-entry index for a field number, or None when absent."""
    skip = tbl.skipmap32
    if 1 <= number <= 32:
        bit = number - 1
        if skip >> bit & 1:
            return None
        return bit - bin(skip & ((1 << bit) - 1)).count("1")
    words = T.lookup_words(tbl)
    pos = 0
    while True:
        first = words[pos] | words[pos + 1] << 16
        if first > number:
            return None
        count = words[pos + 2]
        w = (number - first) >> 4
        if w < count:
            skipmap, index = words[pos + 3 + 2 * w], words[pos + 4 + 2 * w]
            bit = (number - first) & 15
            if skipmap >> bit & 1:
                return None
            return index + bit - bin(skipmap & ((1 << bit) - 1)).count("1")
        pos += 3 + 2 * count


class TableLookupTest(unittest.TestCase):
    def test_every_declared_field_is_reachable(self):
        loader = Loader([HERE, PROTOS])
        checked = fast_hits = 0
        for name in FILES:
            for msg in loader.load(name).messages_post_order():
                tbl = T.build(msg, Layout(msg), generated=True)
                numbers = {e.field.number for e in tbl.entries}
                for index, entry in enumerate(tbl.entries):
                    fld = entry.field
                    with self.subTest(message=msg.full_name, field=fld.name):
                        self.assertEqual(mini_lookup(tbl, fld.number), index)
                        tag = varint(T.field_tag(fld))
                        hit = fast_lookup(tbl, tag + b"\x00")
                        slotted = any(s is not None and s.field is fld for s in tbl.fast)
                        self.assertEqual(hit is not None and hit.field is fld, slotted)
                        fast_hits += slotted
                        checked += 1
                for number in list(range(0, 70)) + [998, 1000, 5000, 536870911]:
                    if number not in numbers:
                        with self.subTest(message=msg.full_name, absent=number):
                            self.assertIsNone(mini_lookup(tbl, number))
                            if number:
                                hit = fast_lookup(tbl, varint(number << 3) + b"\x00")
                                self.assertIsNone(hit)
        self.assertGreater(checked, 250)
        self.assertGreater(fast_hits, 200)

    def test_wrong_wire_type_misses_the_fast_slot(self):
        loader = Loader([HERE, PROTOS])
        msg = next(m for m in loader.load(FILES[0]).all_messages()
                   if m.name == "FieldDescriptorProto")
        tbl = T.build(msg, Layout(msg), generated=True)
        # number (3) is a varint; the same number as length-delimited is not it.
        self.assertIsNotNone(fast_lookup(tbl, bytes([3 << 3 | 0, 0])))
        self.assertIsNone(fast_lookup(tbl, bytes([3 << 3 | 2, 0])))


if __name__ == "__main__":
    unittest.main()
