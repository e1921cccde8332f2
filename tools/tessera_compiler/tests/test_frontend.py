"""Front end of the schema compiler: parsing, checks, and the written descriptions."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler.describe import describe_file, varint  # noqa: E402
from tessera_compiler.dynamic import DynMessage  # noqa: E402
from tessera_compiler.errors import CompileError  # noqa: E402
from tessera_compiler import model  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")
DESCRIPTOR = "net/tessera/proto/descriptor.proto"
TEST_FILES = ["data/all_types.proto", "data/options.proto", "data/option_defs.proto",
              "data/open.proto"]


def load(name, extra_roots=()):
    loader = Loader(list(extra_roots) + [HERE, PROTOS])
    return loader, loader.load(name)


def descriptor_types():
    loader, d = load(DESCRIPTOR)
    return {m.full_name: m for m in d.all_messages()}


TYPES = descriptor_types()


def parse_description(data):
    m = DynMessage(TYPES["tessera.FileDescriptorProto"])
    m.parse(data)
    return m


def compile_text(text, name="x.proto", more=None):
    with tempfile.TemporaryDirectory() as tmp:
        for n, t in dict(more or {}, **{name: text}).items():
            path = os.path.join(tmp, n)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as fh:
                fh.write(t)
        loader, f = load(name, [tmp])
        return f, describe_file(f)


class RoundTripTest(unittest.TestCase):
    def test_descriptions_survive_parse_and_serialize(self):
        for name in [DESCRIPTOR, "third_party/tessera/cpp_features.proto"] + TEST_FILES:
            with self.subTest(name=name):
                _, f = load(name)
                data = describe_file(f)
                msg = parse_description(data)
                self.assertEqual(msg.serialize(), data)
                self.assertEqual(msg.unknown, [])

    def test_exact_bytes_of_a_small_file(self):
        _, data = compile_text("package t;\nmessage A { optional int32 x = 1; }\n", "a.proto")
        field = bytes([0x0A, 1, ord("x"), 0x18, 1, 0x20, 1, 0x28, 5])
        message = bytes([0x0A, 1, ord("A"), 0x12, len(field)]) + field
        expected = (b"\x0a\x07a.proto" + b"\x12\x01t" + bytes([0x22, len(message)]) + message)
        self.assertEqual(data, expected)

    def test_length_prefixes_are_minimal(self):
        for n in (127, 128, 16383, 16384):
            with self.subTest(n=n):
                name = "m" * n
                _, data = compile_text("message %s {}\n" % name, "a.proto")
                msg = parse_description(data)
                self.assertEqual(msg.get("message_type")[0].get("name"), name.encode())
                # name prefix, then the nested message's own prefix
                inner = b"\x0a" + varint(n) + name.encode()
                self.assertIn(b"\x22" + varint(len(inner)) + inner, data)

    def test_tessera2_has_no_syntax_and_tessera3_has(self):
        _, d2 = compile_text('syntax = "tessera2";\nmessage A {}\n')
        _, d3 = compile_text('syntax = "tessera3";\nmessage A {}\n')
        self.assertIsNone(parse_description(d2).get("syntax"))
        self.assertEqual(parse_description(d3).get("syntax"), b"tessera3")


def field(msg, name):
    for f in msg.get("field") or []:
        if f.get("name") == name.encode():
            return f
    raise KeyError(name)


def message(parent, name, key="message_type"):
    for m in parent.get(key) or []:
        if m.get("name") == name.encode():
            return m
    raise KeyError(name)


class DescriptionContentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        _, f = load("data/all_types.proto")
        cls.all = parse_description(describe_file(f))
        _, f = load("data/options.proto")
        cls.opt = parse_description(describe_file(f))
        _, f = load("data/open.proto")
        cls.open = parse_description(describe_file(f))

    def test_defaults_as_text(self):
        s = message(self.all, "Scalars")
        cases = {
            "f_double": b"1.5", "f_float": b"0.1", "f_int64": b"-9000000000",
            "f_uint64": b"18446744073709551615", "f_int32": b"-1", "f_fixed32": b"16",
            "f_bool": b"true", "f_string": 'h\u00e9llo "q"'.encode(),
            "f_bytes": b"\\001\\n\\\\x\\377", "f_uint32": b"15", "f_enum": b"GREEN",
            "f_sint32": b"-3", "f_inf": b"-inf", "f_nan": b"nan",
        }
        for name, text in cases.items():
            with self.subTest(field=name):
                self.assertEqual(field(s, name).get("default_value"), text)
        self.assertIsNone(field(s, "f_fixed64").get("default_value"))

    def test_types_labels_and_names(self):
        s = message(self.all, "Scalars")
        rows = [
            ("f_double", 1, 1, 1, None), ("f_sint64", 18, 1, 18, None),
            ("f_required", 21, 2, 5, None), ("f_repeated", 22, 3, 5, None),
            ("f_self", 25, 1, 11, b".t.all.Scalars"),
            ("f_nested", 26, 3, 11, b".t.all.Scalars.Nested"),
            ("grp", 27, 1, 10, b".t.all.Scalars.Grp"),
            ("f_enum", 14, 1, 14, b".t.all.Color"),
            ("f_big", 536870911, 1, 5, None),
        ]
        for name, number, label, typ, type_name in rows:
            with self.subTest(field=name):
                f = field(s, name)
                self.assertEqual(f.get("number"), number)
                self.assertEqual(f.get("label"), label)
                self.assertEqual(f.get("type"), typ)
                self.assertEqual(f.get("type_name"), type_name)
        nested = [m.get("name") for m in s.get("nested_type")]
        self.assertEqual(nested, [b"Grp", b"Nested"])
        packed = field(s, "f_packed").get("options")
        self.assertEqual(packed.get("packed"), True)

    def test_reserved_ranges_and_names(self):
        s = message(self.all, "Scalars")
        ranges = [(r.get("start"), r.get("end")) for r in s.get("reserved_range")]
        self.assertEqual(ranges, [(100, 101), (200, 300), (1000, 2000)])
        self.assertEqual(s.get("reserved_name"), [b"gone", b"removed"])
        w = message(self.all, "WithOneof")
        self.assertEqual([(r.get("start"), r.get("end")) for r in w.get("reserved_range")],
                         [(10000, 536870912)])
        color = message(self.all, "Color", "enum_type")
        eranges = [(r.get("start"), r.get("end")) for r in color.get("reserved_range")]
        self.assertEqual(eranges, [(3, 3), (10, 12)])
        self.assertEqual([v.get("number") for v in color.get("value")], [1, 5, -2])

    def test_extensions_and_ranges(self):
        e = message(self.all, "Extendable")
        ranges = [(r.get("start"), r.get("end")) for r in e.get("extension_range")]
        self.assertEqual(ranges, [(100, 200), (1000, 536870912)])
        nested_ext = e.get("extension")[0]
        self.assertEqual(nested_ext.get("extendee"), b".t.all.Extendable")
        top = {x.get("name"): x for x in self.all.get("extension")}
        self.assertEqual(top[b"top_ext"].get("number"), 100)
        self.assertEqual(top[b"msg_ext"].get("label"), 3)
        self.assertEqual(top[b"msg_ext"].get("type_name"), b".t.all.Scalars.Nested")

    def test_oneofs_and_maps(self):
        w = message(self.all, "WithOneof")
        self.assertEqual([o.get("name") for o in w.get("oneof_decl")], [b"choice"])
        self.assertEqual(field(w, "text").get("oneof_index"), 0)
        self.assertIsNone(field(w, "after").get("oneof_index"))
        counts = field(w, "counts")
        self.assertEqual((counts.get("label"), counts.get("type")), (3, 11))
        self.assertEqual(counts.get("type_name"), b".t.all.WithOneof.CountsEntry")
        entry = message(w, "CountsEntry", "nested_type")
        self.assertEqual(entry.get("options").get("map_entry"), True)
        self.assertEqual([(f.get("name"), f.get("number"), f.get("type"))
                          for f in entry.get("field")],
                         [(b"key", 1, 9), (b"value", 2, 5)])
        by_id = message(w, "ByIdEntry", "nested_type")
        self.assertEqual(field(by_id, "value").get("type_name"), b".t.all.Scalars.Nested")

    def test_services(self):
        svc = self.all.get("service")[0]
        find, watch = svc.get("method")
        self.assertEqual(find.get("input_type"), b".t.all.WithOneof")
        self.assertIsNone(find.get("client_streaming"))
        self.assertEqual((watch.get("client_streaming"), watch.get("server_streaming")),
                         (True, True))
        self.assertEqual(watch.get("options").get("deprecated"), True)
        self.assertEqual(svc.get("options").get("deprecated"), True)

    def test_tessera3_optional_gets_a_synthetic_oneof(self):
        item = message(self.open, "Item")
        names = [o.get("name") for o in item.get("oneof_decl")]
        self.assertEqual(names, [b"kind", b"X_label", b"__label"])
        label = field(item, "label")
        self.assertEqual((label.get("tessera3_optional"), label.get("oneof_index")), (True, 1))
        self.assertEqual(field(item, "id").get("label"), 1)
        self.assertIsNone(field(item, "id").get("tessera3_optional"))

    def test_custom_options_are_encoded_as_extensions(self):
        raw = self.opt
        fopts = raw.get("options")
        self.assertEqual(fopts.get("java_package"), b"t.opt")
        self.assertEqual(fopts.get("optimize_for"), 2)
        self.assertIn(b"\x8a\xb5\x18\x05files", fopts.serialize())  # 50001, string
        ann = message(raw, "Annotated")
        mopts = ann.get("options").serialize()
        # msg_info (50002) as one message: name, count, tags twice, then weight.
        info = (b"\x0a\x09annotated" + b"\x10\x03" + b"\x1a\x01a" + b"\x1a\x01b" +
                b"\x21" + bytes.fromhex("0000000000000440"))
        self.assertIn(b"\x92\xb5\x18" + varint(len(info)) + info, mopts)
        plain = field(ann, "plain").get("options").serialize()
        # deprecated (3), then field_rank -7 zigzag (13), then the two kinds.
        self.assertEqual(plain, b"\x18\x01" + b"\x98\xb5\x18\x0d" +
                         b"\xa0\xb5\x18\x01" + b"\xa0\xb5\x18\x02")
        named = field(ann, "named")
        self.assertEqual(named.get("json_name"), b"nAmEd")
        self.assertEqual(named.get("options").get("ctype"), 1)
        info_opt = field(ann, "info").get("options").serialize()
        self.assertEqual(info_opt, b"\xaa\xb5\x18\x07\x0a\x01n\x2a\x02\x08\x04")
        rng = ann.get("extension_range")[0].get("options").serialize()
        self.assertEqual(rng, b"\xbd\xb5\x18\x09\x00\x00\x00")
        method = raw.get("service")[0].get("method")[0].get("options").serialize()
        self.assertEqual(method, b"\xda\xb5\x18\x06\x0a\x01m\xb0\x09\x05")


class ModelConstantsTest(unittest.TestCase):
    def test_type_and_label_constants_are_the_descriptor_schemas_numbers(self):
        fdp = TYPES["tessera.FieldDescriptorProto"]
        enums = {en.name: en for en in fdp.enums}
        for enum_name in ("Type", "Label"):
            values = enums[enum_name].values
            self.assertTrue(values)
            for v in values:
                with self.subTest(value=v.name):
                    self.assertEqual(getattr(model, v.name), v.number)
        self.assertEqual(set(model.TYPE_NAMES), {v.number for v in enums["Type"].values})


class ErrorTest(unittest.TestCase):
    CASES = [
        ("message A { optional int32 x = 1 }", 1, 34, "Expected \";\"."),
        ("message A {\n  int32 x = 1;\n}", 2, 3,
         "Expected \"required\", \"optional\", or \"repeated\"."),
        ("message A { optional Foo x = 1; }", 1, 22, "\"Foo\" is not defined."),
        ("message A {\n optional int32 x = 1;\n optional int32 y = 1;\n}", 3, 17,
         "Field number 1 has already been used in \"A\" by field \"x\"."),
        ("message A { optional int32 x = 0; }", 1, 28, "Field numbers must be positive integers."),
        ("message A { optional int32 x = 19001; }", 1, 28,
         "Field numbers 19000 through 19999 are reserved for the implementation."),
        ("message A { reserved 3; optional int32 x = 3; }", 1, 40,
         "Field \"x\" uses reserved number 3."),
        ("message A { optional int32 x = 1; }\nmessage A {}", 2, 9,
         "\"A\" is already defined."),
        ("enum E { A = 1; B = 1; }", 1, 17,
         "\"B\" uses the same enum value as \"A\". If this is intended, set 'option "
         "allow_alias = true;' to the enum definition."),
        ("message A { extensions 10 to 20; }\nextend A { optional int32 y = 30; }", 2, 27,
         "\"A\" does not declare 30 as an extension number."),
        ("message A { optional int32 x = 1 [(nope) = 1]; }", 1, 35, "\"nope\" is not defined."),
        ("message A { optional int32 x = 1 [bogus = 1]; }", 1, 35,
         "Option \"bogus\" unknown. Ensure that your proto definition file imports the proto "
         "which defines the option."),
        ("message A { optional int32 x = 1 [default = \"s\"]; }", 1, 45,
         "Value must be integer for int32 option \"default\"."),
        ("message A { optional int32 x = 1 [default = 3000000000]; }", 1, 45,
         "Value out of range for int32 option \"default\"."),
        ("message A { repeated int32 x = 1 [default = 3]; }", 1, 45,
         "Repeated fields can't have default values."),
        ("message A { optional string s = 1 [packed = true]; }", 1, 36,
         "[packed = true] can only be specified for repeated primitive fields."),
        ('syntax = "tessera3";\nmessage A { int32 x = 1 [default = 2]; }', 2, 36,
         "Explicit default values are not allowed in tessera3."),
        ('syntax = "tessera3";\nenum E { A = 1; }', 2, 10,
         "The first enum value must be zero for open enums."),
        ('syntax = "tessera4";', 1, 10,
         "Unrecognized syntax identifier \"tessera4\".  This parser only recognizes "
         "\"tessera2\" and \"tessera3\"."),
        ("import \"missing.proto\";", 1, 1, "Import \"missing.proto\" was not found or had errors."),
        ("import \"../etc/x.proto\";", 1, 1,
         "Import \"../etc/x.proto\" must be a relative path below the include roots."),
        ("import \"/etc/x.proto\";", 1, 1,
         "Import \"/etc/x.proto\" must be a relative path below the include roots."),
        ("message A { optional string s = 1 [default = \"abc]; }", 1, 46,
         "Unexpected end of string."),
        ("/* open comment", 1, 1, "End-of-file inside block comment."),
        ("message A {\n\toptional int32 x = 1;\n\tmap<float, int32> m = 2;\n}", 3, 13,
         "Key in map fields cannot be float/double, bytes or message types."),
        ("message A { optional int32 x = 1 [deprecated = 1]; }", 1, 48,
         "Value must be \"true\" or \"false\" for boolean option \"deprecated\"."),
        ("enum E { A = 1; }\nmessage M { optional E e = 1 [default = C]; }", 2, 41,
         "Enum type \"E\" has no value named \"C\" for option \"default\"."),
        ("message M { option (tessera.FileOptions.x) = 1; }", 1, 20,
         "\"tessera.FileOptions.x\" is not defined."),
        ("message M { option deprecated = true; option deprecated = false; }", 1, 46,
         "Option \"deprecated\" was already set."),
        ("message M { option message_set_wire_format = { a: 1 }; }", 1, 46,
         "Option \"message_set_wire_format\" is an atomic type, not a message."),
        ("message M { optional int32 x = 1 [ctype = 2]; }", 1, 43,
         "Value must be identifier for enum-valued option \"ctype\"."),
        ("message A { extensions 10 to 20; }\nextend A { optional int32 p = 12; }\n"
         "message B { extend A { optional string q = 12; } }", 3, 40,
         "Extension number 12 has already been used in \"A\" by extension \"p\"."),
    ]

    def test_messages_name_file_line_and_column(self):
        for text, line, col, msg in self.CASES:
            with self.subTest(text=text):
                with self.assertRaises(CompileError) as cm:
                    compile_text(text)
                e = cm.exception
                self.assertEqual((e.filename, e.line, e.col, e.message),
                                 ("x.proto", line, col, msg))

    def test_import_cycle(self):
        with self.assertRaises(CompileError) as cm:
            compile_text('import "b.proto";', "a.proto", {"b.proto": 'import "a.proto";'})
        self.assertIn("File recursively imports itself: a.proto -> b.proto -> a.proto",
                      str(cm.exception))

    def test_import_visibility(self):
        more = {"b.proto": "package b; message B {}",
                "c.proto": 'import "b.proto"; package c;'}
        with self.assertRaises(CompileError) as cm:
            compile_text('import "c.proto"; message A { optional b.B x = 1; }', "a.proto", more)
        self.assertEqual(cm.exception.message, "\"b.B\" is not defined.")
        more["c.proto"] = 'import public "b.proto"; package c;'
        f, _ = compile_text('import "c.proto"; message A { optional b.B x = 1; }', "a.proto",
                            more)
        self.assertEqual(f.messages[0].fields[0].message_type.full_name, "b.B")


class CommandLineTest(unittest.TestCase):
    def test_writes_only_when_changed(self):
        import subprocess
        with tempfile.TemporaryDirectory() as tmp:
            cmd = [sys.executable, "-m", "tessera_compiler", "-I", PROTOS,
                   "--descriptor_out", tmp, DESCRIPTOR]
            env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tools"))
            subprocess.run(cmd, check=True, env=env)
            out = os.path.join(tmp, "net/tessera/proto/descriptor.pb.bin")
            first = os.stat(out).st_mtime_ns
            os.utime(out, ns=(first - 10**9, first - 10**9))
            subprocess.run(cmd, check=True, env=env)
            self.assertEqual(os.stat(out).st_mtime_ns, first - 10**9)

    def test_error_exit(self):
        import subprocess
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "bad.proto"), "w") as fh:
                fh.write("message {")
            env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tools"))
            r = subprocess.run([sys.executable, "-m", "tessera_compiler", "-I", tmp,
                                "-I", PROTOS, "bad.proto"],
                               env=env, capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "bad.proto:1:9: Expected message name.\n")


if __name__ == "__main__":
    unittest.main()
