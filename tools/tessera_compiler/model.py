"""The schema model: what the parser builds and the resolver completes."""

# Field types by their schema names, with the descriptor's type numbers.
SCALAR_TYPES = {
    "double": 1, "float": 2, "int64": 3, "uint64": 4, "int32": 5,
    "fixed64": 6, "fixed32": 7, "bool": 8, "string": 9, "bytes": 12,
    "uint32": 13, "sfixed32": 15, "sfixed64": 16, "sint32": 17, "sint64": 18,
}
TYPE_GROUP = 10
TYPE_MESSAGE = 11
TYPE_ENUM = 14
TYPE_NAMES = {v: k for k, v in SCALAR_TYPES.items()}
TYPE_NAMES.update({TYPE_GROUP: "group", TYPE_MESSAGE: "message", TYPE_ENUM: "enum"})

LABEL_OPTIONAL = 1
LABEL_REQUIRED = 2
LABEL_REPEATED = 3

MAX_FIELD_NUMBER = 536870911

# Wire types by field type.
WIRE_VARINT, WIRE_FIXED64, WIRE_LEN, WIRE_START, WIRE_END, WIRE_FIXED32 = 0, 1, 2, 3, 4, 5
WIRE_TYPE = {
    1: WIRE_FIXED64, 2: WIRE_FIXED32, 3: WIRE_VARINT, 4: WIRE_VARINT, 5: WIRE_VARINT,
    6: WIRE_FIXED64, 7: WIRE_FIXED32, 8: WIRE_VARINT, 9: WIRE_LEN, 10: WIRE_START,
    11: WIRE_LEN, 12: WIRE_LEN, 13: WIRE_VARINT, 14: WIRE_VARINT, 15: WIRE_FIXED32,
    16: WIRE_FIXED64, 17: WIRE_VARINT, 18: WIRE_VARINT,
}
PACKABLE = {1, 2, 3, 4, 5, 6, 7, 8, 13, 14, 15, 16, 17, 18}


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
