"""Option interpretation and default-value text.

Options are interpreted against the options messages of the descriptor
schema (and the extensions of them that the file can see), into MsgValue
trees that the encoder writes as the options fields of the description.
"""

import math
import struct

from .errors import CompileError
from .model import (Field, Message, PACKABLE, TYPE_BOOL, TYPE_BYTES, TYPE_DOUBLE, TYPE_ENUM,
                    TYPE_FIXED32, TYPE_FIXED64, TYPE_FLOAT, TYPE_GROUP, TYPE_INT32, TYPE_INT64,
                    TYPE_MESSAGE, TYPE_NAMES, TYPE_SFIXED32, TYPE_SFIXED64, TYPE_SINT32,
                    TYPE_SINT64, TYPE_STRING, TYPE_UINT32, TYPE_UINT64)

_INT_RANGES = {
    TYPE_INT32: (-2**31, 2**31 - 1), TYPE_SFIXED32: (-2**31, 2**31 - 1),
    TYPE_SINT32: (-2**31, 2**31 - 1),
    TYPE_INT64: (-2**63, 2**63 - 1), TYPE_SFIXED64: (-2**63, 2**63 - 1),
    TYPE_SINT64: (-2**63, 2**63 - 1),
    TYPE_UINT32: (0, 2**32 - 1), TYPE_FIXED32: (0, 2**32 - 1),
    TYPE_UINT64: (0, 2**64 - 1), TYPE_FIXED64: (0, 2**64 - 1),
}
_INT_TYPE_NAMES = {t: TYPE_NAMES[t] for t in _INT_RANGES}


class MsgValue:
    """Values of one message: (field, value) in the order they were set."""

    def __init__(self, message_type):
        self.type = message_type
        self.entries = []

    def get(self, field):
        for f, v in self.entries:
            if f is field:
                return v
        return None

    def has(self, field):
        return any(f is field for f, _ in self.entries)

    def is_empty(self):
        return not self.entries


def simple_dtoa(v):
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    s = "%.15g" % v
    if float(s) != v:
        s = "%.17g" % v
    return s


def _to_float32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def simple_ftoa(v):
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    s = "%.6g" % v
    if _to_float32(float(s)) != v:
        s = "%.9g" % v
    return s


def c_escape(data):
    out = []
    for b in data:
        ch = chr(b)
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\"":
            out.append("\\\"")
        elif ch == "'":
            out.append("\\'")
        elif ch == "\\":
            out.append("\\\\")
        elif b < 0x20 or b >= 0x7F:
            out.append("\\%03o" % b)
        else:
            out.append(ch)
    return "".join(out)


def _err(r, loc, msg):
    raise CompileError(r.file.name, loc.line, loc.col, msg)


def convert_scalar(r, fld, value, what, in_aggregate=False):
    """Turns a written value into the Python value of field `fld`'s type."""
    t = fld.type
    loc = value.loc
    if t in _INT_RANGES:
        if value.kind != "int":
            _err(r, loc, "Value must be integer for %s option \"%s\"." %
                 (_INT_TYPE_NAMES[t], what))
        lo, hi = _INT_RANGES[t]
        if not lo <= value.value <= hi:
            _err(r, loc, "Value out of range for %s option \"%s\"." %
                 (_INT_TYPE_NAMES[t], what))
        return value.value
    if t in (TYPE_DOUBLE, TYPE_FLOAT):
        if value.kind in ("int", "float"):
            v = float(value.value)
        elif value.kind == "ident" and value.value in ("inf", "infinity", "nan"):
            v = float(value.value.replace("infinity", "inf"))
        else:
            _err(r, loc, "Value must be number for %s option \"%s\"." %
                 ("double" if t == TYPE_DOUBLE else "float", what))
        return _to_float32(v) if t == TYPE_FLOAT else v
    if t == TYPE_BOOL:
        if value.kind == "ident" and value.value in ("true", "false"):
            return value.value == "true"
        if in_aggregate:
            if value.kind == "ident" and value.value in ("True", "t", "False", "f"):
                return value.value in ("True", "t")
            if value.kind == "int" and value.value in (0, 1):
                return value.value == 1
        _err(r, loc, "Value must be \"true\" or \"false\" for boolean option \"%s\"." % what)
    if t in (TYPE_STRING, TYPE_BYTES):
        if value.kind != "string":
            _err(r, loc, "Value must be quoted string for string option \"%s\"." % what)
        if t == TYPE_STRING:
            try:
                value.value.decode("utf-8")
            except UnicodeDecodeError:
                _err(r, loc, "String option \"%s\" is not valid UTF-8." % what)
        return value.value
    if t == TYPE_ENUM:
        e = fld.enum_type
        if value.kind == "ident":
            ev = e.value_by_name(value.value)
            if ev is None:
                _err(r, loc, "Enum type \"%s\" has no value named \"%s\" for option \"%s\"."
                     % (e.full_name, value.value, what))
            return ev.number
        if in_aggregate and value.kind == "int":
            if not -2**31 <= value.value < 2**31:
                _err(r, loc, "Value out of range for enum option \"%s\"." % what)
            return value.value
        _err(r, loc, "Value must be identifier for enum-valued option \"%s\"." % what)
    raise AssertionError("unexpected type %d" % t)


def _aggregate(r, msg_type, entries, scope_name, what):
    out = MsgValue(msg_type)
    for entry in entries:
        if entry.is_extension:
            if "/" in entry.name:
                _err(r, entry.loc, "Type URLs are not supported in option values.")
            fld = r.resolve_name(entry.name, scope_name, entry.loc,
                                 lambda o: isinstance(o, Field) and o.is_extension)
            if fld.extendee is not msg_type:
                _err(r, entry.loc, "Extension \"%s\" does not extend \"%s\"." %
                     (entry.name, msg_type.full_name))
        else:
            fld = msg_type.field_by_name(entry.name)
            if fld is None:
                # Groups are written by their type name.
                fld = next((f for f in msg_type.fields
                            if f.is_group and f.message_type.name == entry.name), None)
            if fld is None:
                _err(r, entry.loc, "Error while parsing option value for \"%s\": Message type "
                     "\"%s\" has no field named \"%s\"." % (what, msg_type.full_name,
                                                           entry.name))
        if len(entry.values) != 1 and not fld.is_repeated:
            _err(r, entry.loc, "Error while parsing option value for \"%s\": Field \"%s\" "
                 "is not repeated." % (what, fld.name))
        for v in entry.values:
            if fld.type in (TYPE_MESSAGE, TYPE_GROUP):
                if v.kind != "aggregate":
                    _err(r, v.loc, "Error while parsing option value for \"%s\": Expected "
                         "\"{\"." % what)
                val = _aggregate(r, fld.message_type, v.value, scope_name, what)
            else:
                if v.kind == "aggregate":
                    _err(r, v.loc, "Error while parsing option value for \"%s\": Field "
                         "\"%s\" is not a message." % (what, fld.name))
                val = convert_scalar(r, fld, v, what, in_aggregate=True)
            if not fld.is_repeated and out.has(fld):
                _err(r, entry.loc, "Error while parsing option value for \"%s\": Non-repeated "
                     "field \"%s\" is specified multiple times." % (what, fld.name))
            out.entries.append((fld, val))
    return out


def interpret(r, stmts, options_type_name, scope_name, target=None):
    """Interprets option statements into a MsgValue of the named options type."""
    if not stmts and target is None:
        return None
    dfile = r.loader.descriptor_file(r.file)
    opt_type = r.loader.symbols.get(options_type_name, (None,))[0]
    if dfile is r.file:
        opt_type = next(m for m in r.file.all_messages() if m.full_name == options_type_name)
    if not isinstance(opt_type, Message):
        raise CompileError(r.file.name, 1, 1, "Options type %s not found." % options_type_name)
    root = target or MsgValue(opt_type)
    for st in stmts:
        cur = root
        cur_type = opt_type
        shown = []
        for i, (text, is_ext, loc) in enumerate(st.parts):
            shown.append("(%s)" % text if is_ext else text)
            what = ".".join(shown)
            if is_ext:
                fld = r.resolve_name(text, scope_name, loc,
                                     lambda o: isinstance(o, Field) and o.is_extension)
                if fld.extendee is not cur_type:
                    _err(r, loc, "Option \"%s\" is an extension of \"%s\", not of \"%s\"." %
                         (what, fld.extendee.full_name, cur_type.full_name) if i else
                         "\"%s\" is not an extension of \"%s\"." % (text, cur_type.full_name))
            else:
                fld = cur_type.field_by_name(text)
                if fld is None:
                    _err(r, loc, "Option \"%s\" unknown. Ensure that your proto definition "
                         "file imports the proto which defines the option." % what
                         if i == 0 else "Option field \"%s\" is not a field or extension "
                         "of message \"%s\"." % (text, cur_type.name))
                if fld.name == "uninterpreted_option":
                    _err(r, loc, "Option \"uninterpreted_option\" is not allowed.")
                if fld.name == "map_entry" and cur_type.full_name == "tessera.MessageOptions":
                    _err(r, loc, "map_entry should not be set explicitly. Use map<KeyType, "
                         "ValueType> instead.")
            last = i == len(st.parts) - 1
            if not last:
                if fld.type not in (TYPE_MESSAGE, TYPE_GROUP):
                    _err(r, loc, "Option \"%s\" is an atomic type, not a message." % what)
                if fld.is_repeated:
                    _err(r, loc, "Option field \"%s\" is a repeated message. Repeated message "
                         "options must be initialized using an aggregate value." % what)
                sub = cur.get(fld)
                if sub is None:
                    sub = MsgValue(fld.message_type)
                    cur.entries.append((fld, sub))
                cur = sub
                cur_type = fld.message_type
                continue
            if fld.type in (TYPE_MESSAGE, TYPE_GROUP):
                if st.value.kind != "aggregate":
                    _err(r, st.value.loc, "Option \"%s\" is a message. To set the entire "
                         "message, use syntax like \"%s = { <proto text format> }\". To set "
                         "fields within it, use syntax like \"%s.foo = value\"." %
                         (what, what, what))
                val = _aggregate(r, fld.message_type, st.value.value, scope_name, what)
                if not fld.is_repeated and cur.has(fld):
                    existing = cur.get(fld)
                    existing.entries.extend(val.entries)
                    continue
            else:
                if st.value.kind == "aggregate":
                    _err(r, st.value.loc, "Option \"%s\" is an atomic type, not a message." %
                         what)
                val = convert_scalar(r, fld, st.value, what)
            if not fld.is_repeated and cur.has(fld):
                _err(r, loc, "Option \"%s\" was already set." % what)
            cur.entries.append((fld, val))
    return root


def _field_has(mv, name):
    return mv is not None and any(f.name == name for f, _ in mv.entries)


def interpret_file(r):
    f = r.file
    f.interpreted_options = interpret(r, f.options, "tessera.FileOptions", f.package)
    for m in f.all_messages():
        target = None
        if m.is_map_entry:
            target = interpret(r, [], "tessera.MessageOptions", m.full_name,
                               target=_new_options(r, "tessera.MessageOptions"))
            mo = target.type
            target.entries.append((mo.field_by_name("map_entry"), True))
        m.interpreted_options = interpret(r, m.options, "tessera.MessageOptions",
                                          m.full_name, target)
        for fld in m.fields + m.extensions:
            _field_options(r, fld, m.full_name)
        for o in m.oneofs:
            o.interpreted_options = interpret(r, o.options, "tessera.OneofOptions",
                                              m.full_name + "." + o.name)
        for rng in m.extension_ranges:
            rng[4] = interpret(r, rng[2], "tessera.ExtensionRangeOptions", m.full_name)
        for e in m.enums:
            _enum_options(r, e)
    for fld in f.extensions:
        _field_options(r, fld, f.package)
    for e in f.enums:
        _enum_options(r, e)
    for s in f.services:
        s.interpreted_options = interpret(r, s.options, "tessera.ServiceOptions", s.full_name)
        for meth in s.methods:
            meth.interpreted_options = interpret(r, meth.options, "tessera.MethodOptions",
                                                 s.full_name + "." + meth.name)


def _new_options(r, name):
    dfile = r.loader.descriptor_file(r.file)
    t = next(m for m in dfile.all_messages() if m.full_name == name)
    return MsgValue(t)


def _field_options(r, fld, scope_name):
    fld.interpreted_options = interpret(r, fld.options, "tessera.FieldOptions",
                                        scope_name + "." + fld.name if scope_name else fld.name)
    opts = fld.interpreted_options
    if _field_has(opts, "packed"):
        if not fld.is_repeated or fld.type not in PACKABLE:
            loc = next(o.loc for o in fld.options if o.parts[0][0] == "packed")
            _err(r, loc, "[packed = true] can only be specified for repeated primitive "
                 "fields.")
    if _field_has(opts, "lazy") and fld.type != TYPE_MESSAGE:
        loc = next(o.loc for o in fld.options if o.parts[0][0] == "lazy")
        _err(r, loc, "[lazy = true] can only be specified for submessage fields.")


def _enum_options(r, e):
    e.interpreted_options = interpret(r, e.options, "tessera.EnumOptions", e.full_name)
    for v in e.values:
        v.interpreted_options = interpret(r, v.options, "tessera.EnumValueOptions",
                                          e.parent.prefix() + v.name)


def field_is_packed(fld):
    """Whether a repeated field is written packed."""
    if not fld.is_repeated or fld.type not in PACKABLE:
        return False
    opts = fld.interpreted_options
    if opts is not None:
        for f, v in opts.entries:
            if f.name == "packed" and f.containing.full_name == "tessera.FieldOptions":
                return bool(v)
    return fld.scope.file.syntax == "tessera3"


def default_text(r, fld):
    """The text of a declared default as the description stores it."""
    v = fld.default
    if fld.scope.file.syntax == "tessera3":
        _err(r, v.loc, "Explicit default values are not allowed in tessera3.")
    if fld.is_repeated:
        _err(r, v.loc, "Repeated fields can't have default values.")
    if fld.type in (TYPE_MESSAGE, TYPE_GROUP):
        _err(r, v.loc, "Messages can't have default values.")
    if v.kind == "aggregate":
        _err(r, v.loc, "Expected default value.")
    val = convert_scalar(r, fld, v, "default")
    t = fld.type
    if t in _INT_RANGES:
        return str(val).encode()
    if t == TYPE_DOUBLE:
        return simple_dtoa(val).encode()
    if t == TYPE_FLOAT:
        return simple_ftoa(val).encode()
    if t == TYPE_BOOL:
        return b"true" if val else b"false"
    if t == TYPE_STRING:
        return val
    if t == TYPE_BYTES:
        return c_escape(val).encode()
    if t == TYPE_ENUM:
        return v.value.encode()
    raise AssertionError(t)


def default_value(fld):
    """The default of a field as a Python value (for code generation)."""
    t = fld.type
    text = getattr(fld, "default_text", None)
    if fld.type == TYPE_ENUM:
        if text is not None:
            return fld.enum_type.value_by_name(text.decode()).number
        return fld.enum_type.values[0].number
    if text is None:
        if t in (TYPE_DOUBLE, TYPE_FLOAT):
            return 0.0
        if t == TYPE_BOOL:
            return False
        if t in (TYPE_STRING, TYPE_BYTES):
            return b""
        return 0
    return _default_from_written(fld)


def _default_from_written(fld):
    v = fld.default
    t = fld.type
    if t in (TYPE_DOUBLE, TYPE_FLOAT):
        if v.kind == "ident":
            x = float(v.value.replace("infinity", "inf"))
        else:
            x = float(v.value)
        return _to_float32(x) if t == TYPE_FLOAT else x
    if t == TYPE_BOOL:
        return v.value == "true"
    if t in (TYPE_STRING, TYPE_BYTES):
        return v.value
    return v.value
