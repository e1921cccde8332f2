"""Writes a resolved file as a serialized FileDescriptorProto.

The field numbers are those of the descriptor schema; every field is written
in ascending number order, as the generated classes write them, so the bytes
survive a parse and serialize through those classes unchanged. Length
prefixes are minimal varints.
"""

import struct

from .model import (TYPE_BOOL, TYPE_BYTES, TYPE_DOUBLE, TYPE_ENUM, TYPE_FIXED32, TYPE_FIXED64,
                    TYPE_FLOAT, TYPE_GROUP, TYPE_INT32, TYPE_INT64, TYPE_MESSAGE, TYPE_SFIXED32,
                    TYPE_SFIXED64, TYPE_SINT32, TYPE_SINT64, TYPE_STRING, TYPE_UINT32,
                    TYPE_UINT64, WIRE_TYPE)
from .options import field_is_packed


def varint(v):
    if v < 0:
        v += 1 << 64
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def tag(number, wire):
    return varint((number << 3) | wire)


def zigzag(v, bits):
    return ((v << 1) ^ (v >> (bits - 1))) & ((1 << bits) - 1)


class Writer:
    def __init__(self):
        self.parts = []

    def bytes_field(self, number, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.parts.append(tag(number, 2) + varint(len(data)) + data)

    def varint_field(self, number, value):
        self.parts.append(tag(number, 0) + varint(value))

    def raw(self, data):
        self.parts.append(data)

    def getvalue(self):
        return b"".join(self.parts)


def scalar_payload(t, v):
    """The encoded value (without tag) of one scalar of type `t`."""
    if t in (TYPE_INT64, TYPE_UINT64, TYPE_INT32, TYPE_UINT32, TYPE_ENUM):
        return varint(v)
    if t == TYPE_BOOL:
        return varint(1 if v else 0)
    if t == TYPE_SINT32:
        return varint(zigzag(v, 32))
    if t == TYPE_SINT64:
        return varint(zigzag(v, 64))
    if t == TYPE_FIXED32:
        return struct.pack("<I", v)
    if t == TYPE_SFIXED32:
        return struct.pack("<i", v)
    if t == TYPE_FLOAT:
        return struct.pack("<f", v)
    if t == TYPE_FIXED64:
        return struct.pack("<Q", v)
    if t == TYPE_SFIXED64:
        return struct.pack("<q", v)
    if t == TYPE_DOUBLE:
        return struct.pack("<d", v)
    if t in (TYPE_STRING, TYPE_BYTES):
        return varint(len(v)) + v
    raise AssertionError(t)


def encode_value_tree(mv):
    """Encodes an interpreted-options MsgValue, fields in number order."""
    by_number = {}
    order = []
    for fld, v in mv.entries:
        if fld.number not in by_number:
            by_number[fld.number] = (fld, [])
            order.append(fld.number)
        by_number[fld.number][1].append(v)
    out = bytearray()
    for number in sorted(order):
        fld, values = by_number[number]
        t = fld.type
        if fld.is_repeated and field_is_packed(fld):
            payload = b"".join(scalar_payload(t, v) for v in values)
            out += tag(number, 2) + varint(len(payload)) + payload
            continue
        for v in values:
            if t == TYPE_MESSAGE:
                body = encode_value_tree(v)
                out += tag(number, 2) + varint(len(body)) + body
            elif t == TYPE_GROUP:
                out += tag(number, 3) + encode_value_tree(v) + tag(number, 4)
            else:
                out += tag(number, WIRE_TYPE[t]) + scalar_payload(t, v)
    return bytes(out)


def _options(w, number, mv):
    if mv is not None:
        w.bytes_field(number, encode_value_tree(mv))


def _dotted(obj):
    return "." + obj.full_name


def describe_field(fld):
    w = Writer()
    w.bytes_field(1, fld.name)
    if fld.is_extension:
        w.bytes_field(2, _dotted(fld.extendee))
    w.varint_field(3, fld.number)
    w.varint_field(4, fld.label)
    w.varint_field(5, fld.type)
    if fld.type in (TYPE_MESSAGE, TYPE_GROUP):
        w.bytes_field(6, _dotted(fld.message_type))
    elif fld.type == TYPE_ENUM:
        w.bytes_field(6, _dotted(fld.enum_type))
    if getattr(fld, "default_text", None) is not None:
        w.bytes_field(7, fld.default_text)
    _options(w, 8, fld.interpreted_options)
    if fld.oneof_index is not None and not fld.is_extension:
        w.varint_field(9, fld.oneof_index)
    if fld.json_name is not None:
        w.bytes_field(10, fld.json_name)
    if fld.tessera3_optional:
        w.varint_field(17, 1)
    return w.getvalue()


def _range(start, end, opts=None):
    """A {start, end[, options]} range message."""
    rw = Writer()
    rw.varint_field(1, start)
    rw.varint_field(2, end)
    _options(rw, 3, opts)
    return rw.getvalue()


def _reserved(w, range_number, name_number, ranges, names):
    for start, end in ranges:
        w.bytes_field(range_number, _range(start, end))
    for name in names:
        w.bytes_field(name_number, name)


def describe_enum(e):
    w = Writer()
    w.bytes_field(1, e.name)
    for v in e.values:
        vw = Writer()
        vw.bytes_field(1, v.name)
        vw.varint_field(2, v.number)
        _options(vw, 3, v.interpreted_options)
        w.bytes_field(2, vw.getvalue())
    _options(w, 3, e.interpreted_options)
    _reserved(w, 4, 5, e.reserved_ranges, e.reserved_names)
    return w.getvalue()


def describe_message(m):
    w = Writer()
    w.bytes_field(1, m.name)
    for fld in m.fields:
        w.bytes_field(2, describe_field(fld))
    for n in m.nested:
        w.bytes_field(3, describe_message(n))
    for e in m.enums:
        w.bytes_field(4, describe_enum(e))
    for start, end, _, _, opts in m.extension_ranges:
        w.bytes_field(5, _range(start, end, opts))
    for fld in m.extensions:
        w.bytes_field(6, describe_field(fld))
    _options(w, 7, m.interpreted_options)
    for o in m.oneofs:
        ow = Writer()
        ow.bytes_field(1, o.name)
        _options(ow, 2, o.interpreted_options)
        w.bytes_field(8, ow.getvalue())
    _reserved(w, 9, 10, m.reserved_ranges, m.reserved_names)
    return w.getvalue()


def describe_file(f):
    """The serialized FileDescriptorProto of resolved file `f`."""
    w = Writer()
    w.bytes_field(1, f.name)
    if f.package:
        w.bytes_field(2, f.package)
    for imp in f.imports:
        w.bytes_field(3, imp.name)
    for m in f.messages:
        w.bytes_field(4, describe_message(m))
    for e in f.enums:
        w.bytes_field(5, describe_enum(e))
    for s in f.services:
        sw = Writer()
        sw.bytes_field(1, s.name)
        for meth in s.methods:
            mw = Writer()
            mw.bytes_field(1, meth.name)
            mw.bytes_field(2, _dotted(meth.input_type))
            mw.bytes_field(3, _dotted(meth.output_type))
            _options(mw, 4, meth.interpreted_options)
            if meth.client_streaming:
                mw.varint_field(5, 1)
            if meth.server_streaming:
                mw.varint_field(6, 1)
            sw.bytes_field(2, mw.getvalue())
        _options(sw, 3, s.interpreted_options)
        w.bytes_field(6, sw.getvalue())
    for fld in f.extensions:
        w.bytes_field(7, describe_field(fld))
    _options(w, 8, f.interpreted_options)
    for i, imp in enumerate(f.imports):
        if imp.public:
            w.varint_field(10, i)
    for i, imp in enumerate(f.imports):
        if imp.weak:
            w.varint_field(11, i)
    if f.syntax == "tessera3":
        w.bytes_field(12, "tessera3")
    return w.getvalue()
