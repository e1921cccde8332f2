"""C++ output: the shape the generated classes and their tables take."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler.cpp import generate  # noqa: E402
from tessera_compiler.describe import describe_file  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")
DESCRIPTOR = "net/tessera/proto/descriptor.proto"


def class_body(header, name):
    start = header.index("class %s final : public ::tessera::Message {" % name)
    return header[start:header.index("\n};\n", start)]


class CppOutputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        loader = Loader([HERE, PROTOS])
        cls.file = loader.load(DESCRIPTOR)
        out = generate(cls.file, loader)
        cls.header = out["net/tessera/proto/descriptor.pb.h"]
        cls.source = out["net/tessera/proto/descriptor.pb.cc"]
        cls.loader = loader

    def test_members_follow_the_layout(self):
        body = class_body(self.header, "FileDescriptorProto")
        members = [m for m in re.findall(r"^  \S.* (\w+_);$", body, re.M)
                   if m not in ("_table_", "_field_names_")]
        self.assertEqual(members, [
            "_cached_size_", "dependency_", "message_type_", "enum_type_", "service_",
            "extension_", "public_dependency_", "weak_dependency_", "name_", "package_",
            "syntax_", "edition_deprecated_", "options_", "source_code_info_", "edition_"])
        self.assertIn("uint32_t _has_bits_[1];", body)
        self.assertIn("uint32_t _has_bits_[2];", class_body(self.header, "FileOptions"))
        self.assertNotIn("_has_bits_", class_body(self.header, "FileDescriptorSet"))
        self.assertIn("::tessera::internal::ExtensionSet _extensions_;",
                      class_body(self.header, "FeatureSet"))

    def test_tables_and_defaults(self):
        self.assertIn("using TableType_ = ::tessera::internal::TcParseTable<5, ",
                      class_body(self.header, "FileOptions"))
        self.assertIn("using TableType_ = ::tessera::internal::TcParseTable<0, 1, 1, 1, 2>;",
                      class_body(self.header, "FileDescriptorSet"))
        # Non-zero defaults are part of the constant initialisation.
        ctor = self.source[self.source.index(
            "inline constexpr MethodOptions::MethodOptions"):]
        ctor = ctor[:ctor.index(" {}\n")]
        for init in ("deadline_(-1.0)", "client_logging_(256)",
                     "legacy_client_initial_tokens_(int64_t{-1})", "log_level_(2)"):
            self.assertIn(init, ctor)
        self.assertIn("constinit MethodOptionsDefaultTypeInternal "
                      "_MethodOptions_default_instance_;", self.source)

    def test_name_part_is_parsed_by_its_own_operation(self):
        self.assertIn("if ((_has_bits_[0] & 0x00000001u) == 0 || "
                      "(_has_bits_[0] & 0x00000002u) == 0) ctx->SetMissingRequiredFields();",
                      self.source)
        self.assertIn("{static_cast<const ::tessera::MessageLite*>(&::tessera::"
                      "_UninterpretedOption_NamePart_default_instance_._instance)},",
                      self.source)

    def test_serializes_in_number_order(self):
        src = self.source
        body = src[src.index("uint8_t* FieldDescriptorProto::_InternalSerialize"):]
        body = body[:body.index("\n}\n")]
        numbers = [int(n) for n in re.findall(r"(?:ToArray|Aliased|WriteMessage)\((\d+),", body)]
        self.assertEqual(numbers, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17])

    def test_embedded_description(self):
        data = describe_file(self.file)
        self.assertIn("    %d," % len(data), self.source)
        hexes = re.findall(r"'\\x([0-9a-f]{2})'", self.source)
        self.assertEqual(bytes(int(h, 16) for h in hexes), data)

    def test_output_is_deterministic(self):
        again = generate(self.file, self.loader)
        self.assertEqual(again["net/tessera/proto/descriptor.pb.h"], self.header)
        self.assertEqual(again["net/tessera/proto/descriptor.pb.cc"], self.source)

    def test_every_test_schema_generates(self):
        for name in ("data/all_types.proto", "data/options.proto", "data/open.proto",
                     "third_party/tessera/cpp_features.proto"):
            with self.subTest(name=name):
                f = self.loader.load(name)
                out = generate(f, self.loader)
                self.assertEqual(len(out), 2)

    def test_string_defaults_are_lazy_strings(self):
        out = generate(self.loader.load("data/all_types.proto"), self.loader)
        src = out["data/all_types.pb.cc"]
        self.assertIn('const ::tessera::internal::LazyString Scalars::_default_f_string_'
                      '{"h\\303\\251llo \\"q\\"", 10};', src)
        self.assertIn('Scalars::_default_f_bytes_{"\\001\\n\\\\x\\377", 5};'
                      .replace("\\n", "\\012"), src)
        header = out["data/all_types.pb.h"]
        self.assertIn("if (f_string_.IsDefault()) return _default_f_string_.get();", header)

    def test_enum_names_without_descriptors(self):
        src = generate(self.loader.load("data/all_types.proto"), self.loader)[
            "data/all_types.pb.cc"]
        names = src[src.index("constexpr ColorNameEntry kColorByName[] = {"):]
        names = names[:names.index("};")]
        self.assertEqual(re.findall(r'\{"(\w+)", (-?\d+)\}', names),
                         [("BLUE", "-2"), ("GREEN", "5"), ("RED", "1")])
        aliased = src[src.index("std::string_view Aliased_Name(Aliased value) {"):]
        aliased = aliased[:aliased.index("\n}\n")]
        self.assertEqual(re.findall(r'return "(\w+)";', aliased), ["FIRST"])

    def test_registration_at_load(self):
        features = generate(self.loader.load("third_party/tessera/cpp_features.proto"),
                            self.loader)["third_party/tessera/cpp_features.pb.cc"]
        # Both descriptor-schema files are left to lazy initialization.
        for src in (self.source, features):
            self.assertNotIn("AddDescriptorsRunner", src)
            self.assertNotIn("RegisterMessageExtension", src)
        out = generate(self.loader.load("data/all_types.proto"), self.loader)
        src = out["data/all_types.pb.cc"]
        self.assertIn("AddDescriptorsRunner dynamic_init_dummy_data_all_types_proto", src)
        calls = [src.index(s) for s in (
            "RegisterExtension(&::t::all::Extendable::default_instance(), 150, 9",
            "RegisterExtension(&::t::all::Extendable::default_instance(), 100, 5",
            "RegisterMessageExtension(\n      &::t::all::Extendable::default_instance(), 1000")]
        self.assertEqual(calls, sorted(calls))
        self.assertLess(src.index("dynamic_init_dummy_"), calls[0])
        self.assertIn("static constexpr int kNestedExtFieldNumber = 150;",
                      out["data/all_types.pb.h"])

    def test_services_get_descriptor_slots_only(self):
        out = generate(self.loader.load("data/all_types.proto"), self.loader)
        src, header = out["data/all_types.pb.cc"], out["data/all_types.pb.h"]
        self.assertIn("const ::tessera::ServiceDescriptor* "
                      "file_level_service_descriptors_data_all_types_proto[1];", src)
        table = src[src.index("const ::tessera::internal::DescriptorTable "
                              "descriptor_table_data_all_types_proto = {"):]
        table = table[:table.index("};")]
        self.assertIn("file_level_service_descriptors_data_all_types_proto,\n", table)
        self.assertTrue(table.rstrip().endswith(
            "TableStructs_data_all_types_proto::kParseTables,"))
        self.assertNotIn("Looker", header)
        self.assertNotIn("file_level_service_descriptors", self.source)

    def test_tessera3_fields(self):
        out = generate(self.loader.load("data/open.proto"), self.loader)
        src, header = out["data/open.pb.cc"], out["data/open.pb.h"]
        body = class_body(header, "Item")
        # Implicit presence: no has-bit and no has_ accessor for id; the
        # tessera3 `optional` label keeps one.
        self.assertNotIn("bool has_id() const;", body)
        self.assertIn("bool has_label() const;", body)
        self.assertIn("if (id_ != 0) {", src)
        # Open enums have no validation data; repeated enums are packed with
        # a cached payload size.
        self.assertNotIn("State_validation_data", src + header)
        self.assertIn("mutable uint32_t _states_cached_byte_size_;", body)
        self.assertIn("target = stream->WriteEnumPacked(4, states_, "
                      "static_cast<int>(_states_cached_byte_size_), target);", src)
        # Strings are checked on output under their full name.
        self.assertIn('::tessera::internal::WireFormatLite::SERIALIZE, "t.open.Item.label");',
                      src)

    def test_message_set_is_the_hand_written_class(self):
        out = generate(self.loader.load("net/tessera/bridge/proto/message_set.proto"),
                       self.loader)
        header = out["net/tessera/bridge/proto/message_set.pb.h"]
        source = out["net/tessera/bridge/proto/message_set.pb.cc"]
        self.assertIn('#include "tessera/reflection/message_set.h"', header)
        self.assertNotIn("class MessageSet", header)
        self.assertNotIn("MessageSetDefaultTypeInternal", header + source)
        self.assertIn("AddDescriptorsRunner dynamic_init_dummy_net_tessera_bridge_proto_"
                      "message_set_proto", source)
        hexes = re.findall(r"'\\x([0-9a-f]{2})'", source)
        self.assertEqual(bytes(int(h, 16) for h in hexes),
                         describe_file(self.loader.load(
                             "net/tessera/bridge/proto/message_set.proto")))

        # A field of the type is parsed through the default instance, and
        # extensions of it are registered on that instance.
        src = generate(self.loader.load("util/task/status.proto"),
                       self.loader)["util/task/status.pb.cc"]
        self.assertIn("{::tessera::internal::TcParser::FastMessageByDefaultSingular1, "
                      "{42, 2, 0, offsetof(StatusProto, message_set_)}},", src)
        self.assertIn("{static_cast<const ::tessera::MessageLite*>(&::tessera::bridge::"
                      "_MessageSet_default_instance_._instance)},", src)
        self.assertIn("0x0216},  // message_set", src)
        self.assertIn("RegisterMessageExtension(\n      &::tessera::bridge::MessageSet::"
                      "default_instance(), 10071, 11, false, false, "
                      "&::util::StatusProto::default_instance()", src)


if __name__ == "__main__":
    unittest.main()
