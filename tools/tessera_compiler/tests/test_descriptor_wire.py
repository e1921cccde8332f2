"""Wire behaviour that the descriptor schema's transcription decides: closed
enum ranges, packed and expanded repeated fields, zigzag and sign-extended
numbers, and the written field order. Checked with the schema-driven model
message, which parses and writes the way the generated classes do."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler.describe import tag, varint  # noqa: E402
from tessera_compiler.dynamic import DynMessage  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")
TYPES = {m.full_name[len("tessera."):]: m for m in
         Loader([PROTOS]).load("net/tessera/proto/descriptor.proto").all_messages()}


def parse(type_name, data):
    m = DynMessage(TYPES[type_name])
    m.parse(data)
    return m


class DescriptorWireTest(unittest.TestCase):
    def test_out_of_range_enums_become_unknown_fields_written_last(self):
        data = (b"\x0a\x01f" + tag(5, 0) + varint(19) + tag(17, 0) + b"\x01")
        m = parse("FieldDescriptorProto", data)
        self.assertIsNone(m.get("type"))
        self.assertEqual(m.serialize(), b"\x0a\x01f" + b"\x88\x01\x01" + b"\x28\x13")
        cases = [("FieldDescriptorProto", 4, 0, False), ("FileDescriptorProto", 14, 3, False),
                 ("FileDescriptorProto", 14, 1000, True), ("FileDescriptorProto", 14, 99999, True),
                 ("FileDescriptorProto", 14, 2, True), ("FileOptions", 9, 0, False),
                 ("FieldOptions", 6, 2, True), ("FieldOptions", 6, 3, False),
                 ("MethodOptions", 27, 4, True), ("MethodOptions", 27, 5, False),
                 ("ExtensionRangeOptions", 3, 2, False), ("FeatureSet", 1, 3, True),
                 ("FeatureSet", 2, 3, False), ("GeneratedCodeInfo.Annotation", 5, 2, True)]
        for type_name, number, value, accepted in cases:
            with self.subTest(type=type_name, number=number, value=value):
                m = parse(type_name, tag(number, 0) + varint(value))
                self.assertEqual(m.values.get(number) is not None, accepted)
                self.assertEqual(len(m.unknown), 0 if accepted else 1)

    def test_negative_numbers_take_ten_bytes_and_zigzag_one(self):
        m = parse("FieldDescriptorProto", tag(3, 0) + varint(-1))
        self.assertEqual(m.get("number"), -1)
        self.assertEqual(len(m.serialize()), 11)
        method = parse("MethodOptions", tag(11, 0) + b"\x01")
        self.assertEqual(method.get("client_logging"), -1)
        stream = parse("StreamOptions", tag(6, 0) + varint(-1))
        self.assertEqual(stream.get("client_logging"), -1)
        self.assertEqual(stream.serialize(), b"\x30" + b"\xff" * 9 + b"\x01")

    def test_packed_and_expanded_repeated_fields(self):
        loc = parse("SourceCodeInfo.Location", b"\x08\x01\x08\x02")   # unpacked input
        self.assertEqual(loc.get("path"), [1, 2])
        self.assertEqual(loc.serialize(), b"\x0a\x02\x01\x02")
        self.assertEqual(parse("SourceCodeInfo.Location", b"\x0a\x00").serialize(), b"")
        targets = parse("FieldOptions", b"\x9a\x01\x03\x01\x04\x09")   # packed input
        self.assertEqual(targets.get("targets"), [1, 4, 9])
        self.assertEqual(targets.serialize(), b"\x98\x01\x01\x98\x01\x04\x98\x01\x09")
        deps = parse("FileDescriptorProto", b"\x52\x02\x00\x01")
        self.assertEqual(deps.serialize(), b"\x50\x00\x50\x01")

    def test_fields_are_written_in_number_order(self):
        fdp = parse("FileDescriptorProto",
                    tag(14, 0) + varint(1000) + tag(13, 2) + b"\x012" + tag(10, 0) + b"\x00" +
                    tag(9, 2) + b"\x00" + tag(1, 2) + b"\x01a")
        self.assertEqual([n for n in sorted(fdp.values)], [1, 9, 10, 13, 14])
        self.assertEqual(fdp.serialize(), tag(1, 2) + b"\x01a" + tag(9, 2) + b"\x00" +
                         tag(10, 0) + b"\x00" + tag(13, 2) + b"\x012" + tag(14, 0) +
                         varint(1000))
        svc = parse("ServiceDescriptorProto", tag(4, 2) + b"\x00" + tag(3, 2) + b"\x00" +
                    tag(1, 2) + b"\x01s")
        self.assertEqual(svc.serialize(), b"\x0a\x01s\x1a\x00\x22\x00")

    def test_declared_defaults(self):
        defaults = {
            ("FileOptions", "cc_api_version"): b"2", ("FileOptions", "optimize_for"): b"SPEED",
            ("FileOptions", "cc_enable_arenas"): b"true",
            ("MethodOptions", "deadline"): b"-1", ("MethodOptions", "client_logging"): b"256",
            ("MethodOptions", "server_required_security_level"):
                b"STRONG_PRIVACY_AND_INTEGRITY",
            ("MethodOptions", "legacy_token_unit"): b"BYTE",
            ("StreamOptions", "token_unit"): b"MESSAGE",
            ("ExtensionRangeOptions", "verification"): b"UNVERIFIED",
            ("FieldOptions", "enforce_utf8"): b"true",
            ("ServiceOptions", "failure_detection_delay"): b"-1",
        }
        for (type_name, field_name), text in defaults.items():
            with self.subTest(type=type_name, field=field_name):
                fld = TYPES[type_name].field_by_name(field_name)
                self.assertEqual(fld.default_text, text)
        label = TYPES["FieldDescriptorProto"].field_by_name("label")
        self.assertIsNone(getattr(label, "default_text", None))
        self.assertEqual(label.enum_type.values[1].name, "LABEL_REPEATED")


if __name__ == "__main__":
    unittest.main()
