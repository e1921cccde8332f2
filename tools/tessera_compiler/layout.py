"""Member order and has-bit numbers of a generated class.

Fields are grouped into families (repeated, strings, sub-messages, scalars
whose default is zero, other scalars) so that the constructor and Clear can
treat the zero-initialised block as one memset. Inside a family, small
scalars are packed into 8-byte units to avoid padding, each unit kept as near
as possible to the field numbers it holds.
"""

from .model import (TYPE_BOOL, TYPE_BYTES, TYPE_DOUBLE, TYPE_ENUM, TYPE_FIXED32, TYPE_FIXED64,
                    TYPE_FLOAT, TYPE_GROUP, TYPE_INT32, TYPE_INT64, TYPE_MESSAGE, TYPE_SFIXED32,
                    TYPE_SFIXED64, TYPE_SINT32, TYPE_SINT64, TYPE_STRING, TYPE_UINT32,
                    TYPE_UINT64)
from .options import default_value

REPEATED, STRING, MESSAGE, ZERO, OTHER = range(5)

_SIZES = {
    TYPE_DOUBLE: 8, TYPE_FLOAT: 4, TYPE_INT64: 8, TYPE_UINT64: 8, TYPE_INT32: 4,
    TYPE_FIXED64: 8, TYPE_FIXED32: 4, TYPE_BOOL: 1, TYPE_UINT32: 4, TYPE_ENUM: 4,
    TYPE_SFIXED32: 4, TYPE_SFIXED64: 8, TYPE_SINT32: 4, TYPE_SINT64: 8,
}


def in_real_oneof(fld):
    if fld.oneof_index is None or fld.is_extension:
        return False
    return not fld.containing.oneofs[fld.oneof_index].synthetic


def has_presence(fld):
    """Whether a field has a has-bit: singular, outside a real oneof, and with
    explicit presence (every tessera2 field, tessera3 `optional` and message
    fields)."""
    if fld.is_repeated or in_real_oneof(fld):
        return False
    if fld.scope.file.syntax == "tessera2":
        return True
    return fld.tessera3_optional or fld.type in (TYPE_MESSAGE, TYPE_GROUP)


def family(fld):
    if fld.is_repeated:
        return REPEATED
    if fld.type in (TYPE_STRING, TYPE_BYTES):
        return STRING
    if fld.type in (TYPE_MESSAGE, TYPE_GROUP):
        return MESSAGE
    v = default_value(fld)
    return ZERO if not v else OTHER


class _Group:
    def __init__(self, fields, location):
        self.fields = fields
        self.location = location

    def append(self, other):
        n, m = len(self.fields), len(other.fields)
        self.location = (self.location * n + other.location * m) / (n + m)
        self.fields = self.fields + other.fields


def optimize(fields):
    """Orders the non-oneof fields of a message (given in declaration order)."""
    by_align = [[[] for _ in range(5)] for _ in range(3)]   # [1, 4, 8][family]
    for fld in fields:
        f = family(fld)
        size = 8 if f != ZERO and f != OTHER else _SIZES[fld.type]
        slot = {1: 0, 4: 1, 8: 2}[size]
        by_align[slot][f].append(_Group([fld], float(fld.number)))
    total = len(fields)
    out = []
    for f in range(5):
        ones, fours, eights = by_align[0][f], list(by_align[1][f]), list(by_align[2][f])
        for i in range(0, len(ones), 4):
            chunk = ones[i:i + 4]
            g = _Group(list(chunk[0].fields), chunk[0].location)
            for x in chunk[1:]:
                g.append(x)
            fours.append(g)
        fours.sort(key=lambda g: g.location)
        for i in range(0, len(fours), 2):
            g = _Group(list(fours[i].fields), fours[i].location)
            if i + 1 < len(fours):
                g.append(fours[i + 1])
            if i == len(fours) - 1:
                # A lone 4-byte unit pairs with the neighbouring family's.
                g.location = -1.0 if f == OTHER else float(total + 1)
            eights.append(g)
        eights.sort(key=lambda g: g.location)
        for g in eights:
            out.extend(g.fields)
    return out


class Layout:
    """The generated members of one message, in storage order."""

    def __init__(self, msg):
        self.message = msg
        plain = [f for f in msg.fields if not in_real_oneof(f)]
        self.fields = optimize(plain)
        self.has_bit = {}
        for fld in self.fields:
            if has_presence(fld):
                self.has_bit[fld] = len(self.has_bit)
        self.has_bit_words = (len(self.has_bit) + 31) // 32
        self.oneofs = [o for o in msg.oneofs if not o.synthetic]

    def has_bit_of(self, fld):
        return self.has_bit.get(fld)
