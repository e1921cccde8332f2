"""C++ code of the file's description: the reflection layout of its classes,
its serialized FileDescriptorProto, the descriptor table and its
registration at load."""

from .. import tables as T
from ..describe import describe_file
from ..layout import in_real_oneof
from .common import LAZY_FILES, Part, class_name, file_ident, qualified


class DescriptorTableCode(Part):
    def reflection_layout(self, e):
        """Where each class keeps its has-bits, metadata, extensions, oneof
        cases and fields, for reflection."""
        fid = self.fs.id
        words = []
        rows = []
        for m in self.fs.reflective:
            name = "%s::%s" % ("::" + self.fs.ns if self.fs.ns else "", class_name(m))
            if T.hand_written_header(m) is not None:
                # A hand-written class without fields: its metadata word and
                # extension set (it befriends this file's table struct).
                start = len(words)
                words.append("~0u")
                words.append("offsetof(%s, _internal_metadata_)" % name)
                words.append("offsetof(%s, _extensions_)" % name if m.extension_ranges else "~0u")
                words += ["~0u"] * 5
                rows.append((start, len(words), len(words), "sizeof(%s)" % name))
                continue
            lay = self.fs.layouts[m]
            start = len(words)
            words.append("offsetof(%s, _has_bits_)" % name if lay.has_bit_words else "~0u")
            words.append("offsetof(%s, _internal_metadata_)" % name)
            words.append("offsetof(%s, _extensions_)" % name if self.fs.extendable(m) else "~0u")
            words.append("offsetof(%s, _oneof_case_)" % name if lay.oneofs else "~0u")
            words += ["~0u"] * 4
            for fl in m.fields:
                if in_real_oneof(fl):
                    words.append("offsetof(%s, %s_)" % (name, m.oneofs[fl.oneof_index].name))
                else:
                    words.append("offsetof(%s, %s_)" % (name, fl.name))
            for o in lay.oneofs:
                words.append("offsetof(%s, %s_)" % (name, o.name))
            hb_start = len(words)
            for fl in m.fields:
                hb = lay.has_bit_of(fl)
                words.append("~0u" if hb is None else "%du" % hb)
            is_start = len(words)
            words += ["~0u"] * len(m.fields)
            rows.append((start, hb_start, is_start, "sizeof(%s)" % name))
        e("namespace tessera {")
        e("namespace internal {")
        e("const uint32_t TableStructs_%s::kOffsets[] = {", fid)
        for w in words or ["0"]:
            e("    static_cast<uint32_t>(%s),", w)
        e("};")
        e("const ::tessera::internal::MigrationSchema TableStructs_%s::kSchemas[] = {", fid)
        for r in rows or [(0, 0, 0, "0")]:
            e("    {%d, %d, %d, static_cast<int32_t>(%s)},", *r)
        e("};")
        e("const ::tessera::Message* const TableStructs_%s::kDefaultInstances[] = {", fid)
        for m in self.fs.reflective:
            e("    &%s_default_instance_._instance,", self.fs.default_ref(m))
        if not self.fs.reflective:
            e("    nullptr,")
        e("};")
        e("const ::tessera::internal::TcParseTableBase* const TableStructs_%s::kParseTables[] = {",
          fid)
        for m in self.fs.reflective:
            if T.hand_written_header(m) is not None or T.is_zero_fields(m):
                e("    nullptr,")
            else:
                e("    &%s::_table_.header," % qualified(m))
        if not self.fs.reflective:
            e("    nullptr,")
        e("};")
        e("}  // namespace internal")
        e("}  // namespace tessera")
        e("")

    def descriptor_table(self, e):
        f = self.fs.file
        fid = self.fs.id
        data = describe_file(f)
        e("namespace {")
        e("")
        e("// The serialized FileDescriptorProto of %s.", f.name)
        e("alignas(8) const char descriptor_%s[] = {", fid)
        for i in range(0, len(data), 16):
            e("    %s,", ", ".join("'\\x%02x'" % b for b in data[i:i + 16]))
        e("};")
        e("")
        e("}  // namespace")
        e("")
        n = len(self.fs.reflective)
        e("::tessera::Metadata file_level_metadata_%s[%d];", fid, max(1, n))
        e("const ::tessera::EnumDescriptor* file_level_enum_descriptors_%s[%d];", fid,
          max(1, len(self.fs.enums)))
        if f.services:
            # Services get descriptors only (filled with the file's); no stubs.
            e("const ::tessera::ServiceDescriptor* file_level_service_descriptors_%s[%d];", fid,
              len(f.services))
        deps = [imp.file for imp in f.imports]
        if deps:
            e("static const ::tessera::internal::DescriptorTable* const "
              "descriptor_table_%s_deps[%d] = {", fid, len(deps))
            for d in deps:
                e("    &::descriptor_table_%s,", file_ident(d))
            e("};")
        e("constinit ::keel::once_flag descriptor_table_%s_once;", fid)
        e("const ::tessera::internal::DescriptorTable descriptor_table_%s = {", fid)
        e("    false,")
        e("    false,")
        e("    %d,", len(data))
        e("    descriptor_%s,", fid)
        e("    \"%s\",", f.name)
        e("    &descriptor_table_%s_once,", fid)
        e("    %s,", "descriptor_table_%s_deps" % fid if deps else "nullptr")
        e("    %d,", len(deps))
        e("    %d,", n)
        e("    ::tessera::internal::TableStructs_%s::kSchemas,", fid)
        e("    ::tessera::internal::TableStructs_%s::kDefaultInstances,", fid)
        e("    ::tessera::internal::TableStructs_%s::kOffsets,", fid)
        e("    file_level_metadata_%s,", fid)
        e("    file_level_enum_descriptors_%s,", fid)
        e("    %s,", "file_level_service_descriptors_%s" % fid if f.services else "nullptr")
        e("    ::tessera::internal::TableStructs_%s::kParseTables,", fid)
        e("};")
        e("const ::tessera::internal::DescriptorTable* descriptor_table_%s_getter() {", fid)
        e("  return &descriptor_table_%s;", fid)
        e("}")
        e("")
        if f.name in LAZY_FILES:
            e("// Registered when a file that imports it is, not at load.")
            return
        e("// Registers the file at load; nothing is built until reflection asks.")
        e("static ::tessera::internal::AddDescriptorsRunner "
          "dynamic_init_dummy_%s(&descriptor_table_%s);", fid, fid)
