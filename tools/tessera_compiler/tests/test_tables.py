"""Member layout, has-bits, parse tables and enum validation data."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler import tables as T  # noqa: E402
from tessera_compiler.layout import Layout  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")


def compile_text(text):
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "x.proto"), "w") as fh:
            fh.write(text)
        return Loader([tmp, PROTOS]).load("x.proto")


def table_of(text, name=None):
    f = compile_text(text)
    msg = f.messages[0] if name is None else next(
        m for m in f.all_messages() if m.name == name)
    return T.build(msg, Layout(msg))


def slots(tbl):
    return {i: (e.field.number if e.field else None, e.func, e.has_bit, e.aux)
            for i, e in enumerate(tbl.fast) if e is not None}


class DescriptorLayoutTest(unittest.TestCase):
    # Member order and has-bit numbers of the descriptor classes.
    EXPECTED = {
        "FileDescriptorProto": "dependency message_type enum_type service extension "
        "public_dependency weak_dependency name:0 package:1 syntax:2 edition_deprecated:3 "
        "options:4 source_code_info:5 edition:6",
        "DescriptorProto": "field nested_type enum_type extension_range extension oneof_decl "
        "reserved_range reserved_name name:0 options:1",
        "ExtensionRangeOptions": "declaration uninterpreted_option metadata:0 features:1 "
        "verification:2",
        "FieldDescriptorProto": "name:0 extendee:1 type_name:2 default_value:3 json_name:4 "
        "options:5 number:6 oneof_index:7 tessera3_optional:8 label:9 type:10",
        "FileOptions": "uninterpreted_option java_package:0 java_outer_classname:1 "
        "go_package:2 javascript_package:3 java_alt_api_package:4 "
        "java_multiple_files_mutable_package:5 objc_class_prefix:6 csharp_namespace:7 "
        "swift_prefix:8 php_class_prefix:9 php_namespace:10 php_metadata_namespace:11 "
        "ruby_package:12 go_api_flag:13 features:14 java_enable_dual_generate_mutable_api:15 "
        "java_multiple_files:16 java_string_check_utf8:17 java_mutable_api:18 "
        "cc_generic_services:19 java_generic_services:20 py_generic_services:21 "
        "php_generic_services:22 deprecated:23 use_java_quorrel_library:24 "
        "cc_enable_method_handles:25 cc_api_version:26 java_api_version:27 optimize_for:28 "
        "tasmet_api_version:29 cc_utf8_verification:30 java_use_javatessera2:31 "
        "java_java5_enums:32 cc_enable_arenas:33 jsgen_use_correct_tessera2_semantics:34",
        "FieldOptions": "upgraded_option targets edition_defaults uninterpreted_option "
        "features:0 ctype:1 jstype:2 packed:3 lazy:4 unverified_lazy:5 deprecated:6 weak:7 "
        "deprecated_raw_message:8 cc_open_enum:9 debug_redact:10 retention:11 enforce_utf8:12",
        "MethodOptions": "uninterpreted_option security_label:0 legacy_stream_type:1 "
        "legacy_result_type:2 features:3 protocol:4 security_level:5 response_format:6 "
        "duplicate_suppression:7 fail_fast:8 end_user_creds_requested:9 client_streaming:10 "
        "request_format:11 server_streaming:12 go_legacy_channel_api:13 deprecated:14 "
        "idempotency_level:15 legacy_token_unit:16 deadline:17 client_logging:18 "
        "server_logging:19 server_required_security_level:20 log_level:21 "
        "legacy_client_initial_tokens:22 legacy_server_initial_tokens:23",
        "StreamOptions": "uninterpreted_option security_label:0 token_unit:1 security_level:2 "
        "fail_fast:3 end_user_creds_requested:4 deprecated:5 log_level:6 "
        "client_initial_tokens:7 server_initial_tokens:8 client_logging:9 server_logging:10 "
        "deadline:11",
        "UninterpretedOption": "name identifier_value:0 string_value:1 aggregate_value:2 "
        "positive_int_value:3 negative_int_value:4 double_value:5",
        "SourceCodeInfo_Location": "path span leading_detached_comments leading_comments:0 "
        "trailing_comments:1",
        "FileDescriptorSet": "file",
    }

    @classmethod
    def setUpClass(cls):
        f = Loader([PROTOS]).load("net/tessera/proto/descriptor.proto")
        cls.messages = {m.full_name[len("tessera."):].replace(".", "_"): m
                        for m in f.all_messages()}

    def test_member_order_and_has_bits(self):
        for name, want in self.EXPECTED.items():
            with self.subTest(cls=name):
                lay = Layout(self.messages[name])
                got = " ".join(f.name if lay.has_bit_of(f) is None else
                               "%s:%d" % (f.name, lay.has_bit_of(f)) for f in lay.fields)
                self.assertEqual(got, want)

    def test_fast_table_sizes(self):
        sizes = {"FileDescriptorSet": 1, "SourceCodeInfo": 1, "GeneratedCodeInfo": 1,
                 "FileOptions": 32, "FieldOptions": 32, "MethodOptions": 32}
        for name, size in sizes.items():
            with self.subTest(cls=name):
                m = self.messages[name]
                self.assertEqual(len(T.build(m, Layout(m)).fast), size)

    def test_options_tables(self):
        m = self.messages["MethodOptions"]
        tbl = T.build(m, Layout(m))
        self.assertEqual(tbl.max_field_number, 999)
        cards = {e.field.name: e.type_card for e in tbl.entries}
        self.assertEqual(cards["client_logging"], 0x1291)   # zigzag 32
        self.assertEqual(cards["deadline"], 0x18D3)
        self.assertEqual(cards["uninterpreted_option"], 0x0426)
        aux = {e.field.name: tbl.aux[e.aux_idx] for e in tbl.entries if e.aux_idx}
        self.assertEqual(aux["log_level"], (T.AUX_ENUM_RANGE, (0, 5)))
        u = self.messages["UninterpretedOption"]
        ut = T.build(u, Layout(u))
        name_entry = ut.entries[0]
        self.assertEqual(name_entry.type_card, 0x0226)
        self.assertEqual(ut.aux[name_entry.aux_idx],
                         (T.AUX_DEFAULT_INSTANCE, self.messages["UninterpretedOption_NamePart"]))

    def test_edition_validation_data(self):
        edition = next(e for e in Loader([PROTOS]).load(
            "net/tessera/proto/descriptor.proto").enums if e.name == "Edition")
        words = T.enum_validation_data(edition)
        self.assertEqual(words[:2], [3 << 16, 6 << 16])
        self.assertEqual(words[2:], [99997, 999, 99999, 998, 1000, 99998])
        for v in range(-3, 100002):
            self.assertEqual(T.validate_enum(words, v),
                             v in (0, 1, 2, 998, 999, 1000, 99997, 99998, 99999), v)


class TableRulesTest(unittest.TestCase):
    def test_three_small_fields(self):
        tbl = table_of("message M { optional int32 a = 1; optional int32 b = 2; "
                       "optional int32 c = 3; }")
        self.assertEqual(len(tbl.fast), 4)
        self.assertEqual(slots(tbl), {1: (1, 7, 0, 0), 2: (2, 7, 1, 0), 3: (3, 7, 2, 0)})
        self.assertEqual(tbl.skipmap32, 0xFFFFFFF8)
        self.assertEqual([e.type_card for e in tbl.entries], [0x1091] * 3)

    def test_collision_keeps_lower_number_and_smallest_size(self):
        tbl = table_of("message M { optional int32 a = 1; optional int32 b = 9; }")
        self.assertEqual(len(tbl.fast), 1)
        self.assertEqual(slots(tbl), {0: (1, 7, 0, 0)})

    def test_tag_widths(self):
        tbl = table_of("message M { optional int32 a = 16; optional int32 b = 2048; }")
        self.assertEqual([(e.field.number, e.func) for e in tbl.fast if e], [(16, 8)])
        self.assertEqual(tbl.fast[0].coded_tag, 0x0180)

    def test_packed_repeated(self):
        tbl = table_of("message M { repeated int32 p = 5 [packed = true]; }")
        e = next(e for e in tbl.fast if e)
        self.assertEqual((e.coded_tag, e.func, e.has_bit), (0x2A, 11, 63))
        self.assertEqual(tbl.entries[0].type_card, 0x10A2)

    def test_closed_enums(self):
        tbl = table_of("enum E { A = 1; B = 2; C = 3; }\n"
                       "enum G { X = 0; Y = 1000; }\n"
                       "message M { optional E e = 1; optional G g = 2; }", "M")
        self.assertEqual(tbl.aux[tbl.entries[0].aux_idx], (T.AUX_ENUM_RANGE, (1, 3)))
        by_number = {e.field.number: e for e in tbl.fast if e}
        # g (zero default) is laid out first and owns has-bit 0.
        self.assertEqual((by_number[1].func, by_number[1].has_bit, by_number[1].aux),
                         (61, 1, 3))
        self.assertEqual(tbl.entries[0].type_card, 0x1E91)
        self.assertEqual(tbl.aux[tbl.entries[1].aux_idx][0], T.AUX_ENUM_VALIDATOR)
        self.assertEqual(tbl.entries[1].type_card, 0x1C91)
        self.assertEqual(by_number[2].func, 43)   # validated enum, one-byte tag

    def test_lookup_blocks(self):
        tbl = table_of("message M { optional int32 a = 33; optional int32 b = 40; "
                       "optional int32 c = 200; }")
        self.assertEqual(tbl.skipmap32, 0xFFFFFFFF)
        self.assertEqual(tbl.blocks, [(33, [(0xFF7E, 0)]), (200, [(0xFFFE, 2)])])
        self.assertEqual(T.lookup_words(tbl),
                         [33, 0, 1, 0xFF7E, 0, 200, 0, 1, 0xFFFE, 2, 0xFFFF, 0xFFFF])

    def test_forty_fields(self):
        body = " ".join("optional int32 f%d = %d;" % (i, i) for i in range(1, 41))
        tbl = table_of("message M { %s }" % body)
        self.assertEqual(len(tbl.fast), 32)
        got = slots(tbl)
        self.assertNotIn(0, got)
        self.assertEqual([got[i][0] for i in range(1, 32)], list(range(1, 32)))
        self.assertEqual(got[16][0], 16)

    def test_field_names(self):
        f = compile_text('syntax = "tessera3";\npackage a;\n'
                         'message B { int32 x = 1; string name = 2; }')
        msg = f.messages[0]
        tbl = T.build(msg, Layout(msg))
        self.assertEqual(tbl.names, bytes([3, 0, 4, 0, 0, 0, 0, 0]) + b"a.Bname")
        self.assertEqual(tbl.entries[1].type_card, 0x0C05)
        two = compile_text("package a;\nmessage B { optional string name = 2; }")
        self.assertEqual(T.build(two.messages[0], Layout(two.messages[0])).names, b"")

    def test_oneof_and_map_fields_stay_out_of_fast_slots(self):
        tbl = table_of("message M { oneof o { int32 a = 1; } map<int32, int32> m = 2; "
                       "optional int32 c = 3; }")
        self.assertEqual([e.field.number for e in tbl.fast if e], [3])
        self.assertEqual([e.type_card for e in tbl.entries], [0x10B1, 0x0027, 0x1091])

    def test_validation_data_with_bitmap(self):
        f = compile_text("enum E { %s }" % " ".join(
            "V%d = %d;" % (i + 10, i) for i in list(range(-1, 13)) + list(range(14, 19))))
        words = T.enum_validation_data(f.enums[0])
        self.assertEqual(words, [0xFFFF | (14 << 16), 32, 0x3E])
        accepted = [v for v in range(-3, 22) if T.validate_enum(words, v)]
        self.assertEqual(accepted, list(range(-1, 13)) + list(range(14, 19)))


if __name__ == "__main__":
    unittest.main()
