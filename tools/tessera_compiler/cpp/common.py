"""What every part of the C++ generator shares: C++ names and literals of
schema objects, the line emitter, what the generator needs of a field, and
the state of the file being generated."""

from .. import tables as T
from ..errors import CompileError
from ..layout import Layout, in_real_oneof, has_presence
from ..model import (TYPE_BOOL, TYPE_BYTES, TYPE_DOUBLE, TYPE_ENUM, TYPE_FIXED32, TYPE_FIXED64,
                     TYPE_FLOAT, TYPE_GROUP, TYPE_INT32, TYPE_INT64, TYPE_MESSAGE,
                     TYPE_SFIXED32, TYPE_SFIXED64, TYPE_SINT32, TYPE_SINT64, TYPE_STRING,
                     TYPE_UINT32, TYPE_UINT64)
from ..options import default_value, field_is_packed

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

# The C++ type of each scalar field type's values.
CPP_TYPES = {
    TYPE_DOUBLE: "double", TYPE_FLOAT: "float", TYPE_INT64: "int64_t", TYPE_UINT64: "uint64_t",
    TYPE_INT32: "int32_t", TYPE_FIXED64: "uint64_t", TYPE_FIXED32: "uint32_t",
    TYPE_BOOL: "bool", TYPE_UINT32: "uint32_t", TYPE_SFIXED32: "int32_t",
    TYPE_SFIXED64: "int64_t", TYPE_SINT32: "int32_t", TYPE_SINT64: "int64_t",
    TYPE_ENUM: "int",
}
# The name of each scalar field type in WireFormatLite's writers and sizes.
WRITE_NAME = {
    TYPE_DOUBLE: "Double", TYPE_FLOAT: "Float", TYPE_INT64: "Int64", TYPE_UINT64: "UInt64",
    TYPE_INT32: "Int32", TYPE_FIXED64: "Fixed64", TYPE_FIXED32: "Fixed32", TYPE_BOOL: "Bool",
    TYPE_UINT32: "UInt32", TYPE_ENUM: "Enum", TYPE_SFIXED32: "SFixed32",
    TYPE_SFIXED64: "SFixed64", TYPE_SINT32: "SInt32", TYPE_SINT64: "SInt64",
}
# The encoded size of the fixed-width types (bools are one byte, 0 or 1).
FIXED_SIZE = {
    TYPE_DOUBLE: 8, TYPE_FLOAT: 4, TYPE_FIXED64: 8, TYPE_FIXED32: 4, TYPE_BOOL: 1,
    TYPE_SFIXED32: 4, TYPE_SFIXED64: 8,
}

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
    if t in (TYPE_INT64, TYPE_SFIXED64, TYPE_SINT64):
        if v == -2**63:
            return "(-int64_t{9223372036854775807} - 1)"
        return "int64_t{%d}" % v
    if t in (TYPE_UINT64, TYPE_FIXED64):
        return "uint64_t{%du}" % v
    if t in (TYPE_UINT32, TYPE_FIXED32):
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
        self.is_string = t in (TYPE_STRING, TYPE_BYTES) and not fld.is_map()
        # Strings asking for cord or string-piece storage; extensions keep
        # std::string whatever they ask.
        ct = T.ctype(fld) if self.is_string and not fld.is_extension else T.CTYPE_STRING
        self.is_cord = ct == T.CTYPE_CORD
        self.is_spiece = ct == T.CTYPE_STRING_PIECE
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
        self.scalar = CPP_TYPES.get(t)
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
        if self.t in (TYPE_DOUBLE, TYPE_FLOAT):
            return cpp_double(self.default, self.t == TYPE_FLOAT)
        if self.t == TYPE_BOOL:
            return "true" if self.default else "false"
        return cpp_int(self.default, self.t)

    def value_type(self):
        if self.is_enum:
            return self.enum
        return self.scalar


class FileState:
    """The file being generated: its messages in the walk order of its
    metadata, their layouts and parse tables, its enums."""

    def __init__(self, f):
        self.file = f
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

    def infos(self, m):
        lay = self.layouts[m]
        return [FieldInfo(fl, lay) for fl in m.fields]

    def extendable(self, m):
        return bool(m.extension_ranges)

    def open_ns(self, e):
        if self.ns:
            e("namespace %s {", self.ns)

    def close_ns(self, e):
        if self.ns:
            e("}  // namespace %s", self.ns)

    def default_ref(self, msg):
        ns = ns_of(msg.file.package)
        return "::" + (ns + "::" if ns else "") + "_" + class_name(msg)


class Part:
    """One kind of code of the file (messages, enums, extensions, tables);
    the parts share the file's state."""

    def __init__(self, fs):
        self.fs = fs


def present_expr(i, prefix="", local=False):
    """The C++ test of whether field `i` is present (`prefix` names the
    object; `local` reads the has-bits from the serializers' copies)."""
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
    if i.t in (TYPE_DOUBLE, TYPE_FLOAT):
        # -0.0 is present: its bits are not zero.
        bits = "uint64_t" if i.t == TYPE_DOUBLE else "uint32_t"
        return "std::bit_cast<%s>(%s%s) != 0" % (bits, prefix, i.member)
    return "%s%s != 0" % (prefix, i.member)

def keeps_oneof_messages(lay):
    """Whether the class keeps a cleared oneof sub-message for reuse: it
    has a oneof with a message member."""
    return any(fl.type in (TYPE_MESSAGE, TYPE_GROUP) for o in lay.oneofs for fl in o.fields)


def camel(name):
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


def may_be_uninitialized(msg, seen=None):
    """Whether a message can fail IsInitialized: it or something it can hold
    has required fields or extension ranges."""
    seen = seen if seen is not None else set()
    if msg in seen:
        return False
    seen.add(msg)
    if msg.extension_ranges or any(f.is_required for f in msg.fields):
        return True
    return any(f.type in (TYPE_MESSAGE, TYPE_GROUP) and
               may_be_uninitialized(f.message_type, seen) for f in msg.fields)
