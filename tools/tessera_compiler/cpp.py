"""C++ code of a schema file: X.pb.h and X.pb.cc.

Every message becomes a class of the common shape: the metadata word and
the virtual operations come from tessera::Message; the class adds (in this
order) the extension set, has-bit words, the cached size, the fields as
layout.py orders them, one union per oneof and the oneof case words. The
parse table is the constant of tables.py in the runtime layout of
tessera/generated_message_tctable_decl.h.
"""

from . import tables as T
from .describe import describe_file
from .layout import Layout, in_real_oneof, has_presence
from .model import TYPE_ENUM, TYPE_GROUP, TYPE_MESSAGE
from .errors import CompileError
from .options import default_value, field_is_packed

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "class", "compl", "const", "constexpr", "const_cast",
    "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else",
    "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if",
    "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "return", "short", "signed", "sizeof", "static", "static_assert",
    "static_cast", "struct", "switch", "template", "this", "thread_local", "throw", "true",
    "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void",
    "volatile", "wchar_t", "while", "xor", "xor_eq", "char8_t", "char16_t", "char32_t",
    "concept", "consteval", "constinit", "co_await", "co_return", "co_yield", "requires",
}

_CPP_TYPES = {1: "double", 2: "float", 3: "int64_t", 4: "uint64_t", 5: "int32_t",
              6: "uint64_t", 7: "uint32_t", 8: "bool", 13: "uint32_t", 15: "int32_t",
              16: "int64_t", 17: "int32_t", 18: "int64_t", TYPE_ENUM: "int"}
_WRITE = {1: "Double", 2: "Float", 3: "Int64", 4: "UInt64", 5: "Int32", 6: "Fixed64",
          7: "Fixed32", 8: "Bool", 13: "UInt32", 14: "Enum", 15: "SFixed32",
          16: "SFixed64", 17: "SInt32", 18: "SInt64"}
_FIXED_SIZE = {1: 8, 2: 4, 6: 8, 7: 4, 8: 1, 15: 4, 16: 8}

# Files the generated pool initializes on first use: nothing registers them
# at load (an importing file's registration adds them), and the descriptor
# builder registers their extensions itself.
LAZY_FILES = {"net/tessera/proto/descriptor.proto", "third_party/tessera/cpp_features.proto"}


def ident(name):
    return name + "_" if name in CPP_KEYWORDS else name


def ns_of(pkg):
    return "::".join(pkg.split(".")) if pkg else ""


def class_name(obj):
    """Message or enum class name: the name below the package, dots as underscores."""
    full = obj.full_name
    pkg = obj.file.package
    rel = full[len(pkg) + 1:] if pkg else full
    return rel.replace(".", "_")


def qualified(obj):
    ns = ns_of(obj.file.package)
    return "::" + (ns + "::" if ns else "") + class_name(obj)


def file_ident(f):
    out = []
    for ch in f.name:
        out.append(ch if ch.isalnum() else "_")
    return "".join(out)


def header_path(f):
    return "protos/" + f.name[:-len(".proto")] + ".pb.h"


def tag_size(number):
    return 1 if number < 16 else 2 if number < 2048 else 3 if number < 262144 else \
        4 if number < 33554432 else 5


def cpp_string_literal(data):
    """A C++ literal of the bytes; octal escapes always take three digits, so
    a digit after one cannot extend it."""
    out = ['"']
    for b in data:
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 32 <= b < 127 and c != "?":
            out.append(c)
        else:
            out.append("\\%03o" % b)
    out.append('"')
    return "".join(out)


def cpp_double(v, is_float):
    import math
    suffix = "f" if is_float else ""
    kind = "float" if is_float else "double"
    if math.isnan(v):
        return "std::numeric_limits<%s>::quiet_NaN()" % kind
    if math.isinf(v):
        return ("" if v > 0 else "-") + "std::numeric_limits<%s>::infinity()" % kind
    text = repr(float(v))
    if "e" not in text and "." not in text:
        text += ".0"
    return text + suffix


def cpp_int(v, t):
    if t in (3, 16, 18):
        if v == -2**63:
            return "(-int64_t{9223372036854775807} - 1)"
        return "int64_t{%d}" % v
    if t in (4, 6):
        return "uint64_t{%du}" % v
    if t in (13, 7):
        return "%du" % v
    if v == -2**31:
        return "(-2147483647 - 1)"
    return str(v)


class Emitter:
    def __init__(self):
        self.lines = []
        self.depth = 0

    def __call__(self, text="", *args):
        if args:
            text = text % args
        for line in text.split("\n"):
            self.lines.append(("  " * self.depth + line) if line else "")

    def indent(self):
        self.depth += 1

    def outdent(self):
        self.depth -= 1

    def text(self):
        return "\n".join(self.lines) + "\n"


class FieldInfo:
    """What the generator needs of one field of one message."""

    def __init__(self, fld, layout):
        self.f = fld
        self.name = ident(fld.name)
        self.member = fld.name + "_"
        self.has_bit = layout.has_bit_of(fld)
        self.oneof = layout.message.oneofs[fld.oneof_index] if in_real_oneof(fld) else None
        t = fld.type
        self.t = t
        self.is_string = t in (9, 12) and not fld.is_map()
        # Strings asking for cord or string-piece storage; extensions keep
        # std::string whatever they ask.
        ct = T.ctype(fld) if self.is_string and not fld.is_extension else 0
        self.is_cord = ct == 1
        self.is_spiece = ct == 2
        if (self.is_cord or self.is_spiece) and in_real_oneof(fld):
            loc = fld.loc
            raise CompileError(fld.scope.file.name, loc.line if loc else 1, loc.col if loc else 1,
                               "%s: cord and string-piece storage is not supported in a oneof."
                               % fld.full_name)
        self.is_message = t in (TYPE_MESSAGE, TYPE_GROUP)
        self.is_enum = t == TYPE_ENUM
        self.repeated = fld.is_repeated
        self.packed = field_is_packed(fld)
        self.sub = qualified(fld.message_type) if self.is_message else None
        self.enum = qualified(fld.enum_type) if self.is_enum else None
        self.scalar = _CPP_TYPES.get(t)
        if not self.is_string and not self.is_message:
            self.default = default_value(fld)
        else:
            self.default = None
        text = getattr(fld, "default_text", None)
        self.string_default = default_value(fld) if self.is_string and text else None
        self.presence = has_presence(fld)

    @property
    def storage(self):
        if self.repeated:
            if self.is_message:
                return "::tessera::RepeatedPtrField<%s>" % self.sub
            if self.is_cord:
                return "::tessera::RepeatedField<::keel::Cord>"
            if self.is_spiece:
                return "::tessera::RepeatedPtrField<::tessera::internal::StringPieceField>"
            if self.is_string:
                return "::tessera::RepeatedPtrField<std::string>"
            return "::tessera::RepeatedField<%s>" % self.scalar
        if self.is_cord:
            return "::keel::Cord"
        if self.is_spiece:
            return "::tessera::internal::StringPieceField"
        if self.is_string:
            return "::tessera::internal::ArenaStringPtr"
        if self.is_message:
            return self.sub + "*"
        return self.scalar

    def default_expr(self):
        if self.is_enum:
            return str(self.default)
        if self.t in (1, 2):
            return cpp_double(self.default, self.t == 2)
        if self.t == 8:
            return "true" if self.default else "false"
        return cpp_int(self.default, self.t)

    def value_type(self):
        if self.is_enum:
            return self.enum
        return self.scalar


class Generator:
    def __init__(self, f, loader):
        self.file = f
        self.loader = loader
        self.id = file_ident(f)
        # Hand-written classes get no generated class; their file keeps its
        # description and registration.
        everything = f.messages_post_order()
        self.messages = [m for m in everything if T.hand_written_header(m) is None]
        self.hand_written = [T.hand_written_header(m) for m in everything
                             if T.hand_written_header(m) is not None]
        # Every message, hand-written ones included, has its slot in the
        # file's metadata: reflection walks them all in post-order.
        self.reflective = everything
        self.index = {m: i for i, m in enumerate(everything)}
        self.enums = f.enums_in_walk_order()
        self.layouts = {m: Layout(m) for m in self.messages}
        self.tables = {m: T.build(m, self.layouts[m], generated=True)
                       for m in self.messages}
        self.ns = ns_of(f.package)

    # Helpers.
    def infos(self, m):
        lay = self.layouts[m]
        return [FieldInfo(fl, lay) for fl in m.fields]

    def info_map(self, m):
        return {i.f: i for i in self.infos(m)}

    def extendable(self, m):
        return bool(m.extension_ranges)

    def open_ns(self, e):
        if self.ns:
            e("namespace %s {", self.ns)

    def close_ns(self, e):
        if self.ns:
            e("}  // namespace %s", self.ns)

    def table_type(self, m):
        tbl = self.tables[m]
        return "::tessera::internal::TcParseTable<%d, %d, %d, %d, %d>" % (
            tbl.log2, max(1, len(tbl.entries)), max(1, len(tbl.aux)),
            max(1, len(tbl.names)), len(T.lookup_words(tbl)))

    # Header.
    def header(self):
        f = self.file
        e = Emitter()
        guard = "TESSERA_GENERATED_" + self.id.upper() + "_H_"
        e("// Generated by the tessera schema compiler from %s. Do not edit.", f.name)
        e("")
        e("#ifndef %s", guard)
        e("#define %s", guard)
        e("")
        for inc in ("cstddef", "cstdint", "limits", "string", "string_view", "utility"):
            e("#include <%s>", inc)
        e("")
        e('#include "tessera/arena.h"')
        e('#include "tessera/arena_string_ptr.h"')
        e('#include "tessera/generated_field_names.h"')
        e('#include "tessera/generated_message_tctable_decl.h"')
        e('#include "tessera/generated_message_util.h"')
        e('#include "tessera/message.h"')
        e('#include "tessera/repeated_field.h"')
        e('#include "tessera/repeated_ptr_field.h"')
        e('#include "tessera/wire_format_verify.h"')
        kinds = [FieldInfo(fl, self.layouts[m]) for m in self.messages for fl in m.fields]
        if any(i.is_cord for i in kinds):
            e('#include "keel/cord/cord.h"')
        if any(i.is_spiece for i in kinds):
            e('#include "tessera/string_piece_field.h"')
        if any(self.extendable(m) for m in self.messages) or f.all_extensions():
            e('#include "tessera/extension_identifier.h"')
            e('#include "tessera/extension_set.h"')
        for inc in self.hand_written:
            e('#include "%s"', inc)
        for imp in f.imports:
            e('#include "%s"', header_path(imp.file))
        e("")
        e("namespace tessera {")
        e("namespace internal {")
        e("struct DescriptorTable;")
        e("class TcParser;")
        e("struct TableStructs_%s;", self.id)
        e("}  // namespace internal")
        e("}  // namespace tessera")
        e("extern const ::tessera::internal::DescriptorTable descriptor_table_%s;", self.id)
        e("")
        self.open_ns(e)
        e("")
        for m in self.messages:
            e("class %s;", class_name(m))
            e("struct %sDefaultTypeInternal;", class_name(m))
            e("extern %sDefaultTypeInternal _%s_default_instance_;", class_name(m),
              class_name(m))
        e("")
        for en in self.enums:
            self.enum_decl(e, en)
        # Classes in an order where a class comes after the ones it holds by
        # value; all fields hold sub-messages by pointer, so declaration order
        # only matters for nested aliases, which need complete types.
        for m in self.messages:
            if T.is_zero_fields(m):
                self.zero_class_decl(e, m)
            else:
                self.class_decl(e, m)
        for m in self.messages:
            self.default_type_decl(e, m)
        e("")
        for fld in f.extensions:
            self.extension_decl(e, fld, "")
        e("")
        for m in self.messages:
            self.inline_accessors(e, m)
        self.close_ns(e)
        e("")
        e("#endif  // %s", guard)
        return e.text()

    def enum_decl(self, e, en):
        name = class_name(en)
        e("enum %s : int {", name)
        e.indent()
        prefix = name + "_" if en.parent is not en.file else ""
        for v in en.values:
            e("%s%s = %s,", prefix, v.name, cpp_int(v.number, 5))
        e.outdent()
        e("};")
        nums = [v.number for v in en.values]
        lo = min(nums)
        hi = max(nums)
        lo_name = next(v.name for v in en.values if v.number == lo)
        hi_name = next(v.name for v in en.values if v.number == hi)
        e("bool %s_IsValid(int value);", name)
        if en.is_closed:
            e("extern const uint32_t %s_validation_data[];", name)
        e("inline constexpr %s %s_MIN = %s%s;", name, name, prefix, lo_name)
        e("inline constexpr %s %s_MAX = %s%s;", name, name, prefix, hi_name)
        e("inline constexpr int %s_ARRAYSIZE = %s + 1;", name, name + "_MAX")
        e("const ::tessera::EnumDescriptor* %s_descriptor();", name)
        e("// The first declared name of a value (empty for a number without one),")
        e("// and the value of a name; both work without descriptors.")
        e("std::string_view %s_Name(%s value);", name, name)
        e("bool %s_Parse(std::string_view name, %s* value);", name, name)
        e("inline std::string_view %s_NameOfNumber(int value) {", name)
        e("  return %s_Name(static_cast<%s>(value));", name, name)
        e("}")
        e("")

    def nested_aliases(self, e, m):
        """Aliases of the nested messages and enums of `m` inside its class."""
        for n in m.nested:
            if n.is_map_entry:
                continue
            e("using %s = %s;", n.name, class_name(n))
        for en in m.enums:
            cn = class_name(en)
            e("using %s = %s;", en.name, cn)
            for v in en.values:
                e("static constexpr %s %s = %s_%s;", en.name, v.name, cn, v.name)
            e("static inline bool %s_IsValid(int value) { return %s_IsValid(value); }",
              en.name, cn)
            e("static constexpr %s %s_MIN = %s_MIN;", en.name, en.name, cn)
            e("static constexpr %s %s_MAX = %s_MAX;", en.name, en.name, cn)
            e("static constexpr int %s_ARRAYSIZE = %s_ARRAYSIZE;", en.name, cn)
            e("static const ::tessera::EnumDescriptor* %s_descriptor() {", en.name)
            e("  return %s_descriptor();", cn)
            e("}")
            e("static std::string_view %s_Name(%s value) { return %s_Name(value); }", en.name,
              en.name, cn)
            e("static bool %s_Parse(std::string_view name, %s* value) {", en.name, en.name)
            e("  return %s_Parse(name, value);", cn)
            e("}")

    def zero_class_decl(self, e, m):
        """A message without fields: clear, size, parse, serialize and merge
        come from ZeroFieldsBase, which keeps whatever arrives as unknown
        fields."""
        name = class_name(m)
        e("class %s final : public ::tessera::internal::ZeroFieldsBase {", name)
        e(" public:")
        e.indent()
        e("using InternalArenaConstructable_ = void;")
        e("using DestructorSkippable_ = void;")
        e("")
        e("%s() : %s(nullptr) {}", name, name)
        e("~%s() override = default;", name)
        e("explicit constexpr %s(::tessera::internal::ConstantInitialized);", name)
        e("explicit %s(::tessera::Arena* arena) : ::tessera::internal::ZeroFieldsBase(arena) {}",
          name)
        e("%s(::tessera::Arena* arena, const %s& from) : %s(arena) { MergeFrom(from); }", name,
          name, name)
        e("%s(const %s& from) : %s(nullptr, from) {}", name, name, name)
        e("%s& operator=(const %s& from) {", name, name)
        e("  CopyFrom(from);")
        e("  return *this;")
        e("}")
        e("")
        e("static const %s& default_instance() {", name)
        e("  return *reinterpret_cast<const %s*>(&_%s_default_instance_);", name, name)
        e("}")
        e("static const ::tessera::Descriptor* descriptor() {")
        e("  return default_instance().GetMetadata().descriptor;")
        e("}")
        e("")
        e("%s* New(::tessera::Arena* arena) const final {", name)
        e("  return ::tessera::Arena::Create<%s>(arena);", name)
        e("}")
        e("::tessera::Metadata GetMetadata() const final;")
        e("int GetCachedSize() const { return static_cast<int>(_cached_size_); }")
        e("void CopyFrom(const %s& from) {", name)
        e("  if (&from == this) return;")
        e("  Clear();")
        e("  MergeImpl(*this, from);")
        e("}")
        e("void MergeFrom(const %s& from) { MergeImpl(*this, from); }", name)
        e("using ::tessera::Message::MergeFrom;")
        e("void InternalSwap(%s* other) {", name)
        e("  _internal_metadata_.InternalSwap(&other->_internal_metadata_);")
        e("}")
        e("static const char* InternalVerify(const char* ptr, ::tessera::internal::ParseContext* ctx) {")
        e("  return ::tessera::internal::EagerVerifyMessage(ptr, ctx);")
        e("}")
        e("")
        self.nested_aliases(e, m)
        for fld in m.extensions:
            self.extension_decl(e, fld, "static ")
        e("static const ::tessera::internal::MessageFieldNames _field_names_;")
        e.outdent()
        e("")
        e(" private:")
        e("  friend struct %sDefaultTypeInternal;", name)
        e("  friend struct ::tessera::internal::TableStructs_%s;", self.id)
        e("};")
        e("")

    def field_names_def(self, e, m):
        name = class_name(m)
        fields = sorted(m.fields, key=lambda f: f.number)
        if fields:
            e("constexpr ::tessera::internal::FieldName k%sFieldNames[] = {", name)
            for fl in fields:
                sub = "nullptr"
                if fl.type in (TYPE_MESSAGE, TYPE_GROUP) and \
                        T.hand_written_header(fl.message_type) is None:
                    sub = "&%s::_field_names_" % qualified(fl.message_type)
                en = "nullptr"
                if fl.type == TYPE_ENUM:
                    en = "&%s_NameOfNumber" % qualified(fl.enum_type)
                e("    {%d, %d, %s, \"%s\", %s, %s},", fl.number, fl.type,
                  "true" if fl.is_repeated else "false", fl.name, sub, en)
            e("};")
        e("const ::tessera::internal::MessageFieldNames %s::_field_names_ = {\"%s\", %s, %d};",
          name, m.full_name, "k%sFieldNames" % name if fields else "nullptr", len(fields))
        e("")

    def zero_constexpr_ctor(self, e, m):
        name = class_name(m)
        e("inline constexpr %s::%s(::tessera::internal::ConstantInitialized)", name, name)
        e("    : ::tessera::internal::ZeroFieldsBase() {}")
        e("")

    def zero_class_defs(self, e, m):
        name = class_name(m)
        e("::tessera::Metadata %s::GetMetadata() const {", name)
        e("  return ::tessera::internal::AssignDescriptors(&::descriptor_table_%s_getter,",
          self.id)
        e("                                               &::descriptor_table_%s_once,",
          self.id)
        e("                                               ::file_level_metadata_%s[%d]);",
          self.id, self.index[m])
        e("}")
        e("")

    def class_decl(self, e, m):
        name = class_name(m)
        lay = self.layouts[m]
        infos = self.infos(m)
        e("class %s final : public ::tessera::Message {", name)
        e(" public:")
        e.indent()
        e("using InternalArenaConstructable_ = void;")
        if any(i.is_cord for i in infos):
            e("// On an arena the destructor still runs: it releases the cords.")
        else:
            e("using DestructorSkippable_ = void;")
        e("")
        e("%s() : %s(nullptr) {}", name, name)
        e("~%s() override;", name)
        e("explicit constexpr %s(::tessera::internal::ConstantInitialized);", name)
        e("explicit %s(::tessera::Arena* arena);", name)
        e("%s(::tessera::Arena* arena, const %s& from);", name, name)
        e("%s(::tessera::Arena* arena, %s&& from) noexcept : %s(arena) {", name, name, name)
        e("  *this = ::std::move(from);")
        e("}")
        e("%s(const %s& from) : %s(nullptr, from) {}", name, name, name)
        e("%s(%s&& from) noexcept : %s(nullptr, ::std::move(from)) {}", name, name, name)
        e("%s& operator=(const %s& from) {", name, name)
        e("  CopyFrom(from);")
        e("  return *this;")
        e("}")
        e("%s& operator=(%s&& from) noexcept {", name, name)
        e("  if (this == &from) return *this;")
        e("  if (GetArena() == from.GetArena()) {")
        e("    InternalSwap(&from);")
        e("  } else {")
        e("    CopyFrom(from);")
        e("  }")
        e("  return *this;")
        e("}")
        e("")
        e("static const %s& default_instance() {", name)
        e("  return *reinterpret_cast<const %s*>(&_%s_default_instance_);", name, name)
        e("}")
        e("static const ::tessera::Descriptor* descriptor() {")
        e("  return default_instance().GetMetadata().descriptor;")
        e("}")
        e("static const ::tessera::Reflection* GetReflection() {")
        e("  return default_instance().GetMetadata().reflection;")
        e("}")
        e("")
        e("%s* New(::tessera::Arena* arena) const final {", name)
        e("  return ::tessera::Arena::Create<%s>(arena);", name)
        e("}")
        e("void Clear() final;")
        e("bool IsInitialized() const final;")
        e("size_t ByteSizeLong() const final;")
        e("const char* _InternalParse(const char* ptr,")
        e("                           ::tessera::internal::ParseContext* ctx) final;")
        e("const ::tessera::internal::ClassData* GetClassData() const final;")
        e("uint8_t* _InternalSerialize(uint8_t* target,")
        e("                            ::tessera::io::EpsCopyOutputStream* stream) const final;")
        e("::tessera::Metadata GetMetadata() const final;")
        e("")
        e("// The size the last ByteSizeLong stored, read without a virtual call.")
        e("int GetCachedSize() const { return static_cast<int>(_cached_size_); }")
        e("void CopyFrom(const %s& from);", name)
        e("void MergeFrom(const %s& from) { MergeImpl(*this, from); }", name)
        e("using ::tessera::Message::MergeFrom;")
        e("void InternalSwap(%s* other);", name)
        e("static void MergeImpl(::tessera::MessageLite& to_msg,")
        e("                      const ::tessera::MessageLite& from_msg);")
        e("// Checks serialized bytes of this type without parsing them: the")
        e("// verify function of extensions and lazily held values of this type.")
        e("static const char* InternalVerify(const char* ptr, ::tessera::internal::ParseContext* ctx);")
        e("")
        self.nested_aliases(e, m)
        e("")
        # Field numbers.
        for i in infos:
            e("static constexpr int k%sFieldNumber = %d;", _camel(i.f.name), i.f.number)
        e("")
        for o in lay.oneofs:
            e("enum %sCase {", _camel(o.name))
            for fl in o.fields:
                e("  k%s = %d,", _camel(fl.name), fl.number)
            e("  %s_NOT_SET = 0,", o.name.upper())
            e("};")
            e("%sCase %s_case() const {", _camel(o.name), o.name)
            e("  return static_cast<%sCase>(_oneof_case_[%d]);", _camel(o.name),
              lay.oneofs.index(o))
            e("}")
            e("void clear_%s();", o.name)
        for i in infos:
            self.accessor_decls(e, m, i)
        for fld in m.extensions:
            self.extension_decl(e, fld, "static ")
        if self.extendable(m):
            e("")
            e("TESSERA_EXTENSION_ACCESSORS(%s, _extensions_)", name)
        e.outdent()
        e("")
        e(" private:")
        e.indent()
        e("friend struct %sDefaultTypeInternal;", name)
        e("friend class ::tessera::internal::TcParser;")
        e("friend struct ::tessera::internal::TableStructs_%s;", self.id)
        e("void SharedDtor();")
        for i in infos:
            if i.string_default is not None:
                e("static const ::tessera::internal::LazyString _default_%s_;", i.f.name)
        e("")
        e.outdent()
        e(" public:")
        e.indent()
        e("// The names of the fields, for text output without descriptors.")
        e("static const ::tessera::internal::MessageFieldNames _field_names_;")
        e("// The parse table; other classes' tables point at it.")
        e("using TableType_ = %s;", self.table_type(m))
        e("static const TableType_ _table_;")
        e("")
        e.outdent()
        e(" private:")
        e.indent()
        if self.extendable(m):
            e("::tessera::internal::ExtensionSet _extensions_;")
        if lay.has_bit_words:
            e("uint32_t _has_bits_[%d];", lay.has_bit_words)
            e("mutable uint32_t _cached_size_;")
        for fl in lay.fields:
            i = FieldInfo(fl, lay)
            e("%s %s;", i.storage, i.member)
            if i.repeated and i.packed:
                e("mutable uint32_t _%s_cached_byte_size_;", fl.name)
        for o in lay.oneofs:
            e("union %sUnion {", _camel(o.name))
            e("  constexpr %sUnion() : _constinit_{} {}", _camel(o.name))
            e("  ::tessera::internal::ConstantInitialized _constinit_;")
            for fl in o.fields:
                i = FieldInfo(fl, lay)
                e("  %s %s;", i.storage, i.member)
            e("} %s_;", o.name)
        if not lay.has_bit_words:
            e("mutable uint32_t _cached_size_;")
        if lay.oneofs:
            e("uint32_t _oneof_case_[%d];", len(lay.oneofs))
        e.outdent()
        e("};")
        e("")

    def accessor_decls(self, e, m, i):
        n = i.name
        if i.repeated:
            for decl, _ in self.repeated_accessors(m, i):
                e(decl + ";")
            return
        if i.presence or i.oneof is not None or i.is_message:
            e("bool has_%s() const;", n)
        e("void clear_%s();", n)
        if i.is_cord:
            e("const ::keel::Cord& %s() const;", n)
            e("void set_%s(const ::keel::Cord& value);", n)
            e("void set_%s(std::string_view value);", n)
            e("::keel::Cord* mutable_%s();", n)
        elif i.is_spiece:
            e("std::string_view %s() const;", n)
            e("void set_%s(std::string_view value);", n)
        elif i.is_string:
            e("const std::string& %s() const;", n)
            e("void set_%s(std::string_view value);", n)
            e("std::string* mutable_%s();", n)
        elif i.is_message:
            e("const %s& %s() const;", i.sub, n)
            e("%s* mutable_%s();", i.sub, n)
        else:
            vt = i.value_type()
            e("%s %s() const;", vt, n)
            e("void set_%s(%s value);", n, vt)

    def repeated_accessors(self, m, i):
        """(declaration, definition) of each accessor of a repeated field."""
        cls = class_name(m)
        n = i.name
        mem = i.member
        out = []

        def acc(ret, fname, params, body, const=False):
            q = " const" if const else ""
            out.append(("%s %s(%s)%s" % (ret, fname, params, q),
                        "inline %s %s::%s(%s)%s {\n  %s\n}" % (ret, cls, fname, params, q,
                                                                body)))
        acc("int", n + "_size", "", "return %s.size();" % mem, True)
        acc("void", "clear_" + n, "", "%s.Clear();" % mem)
        if i.is_message:
            rep = "::tessera::RepeatedPtrField<%s>" % i.sub
            acc("const %s&" % i.sub, n, "int index", "return %s.Get(index);" % mem, True)
            acc(i.sub + "*", "mutable_" + n, "int index", "return %s.Mutable(index);" % mem)
            acc(i.sub + "*", "add_" + n, "", "return %s.Add();" % mem)
        elif i.is_cord:
            rep = "::tessera::RepeatedField<::keel::Cord>"
            acc("const ::keel::Cord&", n, "int index", "return %s.Get(index);" % mem, True)
            acc("::keel::Cord*", "mutable_" + n, "int index", "return %s.Mutable(index);" % mem)
            acc("void", "set_" + n, "int index, std::string_view value",
                "*%s.Mutable(index) = value;" % mem)
            acc("::keel::Cord*", "add_" + n, "", "return %s.Add();" % mem)
            acc("void", "add_" + n, "std::string_view value", "*%s.Add() = value;" % mem)
        elif i.is_spiece:
            rep = "::tessera::RepeatedPtrField<::tessera::internal::StringPieceField>"
            acc("std::string_view", n, "int index", "return %s.Get(index).Get();" % mem, True)
            acc("void", "set_" + n, "int index, std::string_view value",
                "%s.Mutable(index)->Set(value);" % mem)
            acc("void", "add_" + n, "std::string_view value", "%s.Add()->Set(value);" % mem)
        elif i.is_string:
            rep = "::tessera::RepeatedPtrField<std::string>"
            acc("const std::string&", n, "int index", "return %s.Get(index);" % mem, True)
            acc("std::string*", "mutable_" + n, "int index", "return %s.Mutable(index);" % mem)
            acc("void", "set_" + n, "int index, std::string_view value",
                "%s.Mutable(index)->assign(value.data(), value.size());" % mem)
            acc("std::string*", "add_" + n, "", "return %s.Add();" % mem)
            acc("void", "add_" + n, "std::string_view value",
                "%s.Add()->assign(value.data(), value.size());" % mem)
        else:
            rep = "::tessera::RepeatedField<%s>" % i.scalar
            vt = i.value_type()
            acc(vt, n, "int index", "return static_cast<%s>(%s.Get(index));" % (vt, mem), True)
            acc("void", "set_" + n, "int index, %s value" % vt, "%s.Set(index, value);" % mem)
            acc("void", "add_" + n, "%s value" % vt, "%s.Add(value);" % mem)
        acc("const %s&" % rep, n, "", "return %s;" % mem, True)
        acc(rep + "*", "mutable_" + n, "", "return &%s;" % mem)
        return out

    def extension_decl(self, e, fld, static):
        e("%sconstexpr int k%sFieldNumber = %d;", static or "inline ", _camel(fld.name),
          fld.number)
        e("%s const %s %s;", "static" if static else "extern", self.identifier_type(fld),
          ident(fld.name))

    def identifier_type(self, fld):
        """The typed identifier class of an extension."""
        return "::tessera::internal::ExtensionIdentifier<%s, %s, %d, %s>" % (
            qualified(fld.extendee), self.type_traits(fld), fld.type,
            "true" if field_is_packed(fld) else "false")

    def type_traits(self, fld):
        rep = "Repeated" if fld.is_repeated else ""
        t = fld.type
        if t == TYPE_ENUM:
            en = qualified(fld.enum_type)
            return "::tessera::internal::%sEnumTypeTraits<%s, %s_IsValid>" % (rep, en, en)
        if t in (9, 12):
            return "::tessera::internal::%sStringTypeTraits" % rep
        if t in (TYPE_MESSAGE, TYPE_GROUP):
            return "::tessera::internal::%sMessageTypeTraits<%s>" % (rep, qualified(fld.message_type))
        return "::tessera::internal::%sPrimitiveTypeTraits<%s>" % (rep, _CPP_TYPES[t])

    def identifier_init(self, fld):
        """The constructor arguments of an extension's identifier."""
        if fld.is_repeated:
            return "%d" % fld.number
        t = fld.type
        if t in (TYPE_MESSAGE, TYPE_GROUP):
            return "%d, &%s_default_instance_._instance" % (fld.number,
                                                           self.default_ref(fld.message_type))
        if t in (9, 12):
            text = default_value(fld)
            if not text:
                return "%d, std::string()" % fld.number
            return "%d, std::string(%s, %d)" % (fld.number, cpp_string_literal(text), len(text))
        v = default_value(fld)
        if t == TYPE_ENUM:
            return "%d, static_cast<%s>(%s)" % (fld.number, qualified(fld.enum_type),
                                                cpp_int(v, 5))
        if t in (1, 2):
            return "%d, %s" % (fld.number, cpp_double(v, t == 2))
        if t == 8:
            return "%d, %s" % (fld.number, "true" if v else "false")
        return "%d, %s" % (fld.number, cpp_int(v, t))

    def extension_identifiers(self, e):
        """Defines the identifiers: string ones construct their default here,
        after the file's registration and before its extensions'."""
        exts = self.file.all_extensions()
        if not exts:
            return
        self.open_ns(e)
        for fld in exts:
            scope = fld.scope
            owner = "" if scope is self.file else class_name(scope) + "::"
            e("const %s %s%s(%s);", self.identifier_type(fld), owner, ident(fld.name),
              self.identifier_init(fld))
        self.close_ns(e)
        e("")

    # Inline accessor definitions.
    def inline_accessors(self, e, m):
        name = class_name(m)
        lay = self.layouts[m]
        for i in self.infos(m):
            if i.repeated:
                for _, definition in self.repeated_accessors(m, i):
                    e(definition)
                continue
            n = i.name
            o = i.oneof
            arena = "GetArena()"
            if o is not None:
                oi = lay.oneofs.index(o)
                case = "_oneof_case_[%d]" % oi
                store = "%s_.%s" % (o.name, i.member)
                e("inline bool %s::has_%s() const { return %s == %d; }", name, n, case,
                  i.f.number)
                e("inline void %s::clear_%s() {", name, n)
                e("  if (has_%s()) clear_%s();", n, o.name)
                e("}")
                if i.is_string:
                    e("inline const std::string& %s::%s() const {", name, n)
                    e("  return has_%s() ? %s.Get() : "
                      "::tessera::internal::GetEmptyStringAlreadyInited();", n, store)
                    e("}")
                    e("inline std::string* %s::mutable_%s() {", name, n)
                    e("  if (!has_%s()) {", n)
                    e("    clear_%s();", o.name)
                    e("    %s = %d;", case, i.f.number)
                    e("    %s.InitDefault();", store)
                    e("  }")
                    e("  return %s.Mutable(%s);", store, arena)
                    e("}")
                    e("inline void %s::set_%s(std::string_view value) {", name, n)
                    e("  mutable_%s()->assign(value.data(), value.size());", n)
                    e("}")
                elif i.is_message:
                    e("inline const %s& %s::%s() const {", i.sub, name, n)
                    e("  return has_%s() ? *%s : %s::default_instance();", n, store, i.sub)
                    e("}")
                    e("inline %s* %s::mutable_%s() {", i.sub, name, n)
                    e("  if (!has_%s()) {", n)
                    e("    clear_%s();", o.name)
                    e("    %s = %d;", case, i.f.number)
                    e("    %s = ::tessera::Arena::Create<%s>(%s);", store, i.sub, arena)
                    e("  }")
                    e("  return %s;", store)
                    e("}")
                else:
                    vt = i.value_type()
                    e("inline %s %s::%s() const {", vt, name, n)
                    e("  return has_%s() ? static_cast<%s>(%s) : static_cast<%s>(%s);", n, vt,
                      store, vt, i.default_expr())
                    e("}")
                    e("inline void %s::set_%s(%s value) {", name, n, vt)
                    if i.is_enum and i.f.enum_type.is_closed:
                        e("  // Values outside a closed enum are a caller's mistake.")
                    e("  if (!has_%s()) {", n)
                    e("    clear_%s();", o.name)
                    e("    %s = %d;", case, i.f.number)
                    e("  }")
                    e("  %s = value;", store)
                    e("}")
                continue
            hb = i.has_bit
            if hb is not None:
                word, mask = hb // 32, "0x%08xu" % (1 << (hb % 32))
                e("inline bool %s::has_%s() const {", name, n)
                e("  return (_has_bits_[%d] & %s) != 0;", word, mask)
                e("}")
                set_bit = "_has_bits_[%d] |= %s;" % (word, mask)
                clear_bit = "_has_bits_[%d] &= ~%s;" % (word, mask)
            else:
                set_bit = clear_bit = ""
                if i.is_message:
                    e("inline bool %s::has_%s() const { return %s != nullptr; }", name, n,
                      i.member)
            if i.is_cord or i.is_spiece:
                ret = "const ::keel::Cord&" if i.is_cord else "std::string_view"
                e("inline %s %s::%s() const {", ret, name, n)
                e("  return %s;", i.member if i.is_cord else i.member + ".Get()")
                e("}")
                e("inline void %s::set_%s(std::string_view value) {", name, n)
                if set_bit:
                    e("  %s", set_bit)
                e("  %s;", ("%s = value" if i.is_cord else "%s.Set(value)") % i.member)
                e("}")
                if i.is_cord:
                    e("inline void %s::set_%s(const ::keel::Cord& value) {", name, n)
                    if set_bit:
                        e("  %s", set_bit)
                    e("  %s = value;", i.member)
                    e("}")
                    e("inline ::keel::Cord* %s::mutable_%s() {", name, n)
                    if set_bit:
                        e("  %s", set_bit)
                    e("  return &%s;", i.member)
                    e("}")
                e("inline void %s::clear_%s() {", name, n)
                e("  %s.Clear();", i.member)
                if clear_bit:
                    e("  %s", clear_bit)
                e("}")
            elif i.is_string:
                lazy = "_default_%s_" % i.f.name if i.string_default is not None else None
                e("inline const std::string& %s::%s() const {", name, n)
                if lazy:
                    e("  if (%s.IsDefault()) return %s.get();", i.member, lazy)
                e("  return %s.Get();", i.member)
                e("}")
                e("inline void %s::set_%s(std::string_view value) {", name, n)
                if set_bit:
                    e("  %s", set_bit)
                e("  %s.Set(value, %s);", i.member, arena)
                e("}")
                e("inline std::string* %s::mutable_%s() {", name, n)
                if set_bit:
                    e("  %s", set_bit)
                if lazy:
                    e("  return %s.Mutable(%s, %s);", i.member, lazy, arena)
                else:
                    e("  return %s.Mutable(%s);", i.member, arena)
                e("}")
                e("inline void %s::clear_%s() {", name, n)
                if lazy:
                    e("  %s.ClearToDefault(%s, %s);", i.member, lazy, arena)
                else:
                    e("  %s.ClearToEmpty();", i.member)
                if clear_bit:
                    e("  %s", clear_bit)
                e("}")
            elif i.is_message:
                # A cleared sub-message stays allocated but reads as absent.
                e("inline const %s& %s::%s() const {", i.sub, name, n)
                present = ("has_%s()" % n) if hb is not None else "%s != nullptr" % i.member
                e("  return %s ? *%s : %s::default_instance();", present, i.member, i.sub)
                e("}")
                e("inline %s* %s::mutable_%s() {", i.sub, name, n)
                if set_bit:
                    e("  %s", set_bit)
                e("  if (%s == nullptr) %s = ::tessera::Arena::Create<%s>(%s);", i.member,
                  i.member, i.sub, arena)
                e("  return %s;", i.member)
                e("}")
                e("inline void %s::clear_%s() {", name, n)
                e("  if (%s != nullptr) %s->Clear();", i.member, i.member)
                if clear_bit:
                    e("  %s", clear_bit)
                e("}")
            else:
                vt = i.value_type()
                e("inline %s %s::%s() const {", vt, name, n)
                e("  return static_cast<%s>(%s);", vt, i.member)
                e("}")
                e("inline void %s::set_%s(%s value) {", name, n, vt)
                if set_bit:
                    e("  %s", set_bit)
                e("  %s = value;", i.member)
                e("}")
                e("inline void %s::clear_%s() {", name, n)
                e("  %s = %s;", i.member, i.default_expr())
                if clear_bit:
                    e("  %s", clear_bit)
                e("}")
        e("")

    # Source.
    def source(self):
        f = self.file
        e = Emitter()
        e("// Generated by the tessera schema compiler from %s. Do not edit.", f.name)
        e("")
        e('#include "%s"', header_path(f))
        e("")
        e("#include <bit>")
        e("#include <cstring>")
        e("")
        e('#include "keel/base/call_once.h"')
        e('#include "tessera/generated_file_registry.h"')
        e('#include "tessera/generated_message_reflection.h"')
        e('#include "tessera/generated_message_tctable_impl.h"')
        e('#include "tessera/io/coded_stream.h"')
        e('#include "tessera/unknown_field_set.h"')
        e('#include "tessera/wire_format.h"')
        e('#include "tessera/wire_format_lite.h"')
        e("")
        e("// Tables name member offsets of the generated classes.")
        e('#pragma GCC diagnostic ignored "-Winvalid-offsetof"')
        e("")
        e("namespace tessera {")
        e("namespace internal {")
        e("struct TableStructs_%s {", self.id)
        e("  static const uint32_t kOffsets[];")
        e("  static const ::tessera::internal::MigrationSchema kSchemas[];")
        e("  static const ::tessera::Message* const kDefaultInstances[];")
        e("  static const ::tessera::internal::TcParseTableBase* const kParseTables[];")
        e("};")
        e("}  // namespace internal")
        e("}  // namespace tessera")
        e("")
        e("extern ::tessera::Metadata file_level_metadata_%s[];", self.id)
        e("extern const ::tessera::EnumDescriptor* file_level_enum_descriptors_%s[];", self.id)
        e("extern ::keel::once_flag descriptor_table_%s_once;", self.id)
        e("const ::tessera::internal::DescriptorTable* descriptor_table_%s_getter();", self.id)
        e("")
        self.open_ns(e)
        e("")
        for m in self.messages:
            if T.is_zero_fields(m):
                self.zero_constexpr_ctor(e, m)
            else:
                self.constexpr_ctor(e, m)
            self.default_instance(e, m)
        for en in self.enums:
            self.enum_defs(e, en)
        for m in self.messages:
            if T.is_zero_fields(m):
                self.zero_class_defs(e, m)
            else:
                self.class_defs(e, m)
            self.field_names_def(e, m)
        self.close_ns(e)
        e("")
        self.reflection_layout(e)
        self.descriptor_table(e)
        self.extension_identifiers(e)
        self.extension_registrations(e)
        return e.text()

    def member_inits(self, m, arena):
        lay = self.layouts[m]
        inits = ["::tessera::Message(%s)" % arena if arena else "::tessera::Message()"]
        if self.extendable(m):
            inits.append("_extensions_(%s)" % arena)
        if lay.has_bit_words:
            inits.append("_has_bits_{}")
            inits.append("_cached_size_(0)")
        for fl in lay.fields:
            i = FieldInfo(fl, lay)
            if i.repeated:
                inits.append("%s(%s)" % (i.member, arena))
                if i.packed:
                    inits.append("_%s_cached_byte_size_(0)" % fl.name)
            elif i.is_cord:
                inits.append("%s()" % i.member)
            elif i.is_spiece:
                inits.append("%s(%s)" % (i.member, arena))
            elif i.is_string:
                if i.string_default is not None:
                    inits.append("%s(&_default_%s_)" % (i.member, fl.name))
                else:
                    inits.append("%s()" % i.member)
            elif i.is_message:
                inits.append("%s(nullptr)" % i.member)
            else:
                inits.append("%s(%s)" % (i.member, i.default_expr()))
        for o in lay.oneofs:
            inits.append("%s_()" % o.name)
        if not lay.has_bit_words:
            inits.append("_cached_size_(0)")
        if lay.oneofs:
            inits.append("_oneof_case_{}")
        return inits

    def constexpr_ctor(self, e, m):
        name = class_name(m)
        e("inline constexpr %s::%s(::tessera::internal::ConstantInitialized)", name, name)
        e("    : " + ",\n      ".join(self.member_inits(m, "")) + " {}")
        e("")

    def default_instance(self, e, m):
        name = class_name(m)
        e("inline constexpr %sDefaultTypeInternal::%sDefaultTypeInternal()", name, name)
        e("    : _instance(::tessera::internal::ConstantInitialized{}) {}")
        e("constinit %sDefaultTypeInternal _%s_default_instance_;", name, name)
        e("")

    def default_type_decl(self, e, m):
        """The holder of the default instance, in the header: parse tables of
        other files take the instance's address as a constant."""
        name = class_name(m)
        e("struct %sDefaultTypeInternal {", name)
        e("  constexpr %sDefaultTypeInternal();", name)
        e("  ~%sDefaultTypeInternal() {}", name)
        e("  union {")
        e("    %s _instance;", name)
        e("  };")
        e("};")

    def enum_defs(self, e, en):
        name = class_name(en)
        rng = T.enum_range(en)
        if en.is_closed:
            words = T.enum_validation_data(en)
            e("constexpr uint32_t %s_validation_data[] = {%s};", name,
              ", ".join("0x%xu" % w for w in words))
        e("bool %s_IsValid(int value) {", name)
        if rng is not None:
            first, count = rng
            e("  return %s <= value && value <= %s;", cpp_int(first, 5),
              cpp_int(first + count - 1, 5))
        elif en.is_closed:
            e("  return ::tessera::internal::ValidateEnum(value, %s_validation_data);", name)
        else:
            words = T.enum_validation_data(en)
            e("  static constexpr uint32_t kData[] = {%s};",
              ", ".join("0x%xu" % w for w in words))
            e("  return ::tessera::internal::ValidateEnum(value, kData);")
        e("}")
        by_name = sorted(en.values, key=lambda v: v.name)
        e("namespace {")
        e("struct %sNameEntry {", name)
        e("  std::string_view name;")
        e("  int value;")
        e("};")
        e("// Sorted by name for the lookup of %s_Parse.", name)
        e("constexpr %sNameEntry k%sByName[] = {", name, name)
        for v in by_name:
            e("    {\"%s\", %s},", v.name, cpp_int(v.number, 5))
        e("};")
        e("}  // namespace")
        e("std::string_view %s_Name(%s value) {", name, name)
        e("  switch (static_cast<int>(value)) {")
        seen = set()
        for v in en.values:
            if v.number in seen:
                continue
            seen.add(v.number)
            e("    case %s:", cpp_int(v.number, 5))
            e("      return \"%s\";", v.name)
        e("    default:")
        e("      return {};")
        e("  }")
        e("}")
        e("bool %s_Parse(std::string_view name, %s* value) {", name, name)
        e("  size_t lo = 0;")
        e("  size_t hi = sizeof(k%sByName) / sizeof(k%sByName[0]);", name, name)
        e("  while (lo < hi) {")
        e("    const size_t mid = lo + (hi - lo) / 2;")
        e("    const int cmp = k%sByName[mid].name.compare(name);", name)
        e("    if (cmp == 0) {")
        e("      *value = static_cast<%s>(k%sByName[mid].value);", name, name)
        e("      return true;")
        e("    }")
        e("    if (cmp < 0) {")
        e("      lo = mid + 1;")
        e("    } else {")
        e("      hi = mid;")
        e("    }")
        e("  }")
        e("  return false;")
        e("}")
        e("const ::tessera::EnumDescriptor* %s_descriptor() {", name)
        e("  ::tessera::internal::AssignDescriptorsForTable(&::descriptor_table_%s);", self.id)
        e("  return ::file_level_enum_descriptors_%s[%d];", self.id, self.enums.index(en))
        e("}")
        e("")

    def reflection_layout(self, e):
        """Where each class keeps its has-bits, metadata, extensions, oneof
        cases and fields, for reflection."""
        fid = self.id
        words = []
        rows = []
        for m in self.reflective:
            name = "%s::%s" % ("::" + self.ns if self.ns else "", class_name(m))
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
            lay = self.layouts[m]
            start = len(words)
            words.append("offsetof(%s, _has_bits_)" % name if lay.has_bit_words else "~0u")
            words.append("offsetof(%s, _internal_metadata_)" % name)
            words.append("offsetof(%s, _extensions_)" % name if self.extendable(m) else "~0u")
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
        for m in self.reflective:
            e("    &%s_default_instance_._instance,", self.default_ref(m))
        if not self.reflective:
            e("    nullptr,")
        e("};")
        e("const ::tessera::internal::TcParseTableBase* const TableStructs_%s::kParseTables[] = {",
          fid)
        for m in self.reflective:
            if T.hand_written_header(m) is not None or T.is_zero_fields(m):
                e("    nullptr,")
            else:
                e("    &%s::_table_.header," % qualified(m))
        if not self.reflective:
            e("    nullptr,")
        e("};")
        e("}  // namespace internal")
        e("}  // namespace tessera")
        e("")

    def extension_registrations(self, e):
        """Registers the file's extensions at load, in declaration order."""
        exts = self.file.all_extensions()
        if not exts or self.file.name in LAZY_FILES:
            return
        e("namespace {")
        e("")
        e("bool RegisterExtensions() {")
        e.indent()
        for fld in exts:
            extendee = "&%s::default_instance()" % qualified(fld.extendee)
            packed = "true" if field_is_packed(fld) else "false"
            rep = "true" if fld.is_repeated else "false"
            args = "%s, %d, %d, %s, %s" % (extendee, fld.number, fld.type, rep, packed)
            if fld.type in (TYPE_MESSAGE, TYPE_GROUP):
                e("::tessera::internal::ExtensionSet::RegisterMessageExtension(")
                e("    %s, &%s::default_instance(),", args, qualified(fld.message_type))
                e("    &%s::InternalVerify,", qualified(fld.message_type))
                e("    ::tessera::internal::LazyAnnotation::kUndefined);")
            elif fld.type == TYPE_ENUM:
                e("::tessera::internal::ExtensionSet::RegisterEnumExtension(")
                e("    %s, &%s_IsValid);", args, qualified(fld.enum_type))
            else:
                e("::tessera::internal::ExtensionSet::RegisterExtension(%s);", args)
        e("return true;")
        e.outdent()
        e("}")
        e("")
        e("// After the file's own registration above, in this translation unit.")
        e("const bool extensions_registered = RegisterExtensions();")
        e("")
        e("}  // namespace")

    def class_defs(self, e, m):
        name = class_name(m)
        lay = self.layouts[m]
        infos = self.infos(m)
        by_layout = [FieldInfo(fl, lay) for fl in lay.fields]
        for i in infos:
            if i.string_default is not None:
                e("const ::tessera::internal::LazyString %s::_default_%s_{%s, %d};", name,
                  i.f.name, cpp_string_literal(i.string_default), len(i.string_default))
        # Arena constructor.
        e("%s::%s(::tessera::Arena* arena)", name, name)
        e("    : " + ",\n      ".join(self.member_inits(m, "arena")) + " {}")
        e("")
        # Copy constructor.
        e("%s::%s(::tessera::Arena* arena, const %s& from) : %s(arena) {", name, name, name,
          name)
        e("  _internal_metadata_.MergeFrom<::tessera::UnknownFieldSet>(from._internal_metadata_);")
        if self.extendable(m):
            e("  _extensions_.MergeFrom(&default_instance(), from._extensions_);")
        for w in range(lay.has_bit_words):
            e("  _has_bits_[%d] = from._has_bits_[%d];", w, w)
        for i in by_layout:
            if i.repeated:
                e("  %s.MergeFrom(from.%s);", i.member, i.member)
            elif i.is_cord:
                # Shares the source's chunks.
                e("  %s = from.%s;", i.member, i.member)
            elif i.is_spiece:
                e("  if (from.%s.size() != 0) %s.Set(from.%s.Get());", i.member, i.member,
                  i.member)
            elif i.is_string:
                e("  if (!from.%s.IsDefault()) %s.Set(from.%s.Get(), arena);", i.member,
                  i.member, i.member)
            elif i.is_message:
                cond = self.present_expr(i, "from.")
                e("  if (%s) %s = ::tessera::Arena::Create<%s>(arena, *from.%s);", cond,
                  i.member, i.sub, i.member)
            else:
                e("  %s = from.%s;", i.member, i.member)
        e.indent()
        self.oneof_merge(e, lay, "")
        e.outdent()
        e("}")
        e("")
        # Destructor.
        e("%s::~%s() {", name, name)
        e("  _internal_metadata_.Delete<::tessera::UnknownFieldSet>();")
        e("  SharedDtor();")
        e("}")
        e("")
        e("void %s::SharedDtor() {", name)
        e("  if (GetArena() != nullptr) return;")
        for i in by_layout:
            if i.is_string and not i.repeated and not i.is_cord and not i.is_spiece:
                e("  %s.Destroy();", i.member)
            elif i.is_message and not i.repeated:
                e("  delete %s;", i.member)
        for o in lay.oneofs:
            e("  if (_oneof_case_[%d] != 0) clear_%s();", lay.oneofs.index(o), o.name)
        e("}")
        e("")
        # Oneof clear.
        for o in lay.oneofs:
            oi = lay.oneofs.index(o)
            e("void %s::clear_%s() {", name, o.name)
            e("  switch (_oneof_case_[%d]) {", oi)
            for fl in o.fields:
                i = FieldInfo(fl, lay)
                e("    case %d:", fl.number)
                if i.is_string:
                    e("      %s_.%s.Destroy();", o.name, i.member)
                elif i.is_message:
                    e("      if (GetArena() == nullptr) delete %s_.%s;", o.name, i.member)
                e("      break;")
            e("    default:")
            e("      break;")
            e("  }")
            e("  _oneof_case_[%d] = 0;", oi)
            e("}")
            e("")
        self.clear_def(e, m, by_layout)
        self.merge_def(e, m, by_layout)
        self.copy_from_def(e, m)
        self.is_initialized_def(e, m, infos)
        self.byte_size_def(e, m)
        self.serialize_def(e, m)
        self.parse_def(e, m)
        self.swap_def(e, m, by_layout)
        self.verify_def(e, m)
        # Class data and metadata.
        e("const ::tessera::internal::ClassData* %s::GetClassData() const {", name)
        e("  static constexpr ::tessera::internal::ClassData kData = {")
        e("      &%s::MergeImpl,", name)
        e("      nullptr,")
        e("      &::tessera::Message::kDescriptorMethods,")
        e("      static_cast<uint32_t>(offsetof(%s, _cached_size_)),", name)
        e("      false,")
        e("  };")
        e("  return &kData;")
        e("}")
        e("")
        e("::tessera::Metadata %s::GetMetadata() const {", name)
        e("  return ::tessera::internal::AssignDescriptors(&::descriptor_table_%s_getter,",
          self.id)
        e("                                               &::descriptor_table_%s_once,",
          self.id)
        e("                                               ::file_level_metadata_%s[%d]);",
          self.id, self.index[m])
        e("}")
        e("")
        self.table_def(e, m)

    def present_expr(self, i, prefix="", local=False):
        if i.has_bit is not None:
            if local:
                return "(cached_has_bits_%d & 0x%08xu) != 0" % (i.has_bit // 32,
                                                               1 << (i.has_bit % 32))
            return "(%s_has_bits_[%d] & 0x%08xu) != 0" % (prefix, i.has_bit // 32,
                                                         1 << (i.has_bit % 32))
        if i.is_message:
            return "%s%s != nullptr" % (prefix, i.member)
        if i.is_cord:
            return "!%s%s.empty()" % (prefix, i.member)
        if i.is_spiece:
            return "%s%s.size() != 0" % (prefix, i.member)
        if i.is_string:
            return "!%s%s.Get().empty()" % (prefix, i.member)
        if i.t in (1, 2):
            return "std::bit_cast<%s>(%s%s) != 0" % ("uint64_t" if i.t == 1 else "uint32_t", prefix, i.member)
        return "%s%s != 0" % (prefix, i.member)

    def clear_def(self, e, m, by_layout):
        name = class_name(m)
        lay = self.layouts[m]
        e("void %s::Clear() {", name)
        if self.extendable(m):
            e("  _extensions_.Clear();")
        for i in by_layout:
            if i.repeated:
                e("  %s.Clear();", i.member)
        for i in by_layout:
            if i.repeated:
                continue
            cond = self.present_expr(i)
            if i.is_cord or i.is_spiece:
                e("  %s.Clear();", i.member)
            elif i.is_string:
                if i.string_default is not None:
                    e("  if (%s) %s.ClearToDefault(_default_%s_, GetArena());", cond, i.member,
                      i.f.name)
                elif i.has_bit is not None:
                    e("  if (%s) %s.ClearToEmpty();", cond, i.member)
                else:
                    e("  %s.ClearToEmpty();", i.member)
            elif i.is_message:
                if i.has_bit is not None:
                    e("  if (%s) %s->Clear();", cond, i.member)
                else:
                    e("  if (GetArena() == nullptr) delete %s;", i.member)
                    e("  %s = nullptr;", i.member)
        # Scalars in runs of eight has-bits: reset a run when any bit is set.
        scalars = [i for i in by_layout if not i.repeated and not i.is_string
                   and not i.is_message]
        groups = {}
        for i in scalars:
            key = i.has_bit // 8 if i.has_bit is not None else None
            groups.setdefault(key, []).append(i)
        for key, members in groups.items():
            if key is None:
                for i in members:
                    e("  %s = %s;", i.member, i.default_expr())
                continue
            mask = 0
            for i in members:
                mask |= 1 << (i.has_bit % 32)
            e("  if ((_has_bits_[%d] & 0x%08xu) != 0) {", key // 4, mask)
            zero = [i for i in members if not i.default]
            if len(zero) > 1 and self.contiguous(lay, zero):
                e("    ::memset(static_cast<void*>(&%s), 0, static_cast<size_t>(", zero[0].member)
                e("        reinterpret_cast<char*>(&%s) - reinterpret_cast<char*>(&%s)) +",
                  zero[-1].member, zero[0].member)
                e("        sizeof(%s));", zero[-1].member)
                rest = [i for i in members if i not in zero]
            else:
                rest = members
            for i in rest:
                e("    %s = %s;", i.member, i.default_expr())
            e("  }")
        for o in lay.oneofs:
            e("  clear_%s();", o.name)
        for w in range(lay.has_bit_words):
            e("  _has_bits_[%d] = 0;", w)
        e("  _internal_metadata_.Clear<::tessera::UnknownFieldSet>();")
        e("}")
        e("")

    def contiguous(self, lay, members):
        order = [f for f in lay.fields]
        idx = [order.index(i.f) for i in members]
        return idx == list(range(idx[0], idx[0] + len(idx)))

    def merge_def(self, e, m, by_layout):
        name = class_name(m)
        lay = self.layouts[m]
        e("void %s::MergeImpl(::tessera::MessageLite& to_msg,", name)
        e("                   const ::tessera::MessageLite& from_msg) {")
        e.indent()
        e("auto* const _this = static_cast<%s*>(&to_msg);", name)
        e("auto& from = static_cast<const %s&>(from_msg);", name)
        e("::tessera::Arena* arena = _this->GetArena();")
        e("(void)arena;")
        for i in by_layout:
            if i.repeated:
                e("_this->%s.MergeFrom(from.%s);", i.member, i.member)
        for i in by_layout:
            if i.repeated:
                continue
            cond = self.present_expr(i, "from.")
            e("if (%s) {", cond)
            if i.is_cord:
                e("  _this->%s = from.%s;", i.member, i.member)
            elif i.is_spiece:
                e("  _this->%s.Set(from.%s.Get());", i.member, i.member)
            elif i.is_string:
                e("  _this->%s.Set(from.%s.Get(), arena);", i.member, i.member)
            elif i.is_message:
                e("  if (_this->%s == nullptr) {", i.member)
                e("    _this->%s = ::tessera::Arena::Create<%s>(arena, *from.%s);", i.member,
                  i.sub, i.member)
                e("  } else {")
                e("    _this->%s->MergeFrom(*from.%s);", i.member, i.member)
                e("  }")
            else:
                e("  _this->%s = from.%s;", i.member, i.member)
            e("}")
        for w in range(lay.has_bit_words):
            e("_this->_has_bits_[%d] |= from._has_bits_[%d];", w, w)
        self.oneof_merge(e, lay, "_this->")
        if self.extendable(m):
            e("_this->_extensions_.MergeFrom(&default_instance(), from._extensions_);")
        e("_this->_internal_metadata_.MergeFrom<::tessera::UnknownFieldSet>("
          "from._internal_metadata_);")
        e.outdent()
        e("}")
        e("")

    def oneof_merge(self, e, lay, target):
        """Takes over the source's active oneof members; setting a member
        first clears the target's other one."""
        for o in lay.oneofs:
            e("switch (from._oneof_case_[%d]) {", lay.oneofs.index(o))
            for fl in o.fields:
                i = FieldInfo(fl, lay)
                e("  case %d:", fl.number)
                if i.is_message:
                    e("    %smutable_%s()->MergeFrom(from.%s());", target, i.name, i.name)
                else:
                    e("    %sset_%s(from.%s());", target, i.name, i.name)
                e("    break;")
            e("  default:")
            e("    break;")
            e("}")

    def copy_from_def(self, e, m):
        name = class_name(m)
        e("void %s::CopyFrom(const %s& from) {", name, name)
        e("  if (&from == this) return;")
        e("  Clear();")
        e("  MergeImpl(*this, from);")
        e("}")
        e("")

    def is_initialized_def(self, e, m, infos):
        name = class_name(m)
        e("bool %s::IsInitialized() const {", name)
        if self.extendable(m):
            e("  if (!_extensions_.IsInitialized(&default_instance())) return false;")
        req = [i for i in infos if i.f.is_required]
        for i in req:
            e("  if (!(%s)) return false;", self.present_expr(i))
        for i in infos:
            if not i.is_message or not _may_be_uninitialized(i.f.message_type):
                continue
            if i.repeated:
                e("  for (int i = %s.size(); i > 0; --i) {", i.member)
                e("    if (!%s.Get(i - 1).IsInitialized()) return false;", i.member)
                e("  }")
            else:
                e("  if (has_%s() && !%s().IsInitialized()) return false;", i.name, i.name)
        e("  return true;")
        e("}")
        e("")

    def byte_size_def(self, e, m):
        name = class_name(m)
        e("size_t %s::ByteSizeLong() const {", name)
        e.indent()
        e("size_t total_size = 0;")
        if self.extendable(m):
            e("total_size += _extensions_.ByteSize();")
        lay = self.layouts[m]
        # Read once: writes of the sub-messages' cached sizes could alias them.
        for w in range(lay.has_bit_words):
            e("const uint32_t cached_has_bits_%d = _has_bits_[%d];", w, w)
        def one(fl, e):
            i = FieldInfo(fl, lay)
            ts = tag_size(fl.number)
            W = "::tessera::internal::WireFormatLite"
            if i.repeated:
                if i.is_message:
                    e("total_size += %dUL * %s.size();", ts, i.member)
                    e("for (const auto& msg : %s) {", i.member)
                    if fl.type == TYPE_GROUP:
                        e("  total_size += %dUL + msg.ByteSizeLong();", ts)
                    else:
                        e("  total_size += %s::MessageSize(msg);", W)
                    e("}")
                elif i.is_cord:
                    e("total_size += %dUL * %s.size();", ts, i.member)
                    e("for (const auto& c : %s) total_size += %s::LengthDelimitedSize(c.size());",
                      i.member, W)
                elif i.is_spiece:
                    e("total_size += %dUL * %s.size();", ts, i.member)
                    e("for (const auto& p : %s) total_size += %s::StringSize(p.Get());",
                      i.member, W)
                elif i.is_string:
                    e("total_size += %dUL * %s.size();", ts, i.member)
                    e("for (const auto& s : %s) total_size += %s::StringSize(s);", i.member, W)
                else:
                    if fl.type in _FIXED_SIZE:
                        payload = "%dUL * %s.size()" % (_FIXED_SIZE[fl.type], i.member)
                    else:
                        payload = "%s::%sSize(%s)" % (W, _WRITE[fl.type], i.member)
                    if i.packed:
                        e("{")
                        e("  const size_t data_size = %s;", payload)
                        e("  _%s_cached_byte_size_ = static_cast<uint32_t>(data_size);", fl.name)
                        e("  if (data_size > 0) {")
                        e("    total_size += %d + %s::Int32Size(static_cast<int32_t>(data_size)) "
                          "+ data_size;", ts, W)
                        e("  }")
                        e("}")
                    else:
                        e("total_size += %dUL * %s.size() + %s;", ts, i.member, payload)
                return
            cond = self.present_expr(i, local=True)
            if i.oneof is not None:
                cond = "has_%s()" % i.name
            value = self.read_expr(i)
            e("if (%s) {", cond)
            if i.is_cord:
                e("  total_size += %d + %s::LengthDelimitedSize(%s.size());", ts, W, value)
            elif i.is_string:
                e("  total_size += %d + %s::StringSize(%s);", ts, W, value)
            elif i.is_message:
                if fl.type == TYPE_GROUP:
                    e("  total_size += %d + %s->ByteSizeLong();", 2 * ts, value[1:])
                else:
                    e("  total_size += %d + %s::MessageSize(%s);", ts, W, value)
            elif fl.type in _FIXED_SIZE:
                e("  total_size += %d;", ts + _FIXED_SIZE[fl.type])
            else:
                e("  total_size += %d + %s::%sSize(%s);", ts, W, _WRITE[fl.type], value)
            e("}")

        groups = self.has_bit_groups(m, lay, ordered=False)
        grouped = {fl for g in groups for fl in g}
        for fl in m.fields:
            if fl not in grouped:
                one(fl, e)
        for g in groups:
            self.bit_loop(e, lay, g, one)
        e("if (__builtin_expect(_internal_metadata_.have_unknown_fields(), false)) {")
        e("  return ::tessera::Message::ComputeUnknownFieldsSize(*this, total_size, "
          "&_cached_size_);")
        e("}")
        e("_cached_size_ = static_cast<uint32_t>(total_size);")
        e("return total_size;")
        e.outdent()
        e("}")
        e("")

    def has_bit_groups(self, m, lay, ordered):
        """Groups of at least kMinBitLoop singular fields with has-bits in one
        word that a loop over the set bits can handle. For serialization
        (ordered) a group is a run of consecutive field numbers whose
        has-bits rise with the numbers; for sizes any fields of one word."""
        kMinBitLoop = 8
        singular = [fl for fl in sorted(m.fields, key=lambda f: f.number)
                    if not fl.is_repeated and not in_real_oneof(fl) and
                    lay.has_bit_of(fl) is not None]
        groups = []
        if ordered:
            items = sorted([fl.number for fl in m.fields] +
                           [a for a, *_ in m.extension_ranges])
            run = []
            for fl in singular:
                hb = lay.has_bit_of(fl)
                if run:
                    prev = run[-1]
                    nxt = items[items.index(prev.number) + 1]
                    if (nxt == fl.number and hb == lay.has_bit_of(prev) + 1 and
                            hb // 32 == lay.has_bit_of(prev) // 32):
                        run.append(fl)
                        continue
                if len(run) >= kMinBitLoop:
                    groups.append(run)
                run = [fl]
            if len(run) >= kMinBitLoop:
                groups.append(run)
        else:
            words = {}
            for fl in singular:
                words.setdefault(lay.has_bit_of(fl) // 32, []).append(fl)
            groups = [g for g in words.values() if len(g) >= kMinBitLoop]
        return groups

    def bit_loop(self, e, lay, group, one):
        """Emits `one` for each field of `group` whose has-bit is set, in
        has-bit order, through a switch on the lowest set bit."""
        word = lay.has_bit_of(group[0]) // 32
        mask = 0
        for fl in group:
            mask |= 1 << (lay.has_bit_of(fl) % 32)
        e("for (uint32_t bits = cached_has_bits_%d & 0x%08xu; bits != 0; bits &= bits - 1) {",
          word, mask)
        e.indent()
        e("switch (std::countr_zero(bits)) {")
        for fl in sorted(group, key=lambda f: lay.has_bit_of(f)):
            sub = Emitter()
            one(fl, sub)
            text = sub.lines
            # Drop the presence test around the body: the bit is set.
            assert text[0].startswith("if (") and text[-1] == "}", text
            e("  case %d: {", lay.has_bit_of(fl) % 32)
            for line in text[1:-1]:
                e("  " + line)
            e("    break;")
            e("  }")
        e("  default:")
        e("    break;")
        e("}")
        e.outdent()
        e("}")

    def read_expr(self, i):
        lay_oneof = i.oneof
        if lay_oneof is not None:
            store = "%s_.%s" % (lay_oneof.name, i.member)
        else:
            store = i.member
        if i.is_cord:
            return store
        if i.is_string:
            return store + ".Get()"
        if i.is_message:
            return "*" + store
        return store

    def serialize_def(self, e, m):
        name = class_name(m)
        lay = self.layouts[m]
        W = "::tessera::internal::WireFormatLite"
        e("uint8_t* %s::_InternalSerialize(uint8_t* target,", name)
        e("                                ::tessera::io::EpsCopyOutputStream* stream) const {")
        e.indent()
        # Read once: the bytes written through `target` could alias them.
        for w in range(lay.has_bit_words):
            e("const uint32_t cached_has_bits_%d = _has_bits_[%d];", w, w)
        items = [(fl.number, fl) for fl in m.fields]
        for start, end, *_ in m.extension_ranges:
            items.append((start, (start, end)))
        items.sort(key=lambda x: x[0])
        def one(item, e):
            if isinstance(item, tuple):
                start, end = item
                e("if (!_extensions_.empty()) {")
                e("  target = _extensions_._InternalSerialize(&default_instance(), %d, %d, "
                  "target, stream);", start, end)
                e("}")
                return
            fl = item
            i = FieldInfo(fl, lay)
            n = fl.number
            if i.repeated:
                if i.is_message:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  const auto& msg = %s.Get(i);", i.member)
                    if fl.type == TYPE_GROUP:
                        e("  target = %s::InternalWriteGroup(%d, msg, target, stream);", W, n)
                    else:
                        self.write_message(e, "  ", n, "msg", ".", fl.message_type)
                    e("}")
                elif i.is_cord:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  const ::keel::Cord& c = %s.Get(i);", i.member)
                    if T.utf8_mode(fl) == T.UTF8_STRICT:
                        e("  %s::VerifyUtf8Cord(c, %s::SERIALIZE, \"%s\");", W, W, fl.full_name)
                    e("  target = stream->EnsureSpace(target);")
                    e("  target = %s::WriteTagToArray(%d, %s::WIRETYPE_LENGTH_DELIMITED, target);",
                      W, n, W)
                    e("  target = stream->WriteCordWithSize(c, target);")
                    e("}")
                elif i.is_spiece:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  const std::string_view s = %s.Get(i).Get();", i.member)
                    if T.utf8_mode(fl) == T.UTF8_STRICT:
                        e("  %s::VerifyUtf8String(s.data(), static_cast<int>(s.size()), "
                          "%s::SERIALIZE, \"%s\");", W, W, fl.full_name)
                    e("  target = stream->WriteString(%d, s, target);", n)
                    e("}")
                elif i.is_string:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  const std::string& s = %s.Get(i);", i.member)
                    if T.utf8_mode(fl) == T.UTF8_STRICT:
                        e("  %s::VerifyUtf8String(s.data(), static_cast<int>(s.size()), "
                          "%s::SERIALIZE, \"%s\");", W, W, fl.full_name)
                    e("  target = stream->WriteString(%d, s, target);", n)
                    e("}")
                elif i.packed:
                    e("if (_%s_cached_byte_size_ > 0) {", fl.name)
                    if fl.type in _FIXED_SIZE:
                        # Fixed-width elements (and 0/1 bools) are their own encoding.
                        e("  target = stream->WriteFixedPacked(%d, %s, target);", n, i.member)
                    else:
                        e("  target = stream->Write%sPacked(%d, %s, static_cast<int>("
                          "_%s_cached_byte_size_), target);", _WRITE[fl.type], n, i.member,
                          fl.name)
                    e("}")
                else:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  target = stream->EnsureSpace(target);")
                    e("  target = %s::Write%sToArray(%d, %s.Get(i), target);", W,
                      _WRITE[fl.type], n, i.member)
                    e("}")
                return
            cond = self.present_expr(i, local=True) if i.oneof is None else "has_%s()" % i.name
            value = self.read_expr(i)
            e("if (%s) {", cond)
            if i.is_cord:
                if T.utf8_mode(fl) == T.UTF8_STRICT:
                    e("  %s::VerifyUtf8Cord(%s, %s::SERIALIZE, \"%s\");", W, value, W,
                      fl.full_name)
                # Written without flattening; large chunks are shared with the
                # stream when it can take them.
                e("  target = stream->EnsureSpace(target);")
                e("  target = %s::WriteTagToArray(%d, %s::WIRETYPE_LENGTH_DELIMITED, target);",
                  W, n, W)
                e("  target = stream->WriteCordWithSize(%s, target);", value)
            elif i.is_spiece:
                e("  const std::string_view s = %s;", value)
                if T.utf8_mode(fl) == T.UTF8_STRICT:
                    e("  %s::VerifyUtf8String(s.data(), static_cast<int>(s.size()), "
                      "%s::SERIALIZE, \"%s\");", W, W, fl.full_name)
                e("  target = stream->WriteString(%d, s, target);", n)
            elif i.is_string:
                e("  const std::string& s = %s;", value)
                if T.utf8_mode(fl) == T.UTF8_STRICT:
                    e("  %s::VerifyUtf8String(s.data(), static_cast<int>(s.size()), "
                      "%s::SERIALIZE, \"%s\");", W, W, fl.full_name)
                e("  target = stream->WriteStringMaybeAliased(%d, s, target);", n)
            elif i.is_message:
                if fl.type == TYPE_GROUP:
                    e("  target = %s::InternalWriteGroup(%d, %s, target, stream);", W, n, value)
                else:
                    self.write_message(e, "  ", n, value[1:], "->", fl.message_type)
            else:
                e("  target = stream->EnsureSpace(target);")
                e("  target = %s::Write%sToArray(%d, %s, target);", W, _WRITE[fl.type], n,
                  value)
            e("}")

        # Runs of consecutive fields whose has-bits follow their numbers are
        # written by a loop over the set bits: few of a long run are present.
        groups = self.has_bit_groups(m, lay, ordered=True)
        first = {g[0]: g for g in groups}
        grouped = {fl for g in groups for fl in g}
        for _, item in items:
            if isinstance(item, tuple) or item not in grouped:
                one(item, e)
            elif item in first:
                self.bit_loop(e, lay, first[item], one)
        e("if (__builtin_expect(_internal_metadata_.have_unknown_fields(), false)) {")
        e("  target = ::tessera::internal::WireFormat::InternalSerializeUnknownFieldsToArray(")
        e("      _internal_metadata_.unknown_fields<::tessera::UnknownFieldSet>(")
        e("          ::tessera::UnknownFieldSet::default_instance),")
        e("      target, stream);")
        e("}")
        e("return target;")
        e.outdent()
        e("}")
        e("")

    def write_message(self, e, pad, number, obj, access, msg_type):
        """Writes a present sub-message: tag, cached size, fields. Generated
        value types are final, so the calls bind directly."""
        W = "::tessera::internal::WireFormatLite"
        if T.hand_written_header(msg_type) is not None:
            ref = obj if access == "." else "*" + obj
            e("%starget = %s::InternalWriteMessage(%d, %s, %s%sGetCachedSize(), target, stream);",
              pad, W, number, ref, obj, access)
            return
        e("%starget = stream->EnsureSpace(target);", pad)
        e("%starget = %s::WriteTagToArray(%d, %s::WIRETYPE_LENGTH_DELIMITED, target);", pad, W,
          number, W)
        e("%starget = ::tessera::io::CodedOutputStream::WriteVarint32ToArray(", pad)
        e("%s    static_cast<uint32_t>(%s%sGetCachedSize()), target);", pad, obj, access)
        e("%starget = %s%s_InternalSerialize(target, stream);", pad, obj, access)

    def parse_def(self, e, m):
        name = class_name(m)
        lay = self.layouts[m]
        e("const char* %s::_InternalParse(const char* ptr,", name)
        e("                                ::tessera::internal::ParseContext* ctx) {")
        req = [fl for fl in m.fields if fl.is_required]
        if not req:
            e("  return ::tessera::internal::TcParser::ParseLoop(this, ptr, ctx, &_table_.header);")
        else:
            e("  ptr = ::tessera::internal::TcParser::ParseLoop(this, ptr, ctx, &_table_.header);")
            checks = " || ".join("(_has_bits_[%d] & 0x%08xu) == 0" % (
                lay.has_bit_of(fl) // 32, 1 << (lay.has_bit_of(fl) % 32)) for fl in req)
            e("  if (%s) ctx->SetMissingRequiredFields();", checks)
            e("  return ptr;")
        e("}")
        e("")

    def verify_def(self, e, m):
        """The eager verifier: nested messages through their own verifiers,
        packed runs and strict UTF-8 strings by the leaf verifiers, int32
        fields by the canonical-form rule, extensions through the registry
        and required fields tracked."""
        name = class_name(m)
        V = "::tessera::internal::"
        pairs = []
        mask = 0
        required = []
        enum_checks = []
        for fl in sorted(m.fields, key=lambda f: f.number):
            tag = T.field_tag(fl)
            if fl.type in (TYPE_MESSAGE, TYPE_GROUP):
                pairs.append((tag, "&%s::InternalVerify" % qualified(fl.message_type)))
            elif fl.type in (9, 12):
                if T.utf8_mode(fl) == T.UTF8_STRICT:
                    pairs.append((tag, "&%sEagerVerifyUtf8String" % V))
            elif fl.is_repeated and field_is_packed(fl):
                if fl.type in (5, TYPE_ENUM):
                    pairs.append((tag, "&%sEagerVerifyPackedInt32" % V))
                elif fl.type not in _FIXED_SIZE:
                    pairs.append((tag, "&%sEagerVerifyPackedVarint" % V))
            if fl.type == 5 and 1 <= fl.number <= 64:
                mask |= 1 << (fl.number % 64)
            if fl.is_required:
                required.append(fl)
                if fl.type == TYPE_ENUM and fl.enum_type.is_closed:
                    enum_checks.append((tag, "&%s_IsValid" % qualified(fl.enum_type)))
        ranges = []
        for a, b, *_ in sorted(m.extension_ranges, key=lambda r: r[0]):
            if ranges and ranges[-1][1] == a:
                ranges[-1] = (ranges[-1][0], b)
            else:
                ranges.append((a, b))
        e("const char* %s::InternalVerify(const char* ptr, ::tessera::internal::ParseContext* ctx) {",
          name)
        e.indent()
        pairs.sort()
        if pairs:
            e("static constexpr %sEagerVerifyPair kPairs[] = {", V)
            for tag, fn in pairs:
                e("    {%du, %s},", tag, fn)
            e("};")
        if ranges:
            e("static constexpr %sEagerVerifyExtensionRange kRanges[] = {", V)
            for a, b in ranges:
                e("    {%du, %du},", a, b)
            e("};")
            e("static const %sEagerVerifyExtensionRanges kRangeSet = {kRanges, %d, "
              "&_%s_default_instance_._instance};", V, len(ranges), name)
        req_mask = 0
        big_required = any(fl.number > 64 for fl in required)
        if required and not big_required:
            for fl in required:
                req_mask |= 1 << (fl.number % 64)
            tags = sorted(T.field_tag(fl) for fl in required)
            e("static constexpr uint32_t kRequiredTags[] = {%s};",
              ", ".join("%du" % t for t in tags))
            e("static constexpr %sEagerVerifyRequired kRequired = {0x%xu, kRequiredTags, %d};", V,
              req_mask, len(tags))
        if enum_checks and required and not big_required:
            e("static constexpr %sEagerVerifyEnumCheck kEnumChecks[] = {", V)
            for tag, fn in sorted(enum_checks):
                e("    {%du, %s},", tag, fn)
            e("};")
        has_required = bool(required) and not big_required
        pair_arg = "kPairs[0]" if len(pairs) == 1 else "{kPairs, %d}" % len(pairs)
        mask_arg = "0x%xu" % mask
        if has_required and (pairs or ranges or mask or enum_checks):
            e("static constexpr %sEagerVerifyParameters kParameters = {%s, %d, %s, %s, &kRequired, %s, %d};",
              V, "kPairs" if pairs else "nullptr", len(pairs), "&kRangeSet" if ranges else "nullptr",
              mask_arg, "kEnumChecks" if enum_checks else "nullptr", len(enum_checks))
            e("return %sEagerVerifyWithParameters(ptr, ctx, kParameters);", V)
        elif has_required:
            e("return %sEagerVerifyWithTableJ(ptr, ctx, kRequired);", V)
        elif ranges and (mask or not pairs):
            if mask:
                e("static constexpr %sEagerVerifyParameters kParameters = {%s, %d, &kRangeSet, %s, nullptr, "
                  "nullptr, 0};", V, "kPairs" if pairs else "nullptr", len(pairs), mask_arg)
                e("return %sEagerVerifyWithParameters(ptr, ctx, kParameters);", V)
            else:
                e("return %sEagerVerifyWithTableI(ptr, ctx, kRangeSet);", V)
        elif ranges:
            e("return %sEagerVerifyWithTableG(ptr, ctx, {kPairs, %d}, kRangeSet);", V, len(pairs))
        elif pairs and mask:
            if len(pairs) == 1:
                e("return %sEagerVerifyWithTableC(ptr, ctx, %s, %s);", V, pair_arg, mask_arg)
            else:
                e("return %sEagerVerifyWithTableF(ptr, ctx, %s, %s);", V, pair_arg, mask_arg)
        elif pairs:
            if len(pairs) == 1:
                e("return %sEagerVerifyWithTableA(ptr, ctx, %s);", V, pair_arg)
            else:
                e("return %sEagerVerifyWithTableD(ptr, ctx, %s);", V, pair_arg)
        elif mask:
            e("return %sEagerVerifyGroup(ptr, ctx, %s);", V, mask_arg)
        else:
            e("return %sEagerVerifyMessage(ptr, ctx);", V)
        e.outdent()
        e("}")
        e("")

    def swap_def(self, e, m, by_layout):
        name = class_name(m)
        lay = self.layouts[m]
        e("void %s::InternalSwap(%s* other) {", name, name)
        e("  using std::swap;")
        if self.extendable(m):
            e("  _extensions_.InternalSwap(&other->_extensions_);")
        e("  _internal_metadata_.InternalSwap(&other->_internal_metadata_);")
        for w in range(lay.has_bit_words):
            e("  swap(_has_bits_[%d], other->_has_bits_[%d]);", w, w)
        for i in by_layout:
            if i.repeated:
                e("  %s.InternalSwap(&other->%s);", i.member, i.member)
            elif i.is_cord:
                e("  %s.swap(other->%s);", i.member, i.member)
            elif i.is_spiece:
                e("  %s.InternalSwap(&other->%s);", i.member, i.member)
            elif i.is_string:
                e("  ::tessera::internal::ArenaStringPtr::InternalSwap(&%s, &other->%s);",
                  i.member, i.member)
            else:
                e("  swap(%s, other->%s);", i.member, i.member)
        for o in lay.oneofs:
            oi = lay.oneofs.index(o)
            e("  swap(%s_, other->%s_);", o.name, o.name)
            e("  swap(_oneof_case_[%d], other->_oneof_case_[%d]);", oi, oi)
        e("}")
        e("")

    # Parse table.
    def table_def(self, e, m):
        name = class_name(m)
        lay = self.layouts[m]
        tbl = self.tables[m]
        tt = name + "::TableType_"
        words = T.lookup_words(tbl)
        e("constinit const %s %s::_table_ = {", tt, name)
        e.indent()
        e("{")
        e.indent()
        e("%s,  // has-bits offset", "offsetof(%s, _has_bits_)" % name if lay.has_bit_words
          else "0")
        e("%s,  // extension offset", "offsetof(%s, _extensions_)" % name
          if self.extendable(m) else "0")
        e("%d,  // max field number", tbl.max_field_number)
        e("%d,  // fast index mask", ((1 << tbl.log2) - 1) << 3)
        e("0,")
        e("offsetof(%s, field_lookup_table),", tt)
        e("0x%08xu,  // skipmap", tbl.skipmap32)
        e("offsetof(%s, field_entries),", tt)
        e("%d,  // field entries", len(tbl.entries))
        e("%d,  // aux entries", max(1, len(tbl.aux)))
        e("offsetof(%s, aux_entries),", tt)
        e("0,")
        e("&_%s_default_instance_._instance,", name)
        e("::tessera::internal::TcParser::GenericFallback,")
        e.outdent()
        e("},")
        e("{")
        e.indent()
        for slot in tbl.fast:
            if slot is None:
                e("{::tessera::internal::TcParser::MiniParse, {}},")
            elif slot.field is None:
                e("{::tessera::internal::TcParser::%s, "
                  "::tessera::internal::TcFieldData::EndGroup(%d, %d)},",
                  slot.name, slot.coded_tag, slot.data)
            else:
                e("{::tessera::internal::TcParser::%s, {%d, %d, %d, %s}},", slot.name,
                  slot.coded_tag, slot.has_bit, slot.aux,
                  self.offset_expr(m, slot.field))
        e.outdent()
        e("},")
        e("{%s},", ", ".join("0x%x" % w for w in words))
        e("{")
        e.indent()
        if not tbl.entries:
            e("{0, 0, 0, 0},")
        for entry in tbl.entries:
            fl = entry.field
            i = FieldInfo(fl, lay)
            if i.oneof is not None:
                has = "static_cast<int32_t>(offsetof(%s, _oneof_case_) + %d)" % (
                    name, 4 * lay.oneofs.index(i.oneof))
            elif entry.has_bit is not None:
                has = "static_cast<int32_t>(offsetof(%s, _has_bits_) * 8 + %d)" % (
                    name, entry.has_bit)
            else:
                has = "-1" if lay.has_bit_words else "0"
            e("{static_cast<uint32_t>(%s), %s, %d, 0x%04x},  // %s", self.offset_expr(m, fl),
              has, entry.aux_idx, entry.type_card, fl.name)
        e.outdent()
        e("},")
        e("{")
        e.indent()
        if not tbl.aux:
            e("{},")
        for kind, value in tbl.aux:
            if kind == T.AUX_PARSE_TABLE:
                e("{&%s::_table_.header},", qualified(value))
            elif kind == T.AUX_DEFAULT_INSTANCE:
                e("{static_cast<const ::tessera::MessageLite*>(&%s_default_instance_._instance)},"
                  % self.default_ref(value))
            elif kind == T.AUX_ENUM_RANGE:
                e("{::tessera::internal::TcParseTableBase::FieldAux::EnumRange{%d, %d}},",
                  value[0], value[1])
            elif kind == T.AUX_ENUM_VALIDATOR:
                e("{%s_validation_data},", qualified(value))
            else:
                e("{},")
        e.outdent()
        e("},")
        if tbl.names:
            e("{%s},", ", ".join(str(b if b < 128 else b - 256) for b in tbl.names))
        else:
            e("{0},")
        e.outdent()
        e("};")
        e("")

    def default_ref(self, msg):
        ns = ns_of(msg.file.package)
        return "::" + (ns + "::" if ns else "") + "_" + class_name(msg)

    def offset_expr(self, m, fl):
        name = class_name(m)
        if in_real_oneof(fl):
            return "offsetof(%s, %s_)" % (name, m.oneofs[fl.oneof_index].name)
        return "offsetof(%s, %s_)" % (name, fl.name)

    # File record.
    def descriptor_table(self, e):
        f = self.file
        fid = self.id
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
        n = len(self.reflective)
        e("::tessera::Metadata file_level_metadata_%s[%d];", fid, max(1, n))
        e("const ::tessera::EnumDescriptor* file_level_enum_descriptors_%s[%d];", fid,
          max(1, len(self.enums)))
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


def _camel(name):
    stripped = name.lstrip("_")
    out = ["_" * (len(name) - len(stripped))]
    up = True
    for ch in stripped:
        if ch == "_":
            up = True
        elif up:
            out.append(ch.upper())
            up = False
        else:
            out.append(ch)
    return "".join(out)


def _may_be_uninitialized(msg, seen=None):
    """Whether a message can fail IsInitialized: it or something it can hold
    has required fields or extension ranges."""
    seen = seen if seen is not None else set()
    if msg in seen:
        return False
    seen.add(msg)
    if msg.extension_ranges or any(f.is_required for f in msg.fields):
        return True
    return any(f.type in (TYPE_MESSAGE, TYPE_GROUP) and
               _may_be_uninitialized(f.message_type, seen) for f in msg.fields)


def generate(f, loader):
    g = Generator(f, loader)
    base = f.name[:-len(".proto")]
    return {base + ".pb.h": g.header(), base + ".pb.cc": g.source()}
