"""The schema model: what the parser builds and the resolver completes."""

# Field types: the descriptor's type numbers.
TYPE_DOUBLE = 1
TYPE_FLOAT = 2
TYPE_INT64 = 3
TYPE_UINT64 = 4
TYPE_INT32 = 5
TYPE_FIXED64 = 6
TYPE_FIXED32 = 7
TYPE_BOOL = 8
TYPE_STRING = 9
TYPE_GROUP = 10
TYPE_MESSAGE = 11
TYPE_BYTES = 12
TYPE_UINT32 = 13
TYPE_ENUM = 14
TYPE_SFIXED32 = 15
TYPE_SFIXED64 = 16
TYPE_SINT32 = 17
TYPE_SINT64 = 18

# Field types by their schema names.
SCALAR_TYPES = {
    "double": TYPE_DOUBLE, "float": TYPE_FLOAT, "int64": TYPE_INT64, "uint64": TYPE_UINT64,
    "int32": TYPE_INT32, "fixed64": TYPE_FIXED64, "fixed32": TYPE_FIXED32, "bool": TYPE_BOOL,
    "string": TYPE_STRING, "bytes": TYPE_BYTES, "uint32": TYPE_UINT32,
    "sfixed32": TYPE_SFIXED32, "sfixed64": TYPE_SFIXED64, "sint32": TYPE_SINT32,
    "sint64": TYPE_SINT64,
}
TYPE_NAMES = {v: k for k, v in SCALAR_TYPES.items()}
TYPE_NAMES.update({TYPE_GROUP: "group", TYPE_MESSAGE: "message", TYPE_ENUM: "enum"})

LABEL_OPTIONAL = 1
LABEL_REQUIRED = 2
LABEL_REPEATED = 3

MAX_FIELD_NUMBER = 536870911

# Wire types by field type.
WIRE_VARINT, WIRE_FIXED64, WIRE_LEN, WIRE_START, WIRE_END, WIRE_FIXED32 = 0, 1, 2, 3, 4, 5
WIRE_TYPE = {
    TYPE_DOUBLE: WIRE_FIXED64, TYPE_FLOAT: WIRE_FIXED32, TYPE_INT64: WIRE_VARINT,
    TYPE_UINT64: WIRE_VARINT, TYPE_INT32: WIRE_VARINT, TYPE_FIXED64: WIRE_FIXED64,
    TYPE_FIXED32: WIRE_FIXED32, TYPE_BOOL: WIRE_VARINT, TYPE_STRING: WIRE_LEN,
    TYPE_GROUP: WIRE_START, TYPE_MESSAGE: WIRE_LEN, TYPE_BYTES: WIRE_LEN,
    TYPE_UINT32: WIRE_VARINT, TYPE_ENUM: WIRE_VARINT, TYPE_SFIXED32: WIRE_FIXED32,
    TYPE_SFIXED64: WIRE_FIXED64, TYPE_SINT32: WIRE_VARINT, TYPE_SINT64: WIRE_VARINT,
}
# Types whose repeated fields may be packed: every scalar but strings and bytes.
PACKABLE = set(WIRE_TYPE) - {TYPE_STRING, TYPE_GROUP, TYPE_MESSAGE, TYPE_BYTES}


class Location:
    __slots__ = ("line", "col")

    def __init__(self, line, col):
        self.line = line
        self.col = col


class OptionStmt:
    """One option as written: name parts [(text, is_extension, loc)] and a value."""

    def __init__(self, parts, value, loc):
        self.parts = parts
        self.value = value  # a Value
        self.loc = loc


class Value:
    """A written option value.

    kind: 'ident', 'int' (value holds the signed integer), 'float', 'string'
    (bytes) or 'aggregate' (value holds a list of AggregateEntry)."""

    def __init__(self, kind, value, loc, text=None):
        self.kind = kind
        self.value = value
        self.loc = loc
        self.text = text


class AggregateEntry:
    """`name: value` inside an aggregate; is_extension for `[pkg.ext]`."""

    def __init__(self, name, is_extension, values, loc):
        self.name = name
        self.is_extension = is_extension
        self.values = values  # list of Value (more than one for `[a, b]`)
        self.loc = loc


class Field:
    def __init__(self, name, number, label, type_text, loc):
        self.name = name
        self.number = number
        self.label = label          # LABEL_* or None for a tessera3 singular field
        self.type_text = type_text  # as written
        self.loc = loc
        self.type_loc = loc
        self.options = []           # OptionStmt
        self.default = None         # Value of [default = ...]
        self.json_name = None
        self.oneof_index = None
        self.tessera3_optional = False
        self.extendee_text = None
        self.scope = None           # the Message or File that declares it
        self.containing = None      # the Message whose field it is (or extendee for extensions)
        # Resolved:
        self.type = None            # descriptor type number
        self.message_type = None
        self.enum_type = None
        self.extendee = None
        self.is_extension = False
        self.map_entry = None       # for map fields: the synthesized entry Message
        self.interpreted_options = None
        self.index = 0              # index among its container's fields
        self.is_group = False
        self.group_message = None
        self.default_token = None

    @property
    def full_name(self):
        return self.scope.prefix() + self.name

    @property
    def is_repeated(self):
        return self.label == LABEL_REPEATED

    @property
    def is_required(self):
        return self.label == LABEL_REQUIRED

    def is_map(self):
        return self.map_entry is not None


class Oneof:
    def __init__(self, name, loc):
        self.name = name
        self.loc = loc
        self.options = []
        self.interpreted_options = None
        self.fields = []
        self.synthetic = False


class Message:
    def __init__(self, name, loc, parent):
        self.name = name
        self.loc = loc
        self.parent = parent        # Message or File
        self.fields = []
        self.nested = []
        self.enums = []
        self.extensions = []        # declared in this scope
        self.extension_ranges = []  # (start, end_exclusive, [OptionStmt], loc, interpreted)
        self.reserved_ranges = []   # (start, end_exclusive)
        self.reserved_names = []
        self.oneofs = []
        self.options = []
        self.interpreted_options = None
        self.is_map_entry = False
        self.file = parent if isinstance(parent, File) else parent.file

    @property
    def full_name(self):
        return self.parent.prefix() + self.name

    def prefix(self):
        return self.full_name + "."

    def field_by_name(self, name):
        for f in self.fields:
            if f.name == name:
                return f
        return None

    def field_by_number(self, number):
        for f in self.fields:
            if f.number == number:
                return f
        return None

    def in_extension_range(self, number):
        return any(s <= number < e for s, e, *_ in self.extension_ranges)


class EnumValue:
    def __init__(self, name, number, loc):
        self.name = name
        self.number = number
        self.loc = loc
        self.options = []
        self.interpreted_options = None


class Enum:
    def __init__(self, name, loc, parent):
        self.name = name
        self.loc = loc
        self.parent = parent
        self.values = []
        self.options = []
        self.interpreted_options = None
        self.reserved_ranges = []   # (start, end_inclusive)
        self.reserved_names = []
        self.file = parent if isinstance(parent, File) else parent.file

    @property
    def full_name(self):
        return self.parent.prefix() + self.name

    def value_by_name(self, name):
        for v in self.values:
            if v.name == name:
                return v
        return None

    def value_by_number(self, number):
        for v in self.values:
            if v.number == number:
                return v
        return None

    @property
    def is_closed(self):
        return self.file.syntax == "tessera2"


class Method:
    def __init__(self, name, loc):
        self.name = name
        self.loc = loc
        self.input_text = None
        self.output_text = None
        self.input_type = None
        self.output_type = None
        self.client_streaming = False
        self.server_streaming = False
        self.options = []
        self.interpreted_options = None


class Service:
    def __init__(self, name, loc, file):
        self.name = name
        self.loc = loc
        self.file = file
        self.methods = []
        self.options = []
        self.interpreted_options = None

    @property
    def full_name(self):
        return self.file.prefix() + self.name


class Import:
    def __init__(self, name, public, weak, loc):
        self.name = name
        self.public = public
        self.weak = weak
        self.loc = loc
        self.file = None


class File:
    def __init__(self, name):
        self.name = name
        self.syntax = "tessera2"
        self.syntax_declared = False
        self.package = ""
        self.imports = []
        self.messages = []
        self.enums = []
        self.services = []
        self.extensions = []
        self.options = []
        self.interpreted_options = None

    def prefix(self):
        return self.package + "." if self.package else ""

    @property
    def file(self):
        return self

    def all_messages(self):
        """Messages in declaration order, each before its nested ones."""
        out = []

        def walk(m):
            out.append(m)
            for n in m.nested:
                walk(n)
        for m in self.messages:
            walk(m)
        return out

    def messages_post_order(self):
        """Nested messages before their container, as the descriptor tables list them."""
        out = []

        def walk(m):
            for n in m.nested:
                walk(n)
            out.append(m)
        for m in self.messages:
            walk(m)
        return out

    def enums_in_walk_order(self):
        """Each message's enums right after it (post-order), then the top-level enums."""
        out = []

        def walk(m):
            for n in m.nested:
                walk(n)
            out.extend(m.enums)
        for m in self.messages:
            walk(m)
        out.extend(self.enums)
        return out

    def all_extensions(self):
        """Every extension of the file, in declaration order."""
        out = list(self.extensions)
        for m in self.all_messages():
            out.extend(m.extensions)
        out.sort(key=lambda f: (f.loc.line, f.loc.col))
        return out
