"""Generated C++ for the features beyond plain fields."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler.cpp import generate  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")


def function(source, signature):
    start = source.index(signature)
    return source[start:source.index("\n}\n", start)]


class GeneratedFeaturesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        loader = Loader([os.path.join(HERE, "data"), PROTOS])
        out = generate(loader.load("generated_features.proto"), loader)
        cls.header = out["generated_features.pb.h"]
        cls.source = out["generated_features.pb.cc"]

    def test_field_less_class_derives_from_zero_fields_base(self):
        self.assertIn("class Empty final : public ::tessera::internal::ZeroFieldsBase {",
                      self.header)
        self.assertNotIn("Empty::_table_", self.source)

    def test_typed_identifiers(self):
        self.assertIn("extern const ::tessera::internal::ExtensionIdentifier<::gen::Holder, "
                      "::tessera::internal::MessageTypeTraits<::gen::Leaf>, 11, false> leaf_ext;",
                      self.header)
        self.assertIn("::tessera::internal::RepeatedPrimitiveTypeTraits<int64_t>, 3, false> "
                      "numbers(101);", self.source)
        self.assertIn("label(102, std::string(\"x\", 1));", self.source)
        self.assertIn("kind_option(50000, static_cast<::gen::Kind>(2));", self.source)
        self.assertIn("TESSERA_EXTENSION_ACCESSORS(Holder, _extensions_)", self.header)
        # String identifiers are defined after the file's registration and
        # before the extensions' registrations.
        runner = self.source.index("AddDescriptorsRunner dynamic_init_dummy")
        self.assertLess(runner, self.source.index("label(102"))
        self.assertLess(self.source.index("label(102"), self.source.index("RegisterExtensions()"))
        self.assertIn("&::gen::Leaf::InternalVerify,", self.source)

    def test_verify_functions(self):
        holder = function(self.source, "const char* Holder::InternalVerify(")
        self.assertIn("EagerVerifyWithParameters", holder)
        self.assertIn("{8u, &::gen::Kind_IsValid}", holder)
        self.assertIn("{34u, &::gen::Leaf::InternalVerify}", holder)
        self.assertIn("{100u, 200u}", holder)
        leaf = function(self.source, "const char* Leaf::InternalVerify(")
        self.assertIn("{42u, &::tessera::internal::EagerVerifyPackedInt32}", leaf)
        self.assertIn("EagerVerifyWithTableC(ptr, ctx, kPairs[0], 0x2u)", leaf)
        plain = function(self.source, "const char* Plain::InternalVerify(")
        self.assertIn("return ::tessera::internal::EagerVerifyMessage(ptr, ctx);", plain)

    def test_cord_and_string_piece_storage(self):
        start = self.header.index("class Leaf final")
        leaf = self.header[start:self.header.index("\n};\n", start)]
        self.assertIn("::keel::Cord blob_;", leaf)
        self.assertIn("::tessera::internal::StringPieceField view_;", leaf)
        self.assertIn("::tessera::RepeatedPtrField<::tessera::internal::StringPieceField> views_;",
                      leaf)
        # A class with a cord keeps its destructor on an arena.
        self.assertNotIn("DestructorSkippable_", leaf)
        self.assertIn("stream->WriteCordWithSize(blob_, target)", self.source)


if __name__ == "__main__":
    unittest.main()
