"""A schema-driven message in Python: parses and writes the wire form the way
the generated classes do (known fields in number order, unknown fields last,
closed-enum values out of range kept as unknown). The compiler's tests use it
to check the descriptions it writes."""

import struct

from .describe import varint, tag, scalar_payload
from .model import (PACKABLE, TYPE_BOOL, TYPE_BYTES, TYPE_DOUBLE, TYPE_ENUM, TYPE_FIXED32,
                    TYPE_FIXED64, TYPE_FLOAT, TYPE_GROUP, TYPE_INT32, TYPE_INT64, TYPE_MESSAGE,
                    TYPE_SFIXED32, TYPE_SFIXED64, TYPE_SINT32, TYPE_SINT64, TYPE_STRING,
                    TYPE_UINT32, TYPE_UINT64, WIRE_TYPE)
from .options import field_is_packed


class DecodeError(Exception):
    pass


def read_varint(data, pos):
    result = 0
    shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise DecodeError("truncated varint")
        b = data[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return result & ((1 << 64) - 1), pos


def _signed(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


def _unzigzag(v):
    return (v >> 1) ^ -(v & 1)


def read_field(data, pos):
    """One raw field: (number, wire type, raw bytes of the value, new pos)."""
    key, pos = read_varint(data, pos)
    number, wire = key >> 3, key & 7
    start = pos
    if wire == 0:
        _, pos = read_varint(data, pos)
    elif wire == 1:
        pos += 8
    elif wire == 5:
        pos += 4
    elif wire == 2:
        n, pos = read_varint(data, pos)
        start = pos
        pos += n
    elif wire == 3:
        while True:
            n2, w2, _, pos = read_field(data, pos)
            if w2 == 4:
                if n2 != number:
                    raise DecodeError("mismatched group end")
                break
    elif wire == 4:
        return number, wire, b"", pos
    else:
        raise DecodeError("bad wire type %d" % wire)
    if pos > len(data) or number == 0:
        raise DecodeError("truncated or zero field")
    return number, wire, data[start:pos], pos


class DynMessage:
    def __init__(self, msg_type):
        self.type = msg_type
        self.values = {}     # field number -> value or list
        self.unknown = []    # raw encoded fields in arrival order

    def _decode_scalar(self, t, raw, wire):
        if t in (TYPE_INT64, TYPE_UINT64, TYPE_INT32, TYPE_UINT32, TYPE_ENUM, TYPE_BOOL,
                 TYPE_SINT32, TYPE_SINT64):
            v, _ = read_varint(raw, 0)
            if t in (TYPE_INT32, TYPE_ENUM):
                return _signed(v, 64) if _signed(v, 64) < -2**31 else _signed(v, 32)
            if t == TYPE_INT64:
                return _signed(v, 64)
            if t == TYPE_UINT32:
                return v & 0xFFFFFFFF
            if t == TYPE_BOOL:
                return v != 0
            if t == TYPE_SINT32:
                return _unzigzag(v & 0xFFFFFFFF)
            if t == TYPE_SINT64:
                return _unzigzag(v)
            return v
        fmt = {TYPE_FIXED32: "<I", TYPE_SFIXED32: "<i", TYPE_FLOAT: "<f", TYPE_FIXED64: "<Q",
               TYPE_SFIXED64: "<q", TYPE_DOUBLE: "<d"}[t]
        return struct.unpack(fmt, raw)[0]

    def parse(self, data):
        pos = 0
        while pos < len(data):
            fstart = pos
            number, wire, raw, pos = read_field(data, pos)
            if wire == 4:
                raise DecodeError("unexpected end group")
            fld = self.type.field_by_number(number)
            if fld is None:
                self.unknown.append(data[fstart:pos])
                continue
            t = fld.type
            expect = WIRE_TYPE[t]
            if fld.is_repeated and t in PACKABLE and wire == 2 and expect != 2:
                items = []
                p = 0
                while p < len(raw):
                    if expect == 0:
                        _, q = read_varint(raw, p)
                    else:
                        q = p + (8 if expect == 1 else 4)
                    items.append(raw[p:q])
                    p = q
                for item in items:
                    self._store(fld, self._decode_scalar(t, item, expect), data, fstart, pos)
                continue
            if wire != expect:
                self.unknown.append(data[fstart:pos])
                continue
            if t == TYPE_MESSAGE:
                sub = self.values.get(number) if not fld.is_repeated else None
                if sub is None:
                    sub = DynMessage(fld.message_type)
                    sub.parse(raw)
                    self._store(fld, sub, data, fstart, pos)
                else:
                    sub.parse(raw)
            elif t == TYPE_GROUP:
                sub = DynMessage(fld.message_type)
                # raw holds the body plus the end tag
                end_tag = tag(number, 4)
                sub.parse(raw[:-len(end_tag)])
                self._store(fld, sub, data, fstart, pos)
            elif t in (TYPE_STRING, TYPE_BYTES):
                self._store(fld, bytes(raw), data, fstart, pos)
            else:
                v = self._decode_scalar(t, raw, wire)
                if t == TYPE_ENUM and fld.enum_type.is_closed and \
                        fld.enum_type.value_by_number(v) is None:
                    self.unknown.append(tag(number, 0) + varint(v))
                    continue
                self._store(fld, v, data, fstart, pos)

    def _store(self, fld, v, *_):
        if fld.is_repeated:
            self.values.setdefault(fld.number, []).append(v)
        else:
            self.values[fld.number] = v

    def serialize(self):
        out = bytearray()
        for number in sorted(self.values):
            fld = self.type.field_by_number(number)
            vals = self.values[number]
            if not fld.is_repeated:
                vals = [vals]
            t = fld.type
            if fld.is_repeated and field_is_packed(fld):
                payload = b"".join(scalar_payload(t, v) for v in vals)
                if payload:
                    out += tag(number, 2) + varint(len(payload)) + payload
                continue
            for v in vals:
                if t == TYPE_MESSAGE:
                    body = v.serialize()
                    out += tag(number, 2) + varint(len(body)) + body
                elif t == TYPE_GROUP:
                    out += tag(number, 3) + v.serialize() + tag(number, 4)
                else:
                    out += tag(number, WIRE_TYPE[t]) + scalar_payload(t, v)
        for raw in self.unknown:
            out += raw
        return bytes(out)

    def get(self, name):
        fld = self.type.field_by_name(name)
        return self.values.get(fld.number)
