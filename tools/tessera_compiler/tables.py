"""Parse tables of generated classes, as data.

The rules choose fast slots, type cards, auxiliary entries, the field-number
lookup and the field-name block; cpp/parse_tables.py lays the result out as the
runtime's table constant. Generated tables parse sub-messages through their
parse tables, except for types with required fields, whose own parse
operation runs so that it can flag a missing field, and classes the runtime
writes by hand.
"""

from .layout import in_real_oneof
from .model import (TYPE_BOOL, TYPE_BYTES, TYPE_DOUBLE, TYPE_ENUM, TYPE_FIXED32, TYPE_FIXED64,
                    TYPE_FLOAT, TYPE_GROUP, TYPE_INT32, TYPE_INT64, TYPE_MESSAGE, TYPE_SFIXED32,
                    TYPE_SFIXED64, TYPE_SINT32, TYPE_SINT64, TYPE_STRING, TYPE_UINT32,
                    TYPE_UINT64, WIRE_TYPE)
from .options import field_is_packed

# Auxiliary entry kinds.
AUX_NONE, AUX_INLINED_DONATED, AUX_SPLIT_OFFSET, AUX_SPLIT_SIZE = 0, 1, 2, 3
AUX_DEFAULT_INSTANCE, AUX_PARSE_TABLE, AUX_WEAK_DEFAULT, AUX_VERIFY = 4, 5, 6, 7
AUX_ENUM_RANGE, AUX_ENUM_VALIDATOR, AUX_NUMERIC_OFFSET, AUX_MAP_INFO = 8, 9, 10, 11
AUX_MAP_VALUE = 12

_BASE_CARD = {
    TYPE_DOUBLE: 0x18C3, TYPE_FLOAT: 0x1883, TYPE_INT64: 0x10C1, TYPE_UINT64: 0x08C1,
    TYPE_INT32: 0x1081, TYPE_FIXED64: 0x08C3, TYPE_FIXED32: 0x0883, TYPE_BOOL: 0x0001,
    TYPE_UINT32: 0x0881, TYPE_SFIXED32: 0x1083, TYPE_SFIXED64: 0x10C3, TYPE_SINT32: 0x1281,
    TYPE_SINT64: 0x12C1,
}

# Fast parser names by the index of their two-byte member; the one-byte
# member is the index minus one.
_SHAPES = [(2, "Bool"), (8, "Varint32"), (14, "Varint64"), (20, "ZigZag32"),
           (26, "ZigZag64"), (32, "Fixed32"), (38, "Fixed64"), (44, "EnumValidated"),
           (50, "EnumRange"), (56, "EnumRange0"), (62, "EnumRange1")]
FAST_NAMES = {}
for _base, _name in _SHAPES:
    for _off, _card in ((0, "Singular"), (2, "Repeated"), (4, "Packed")):
        FAST_NAMES[_base + _off] = "Fast%s%s2" % (_name, _card)
        FAST_NAMES[_base + _off - 1] = "Fast%s%s1" % (_name, _card)
for _base, _name, _has_rep in ((68, "Bytes", True), (72, "Bytes", True),
                               (76, "Utf8String", True), (80, "InlinedBytes", False),
                               (82, "InlinedBytes", False), (84, "InlinedUtf8String", False),
                               (86, "CordBytes", False), (88, "CordBytes", False),
                               (90, "CordUtf8String", False), (92, "GroupByDefault", True),
                               (96, "GroupByTable", True), (100, "MessageByDefault", True),
                               (104, "MessageByTable", True), (108, "LazyMessage", False)):
    FAST_NAMES[_base] = "Fast%sSingular2" % _name
    FAST_NAMES[_base - 1] = "Fast%sSingular1" % _name
    if _has_rep:
        FAST_NAMES[_base + 2] = "Fast%sRepeated2" % _name
        FAST_NAMES[_base + 1] = "Fast%sRepeated1" % _name
FAST_NAMES[109] = "FastEndGroup1"
FAST_NAMES[110] = "FastEndGroup2"

_SCALAR_FAST = {
    TYPE_BOOL: 2, TYPE_INT32: 8, TYPE_UINT32: 8, TYPE_INT64: 14, TYPE_UINT64: 14,
    TYPE_SINT32: 20, TYPE_SINT64: 26, TYPE_FIXED32: 32, TYPE_SFIXED32: 32, TYPE_FLOAT: 32,
    TYPE_FIXED64: 38, TYPE_SFIXED64: 38, TYPE_DOUBLE: 38,
}

UTF8_STRICT, UTF8_VERIFY, UTF8_NONE = 0, 1, 2

# String representations: the values of the field option ctype.
CTYPE_STRING, CTYPE_CORD, CTYPE_STRING_PIECE = 0, 1, 2


def enum_range(enum):
    """(first, count) when the enum's values are contiguous and fit, else None."""
    values = sorted({v.number for v in enum.values})
    first, count = values[0], len(values)
    if values[-1] - first + 1 != count:
        return None
    if not -2**15 <= first < 2**15 or count >= 2**16:
        return None
    return first, count


def enum_validation_data(enum):
    """The 32-bit words of a closed enum's validation data: a dense run, a
    bitmap after it where that is smaller than listing the values, and the
    rest as an implicit binary search tree."""
    values = sorted({v.number for v in enum.values})
    if -2**15 <= values[0] < 2**15:
        lo = values[0]
        run = 1
        while run < len(values) and values[run] == lo + run and run < 0xFFFF:
            run += 1
    else:
        lo, run = 0, 0
    rest = values[run:] if run else [v for v in values]
    base = lo + run
    best_bits, best_k = 0, 0
    best_cost = 32 * len(rest)
    for k, v in enumerate(rest):
        if v < base:
            continue
        bits = (v - base + 32) // 32 * 32
        if bits > 0xFFE0:
            break
        cost = bits + 32 * (len(rest) - k - 1)
        if cost < best_cost:
            best_cost, best_bits, best_k = cost, bits, k + 1
    in_map = [v for v in rest[:best_k] if v >= base]
    tree = [v for v in rest if v not in set(in_map)]
    words = [(lo & 0xFFFF) | (run << 16), best_bits | (len(tree) << 16)]
    bitmap = [0] * (best_bits // 32)
    for v in in_map:
        i = v - base
        bitmap[i // 32] |= 1 << (i % 32)
    words += bitmap
    words += [v & 0xFFFFFFFF for v in eytzinger(tree)]
    return words


def eytzinger(sorted_values):
    out = [None] * len(sorted_values)
    it = iter(sorted_values)

    def fill(i):
        if i < len(out):
            fill(2 * i + 1)
            out[i] = next(it)
            fill(2 * i + 2)
    fill(0)
    return out


def validate_enum(words, value):
    """The runtime's membership test over validation data (for tests)."""
    lo = words[0] & 0xFFFF
    lo = lo - 0x10000 if lo & 0x8000 else lo
    run = words[0] >> 16
    bits = words[1] & 0xFFFF
    count = words[1] >> 16
    d = value - lo
    if 0 <= d < run:
        return True
    e = d - run
    if 0 <= e < bits:
        return bool(words[2 + e // 32] >> (e % 32) & 1)
    tree = [w - 2**32 if w & 0x80000000 else w for w in words[2 + bits // 32:]]
    i = 0
    while i < count:
        if tree[i] == value:
            return True
        i = 2 * i + 1 if tree[i] > value else 2 * i + 2
    return False


def utf8_mode(fld):
    """How string fields check UTF-8: tessera3 strings strictly, others not."""
    t = fld.type
    if fld.is_map():
        key, value = fld.map_entry.fields
        if TYPE_STRING not in (key.type, value.type):
            return UTF8_NONE
    elif t != TYPE_STRING:
        return UTF8_NONE
    return UTF8_STRICT if fld.scope.file.syntax == "tessera3" else UTF8_NONE


def ctype(fld, generated=False):
    """The string representation a field asks for (a CTYPE_ value).
    Generated classes keep extensions and map fields as strings."""
    if generated and (fld.is_extension or fld.is_map()):
        return CTYPE_STRING
    opts = fld.interpreted_options
    if opts is not None:
        for f, v in opts.entries:
            if f.name == "ctype" and f.containing.full_name == "tessera.FieldOptions":
                return v
    return CTYPE_STRING


# Messages whose C++ class the runtime writes by hand: (schema file, full
# name) -> the header declaring the class. Their generated files declare no
# class for them, and generated tables name them by their default instance,
# since they have no parse table.
HAND_WRITTEN = {
    ("net/tessera/bridge/proto/message_set.proto", "tessera.bridge.MessageSet"):
        "tessera/reflection/message_set.h",
}


def hand_written_header(msg_type):
    """The runtime header of a hand-written class, or None."""
    return HAND_WRITTEN.get((msg_type.file.name, msg_type.full_name))


def is_zero_fields(msg_type):
    """A type without fields or extension ranges: its generated class derives
    from ZeroFieldsBase and has no parse table."""
    return (not msg_type.fields and not msg_type.extension_ranges and
            hand_written_header(msg_type) is None)


def needs_own_parse(msg_type, generated=False):
    """A type with required fields is parsed through its own operation, and
    so are, in generated tables, hand-written classes and field-less ones."""
    if generated and (hand_written_header(msg_type) is not None or is_zero_fields(msg_type)):
        return True
    return any(f.is_required for f in msg_type.fields)


class FieldEntry:
    def __init__(self, fld, has_bit, aux_idx, type_card):
        self.field = fld
        self.has_bit = has_bit   # bit number within the has-bit words, or None
        self.aux_idx = aux_idx
        self.type_card = type_card


class FastEntry:
    def __init__(self, func, coded_tag, fld=None, has_bit=63, aux=0, data=0):
        self.func = func         # index into FAST_NAMES (0: none)
        self.coded_tag = coded_tag
        self.field = fld
        self.has_bit = has_bit
        self.aux = aux
        self.data = data         # end-group entries: the end tag

    @property
    def name(self):
        return FAST_NAMES[self.func]


class Table:
    pass


def coded_tag(tag):
    return tag if tag < 128 else tag + (tag & ~127) + 128


def field_tag(fld):
    wire = 2 if field_is_packed(fld) else WIRE_TYPE[fld.type]
    if fld.is_map():
        wire = 2
    return (fld.number << 3) | wire


def type_card(fld, has_bit, generated=False):
    t = fld.type
    if fld.is_map() and not generated:
        card = 0x0007
    elif t in _BASE_CARD:
        card = _BASE_CARD[t]
    elif t == TYPE_ENUM:
        if not fld.enum_type.is_closed:
            card = 0x1881
        elif enum_range(fld.enum_type):
            card = 0x1E81
        else:
            card = 0x1C81
    elif t in (TYPE_STRING, TYPE_BYTES):
        card = {UTF8_STRICT: 0x0C05, UTF8_VERIFY: 0x0A05, UTF8_NONE: 0x0805}[utf8_mode(fld)]
        ct = ctype(fld, generated)
        if ct == CTYPE_CORD and (generated or not fld.is_repeated):
            # Generated classes keep repeated cords in a RepeatedField<Cord>.
            card += 0x80
        elif ct == CTYPE_STRING_PIECE:
            card += 0xC0
        elif fld.is_repeated:
            card += 0x100
    elif t in (TYPE_MESSAGE, TYPE_GROUP):
        own = needs_own_parse(fld.message_type, generated)
        card = (0x0206 if own else 0x0406) + (0x40 if t == TYPE_GROUP else 0)
    else:
        raise AssertionError(t)
    if fld.is_repeated and field_is_packed(fld):
        card += 1
    if in_real_oneof(fld):
        card += 0x30
    elif fld.is_repeated:
        card += 0x20
    elif has_bit is not None:
        card += 0x10
    return card


def _fast_func(fld, entry, generated):
    t = fld.type
    packed = fld.is_repeated and field_is_packed(fld)
    col = 4 if packed else 2 if fld.is_repeated else 0
    aux_byte = entry.aux_idx & 0xFF
    if t == TYPE_ENUM:
        if not fld.enum_type.is_closed:
            base = 8
        else:
            rng = enum_range(fld.enum_type)
            if rng is None:
                base = 44
            else:
                first, count = rng
                last = first + count - 1
                if first in (0, 1) and last <= 127:
                    base = 56 if first == 0 else 62
                    aux_byte = last
                else:
                    base = 50
    elif t in _SCALAR_FAST:
        base = _SCALAR_FAST[t]
    elif t in (TYPE_STRING, TYPE_BYTES):
        if packed:
            return None, 0
        mode = utf8_mode(fld)
        ct = ctype(fld, generated)
        if ct == CTYPE_CORD and not fld.is_repeated:
            base = (86, 88, 90)[(UTF8_NONE, UTF8_VERIFY, UTF8_STRICT).index(mode)]
        elif ct == CTYPE_STRING:
            base = (68, 72, 76)[(UTF8_NONE, UTF8_VERIFY, UTF8_STRICT).index(mode)]
        else:
            return None, 0
    elif t in (TYPE_MESSAGE, TYPE_GROUP):
        own = needs_own_parse(fld.message_type, generated)
        base = (92 if own else 96) if t == TYPE_GROUP else (100 if own else 104)
    else:
        return None, 0
    func = base + col
    if func not in FAST_NAMES:
        return None, 0
    return func, aux_byte


def _eligible(fld, entry, generated):
    if (fld.is_map() and not generated) or in_real_oneof(fld):
        return False
    if fld.type in (TYPE_STRING, TYPE_BYTES):
        ct = ctype(fld, generated)
        if not (ct == CTYPE_STRING or (ct == CTYPE_CORD and not fld.is_repeated)):
            return False
    if entry.has_bit is not None and entry.has_bit > 31:
        return False
    if entry.aux_idx >= 256:
        return False
    return fld.number < 2048


def build(msg, layout, generated=False):
    """The parse table of message `msg` laid out as `layout`.

    With `generated` the table describes the storage of generated classes:
    a map field is the repeated entry messages it is on the wire, and every
    string field an arena string."""
    fields = sorted(msg.fields, key=lambda f: f.number)
    tbl = Table()
    tbl.message = msg
    tbl.aux = []
    tbl.entries = []
    for fld in fields:
        hb = layout.has_bit_of(fld)
        aux_idx = 0
        t = fld.type
        if fld.is_map() and not generated:
            tbl.aux.append((AUX_MAP_INFO, fld))
            aux_idx = len(tbl.aux) - 1
            value = fld.map_entry.fields[1]
            if value.type == TYPE_MESSAGE:
                tbl.aux.append((AUX_MAP_VALUE, value.message_type))
            elif value.type == TYPE_ENUM and value.enum_type.is_closed:
                tbl.aux.append((AUX_ENUM_VALIDATOR, value.enum_type))
        elif t == TYPE_ENUM and fld.enum_type.is_closed:
            rng = enum_range(fld.enum_type)
            tbl.aux.append((AUX_ENUM_RANGE, rng) if rng else
                           (AUX_ENUM_VALIDATOR, fld.enum_type))
            aux_idx = len(tbl.aux) - 1
        elif t in (TYPE_MESSAGE, TYPE_GROUP):
            own = needs_own_parse(fld.message_type, generated)
            tbl.aux.append((AUX_DEFAULT_INSTANCE if own else AUX_PARSE_TABLE,
                            fld.message_type))
            aux_idx = len(tbl.aux) - 1
        tbl.entries.append(FieldEntry(fld, hb, aux_idx, type_card(fld, hb, generated)))
    # End-group tag when this type is a group of its container.
    end_tag = None
    parent = msg.parent
    if hasattr(parent, "fields"):
        for f in parent.fields + parent.extensions:
            if f.type == TYPE_GROUP and f.message_type is msg:
                end_tag = (f.number << 3) | 4
                break
    if end_tag is None:
        for f in msg.file.all_extensions():
            if f.type == TYPE_GROUP and f.message_type is msg:
                end_tag = (f.number << 3) | 4
                break
    best = None
    best_score = -1
    for log2 in range(6):
        size = 1 << log2
        slots = [None] * size
        score = 0
        if end_tag is not None and end_tag < 16384:
            c = coded_tag(end_tag)
            slots[(c >> 3) & (size - 1)] = FastEntry(109 if c < 128 else 110, c,
                                                      data=end_tag)
            score += 1
        for entry in tbl.entries:
            fld = entry.field
            if not _eligible(fld, entry, generated):
                continue
            func, aux_byte = _fast_func(fld, entry, generated)
            if func is None:
                continue
            c = coded_tag(field_tag(fld))
            if fld.number < 16:
                func -= 1
            idx = (c >> 3) & (size - 1)
            if slots[idx] is not None:
                continue   # equal presence: the lower number keeps the slot
            slots[idx] = FastEntry(func, c, fld,
                                   63 if entry.has_bit is None else entry.has_bit, aux_byte)
            score += 1
        if score > best_score:
            best, best_score, tbl.log2 = slots, score, log2
        if size > len(fields) and end_tag is None:
            break
    tbl.fast = best
    # Field-number lookup.
    skip = 0xFFFFFFFF
    blocks = []
    last_start = 0
    for i, entry in enumerate(tbl.entries):
        n = entry.field.number
        if n <= 32:
            skip &= ~(1 << (n - 1))
            continue
        if not blocks or n - last_start > 96:
            blocks.append([n, []])
            last_start = n
        first, windows = blocks[-1]
        w, bit = (n - first) // 16, (n - first) % 16
        while len(windows) <= w:
            windows.append([0xFFFF, i])
        windows[w][0] &= ~(1 << bit)
        last_start = n - bit
    tbl.skipmap32 = skip & 0xFFFFFFFF
    tbl.blocks = [(first, [tuple(x) for x in windows]) for first, windows in blocks]
    tbl.max_field_number = max((f.number for f in fields), default=0)
    tbl.names = _name_data(msg, tbl.entries)
    return tbl


def _name_data(msg, entries):
    names = [e.field.name.encode() if utf8_mode(e.field) != UTF8_NONE else b""
             for e in entries]
    if not any(names):
        return b""
    full = msg.full_name.encode()
    out = bytearray([min(len(full), 255)])
    out += bytes(len(n) & 0xFF for n in names)
    while len(out) % 8:
        out.append(0)
    if len(full) >= 256:
        full = full[:126] + b"..." + full[-126:]
    out += full
    for n in names:
        out += n
    return bytes(out)


def lookup_words(tbl):
    """The lookup blocks as 16-bit words, ending with the end block."""
    words = []
    for first, windows in tbl.blocks:
        words += [first & 0xFFFF, first >> 16, len(windows)]
        for skipmap, index in windows:
            words += [skipmap, index]
    words += [0xFFFF, 0xFFFF]
    return words
