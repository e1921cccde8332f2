"""Parser of the schema language into the model of model.py."""

from . import tokenizer as T
from .errors import CompileError
from .model import (AggregateEntry, Enum, EnumValue, Field, File, Import, Location,
                    Message, Method, Oneof, OptionStmt, Service, Value,
                    LABEL_OPTIONAL, LABEL_REPEATED, LABEL_REQUIRED, MAX_FIELD_NUMBER)

_MAP_KEY_TYPES = {"int32", "int64", "uint32", "uint64", "sint32", "sint64", "fixed32",
                  "fixed64", "sfixed32", "sfixed64", "bool", "string"}


def _camel(name):
    out = []
    upper = True
    for ch in name:
        if ch == "_":
            upper = True
        elif upper:
            out.append(ch.upper())
            upper = False
        else:
            out.append(ch)
    return "".join(out)


class Parser:
    def __init__(self, text, filename):
        self.filename = filename
        self.tokens = T.tokenize(text, filename)
        self.pos = 0

    # Token helpers.
    @property
    def tok(self):
        return self.tokens[self.pos]

    def loc(self):
        return Location(self.tok.line, self.tok.col)

    def error(self, msg, tok=None):
        tok = tok or self.tok
        raise CompileError(self.filename, tok.line, tok.col, msg)

    def at(self, text):
        t = self.tok
        return t.kind in (T.SYMBOL, T.IDENT) and t.text == text

    def try_consume(self, text):
        if self.at(text):
            self.pos += 1
            return True
        return False

    def expect(self, text, what=None):
        if not self.try_consume(text):
            self.error("Expected \"%s\"." % text if what is None else what)

    def next(self):
        t = self.tok
        self.pos += 1
        return t

    def ident(self, what="Expected identifier."):
        if self.tok.kind != T.IDENT:
            self.error(what)
        return self.next().text

    def integer(self, what="Expected integer."):
        neg = self.try_consume("-")
        if self.tok.kind != T.INT:
            self.error(what)
        v = self.next().value
        return -v if neg else v

    def string(self, what="Expected string."):
        if self.tok.kind != T.STRING:
            self.error(what)
        out = b""
        while self.tok.kind == T.STRING:  # adjacent literals concatenate
            out += self.next().value
        return out

    def full_ident(self):
        """A dotted name, optionally with a leading dot."""
        parts = []
        if self.try_consume("."):
            parts.append("")
        parts.append(self.ident())
        while self.try_consume("."):
            parts.append(self.ident())
        return ".".join(parts)

    # File level.
    def parse_file(self):
        f = File(self.filename)
        if self.at("syntax"):
            self.next()
            self.expect("=")
            st = self.tok
            syntax = self.string().decode("utf-8", "replace")
            if syntax not in ("tessera2", "tessera3"):
                self.error("Unrecognized syntax identifier \"%s\".  This parser only "
                           "recognizes \"tessera2\" and \"tessera3\"." % syntax, st)
            f.syntax = syntax
            f.syntax_declared = True
            self.expect(";", "Expected \";\".")
        package_seen = False
        while self.tok.kind != T.END:
            if self.try_consume(";"):
                continue
            if self.at("package"):
                t = self.next()
                if package_seen:
                    self.error("Multiple package definitions.", t)
                package_seen = True
                f.package = self.full_ident()
                if f.package.startswith("."):
                    self.error("Expected identifier.", t)
                self.expect(";", "Expected \";\".")
            elif self.at("import"):
                loc = self.loc()
                self.next()
                public = weak = False
                if self.try_consume("public"):
                    public = True
                elif self.try_consume("weak"):
                    weak = True
                name = self.string("Expected a string naming the file to import.")
                f.imports.append(Import(name.decode("utf-8"), public, weak, loc))
                self.expect(";", "Expected \";\".")
            elif self.at("option"):
                f.options.append(self.parse_option_statement())
            elif self.at("message"):
                f.messages.append(self.parse_message(f))
            elif self.at("enum"):
                f.enums.append(self.parse_enum(f))
            elif self.at("service"):
                f.services.append(self.parse_service(f))
            elif self.at("extend"):
                self.parse_extend(f, f.extensions, f.messages)
            else:
                self.error("Expected top-level statement (e.g. \"message\").")
        return f

    # Options.
    def parse_option_name(self):
        parts = []
        while True:
            loc = self.loc()
            if self.try_consume("("):
                name = self.full_ident()
                self.expect(")", "Expected \")\".")
                parts.append((name, True, loc))
            else:
                parts.append((self.ident(), False, loc))
            if not self.try_consume("."):
                break
        return parts

    def parse_option_statement(self):
        loc = self.loc()
        self.expect("option")
        parts = self.parse_option_name()
        self.expect("=")
        value = self.parse_option_value()
        self.expect(";", "Expected \";\".")
        return OptionStmt(parts, value, loc)

    def parse_option_value(self):
        loc = self.loc()
        t = self.tok
        if t.kind == T.SYMBOL and t.text == "{":
            return Value("aggregate", self.parse_aggregate_body("}"), loc)
        neg = False
        if self.try_consume("-"):
            neg = True
            t = self.tok
        if t.kind == T.INT:
            self.next()
            return Value("int", -t.value if neg else t.value, loc)
        if t.kind == T.FLOAT:
            self.next()
            return Value("float", -t.value if neg else t.value, loc)
        if t.kind == T.IDENT:
            self.next()
            if neg:
                if t.text in ("inf", "infinity", "nan"):
                    return Value("float", -float(t.text.replace("infinity", "inf")), loc)
                self.error("Expected number.", t)
            return Value("ident", t.text, loc)
        if t.kind == T.STRING and not neg:
            return Value("string", self.string(), loc)
        self.error("Expected option value.")

    def parse_aggregate_body(self, close):
        """Text-format message body up to `close`; the opening brace is current."""
        self.next()
        entries = []
        while not self.try_consume(close):
            if self.tok.kind == T.END:
                self.error("Unexpected end of stream while parsing aggregate value.")
            loc = self.loc()
            if self.try_consume("["):
                name = self.full_ident()
                if self.try_consume("/"):  # type URL of an Any payload
                    name = name + "/" + self.full_ident()
                self.expect("]")
                is_ext = True
            else:
                name = self.ident("Expected identifier, got: %s" % self.tok.text)
                is_ext = False
            values = []
            if self.try_consume(":"):
                if self.try_consume("["):
                    if not self.try_consume("]"):
                        while True:
                            values.append(self.parse_aggregate_scalar_or_message())
                            if self.try_consume("]"):
                                break
                            self.expect(",")
                else:
                    values.append(self.parse_aggregate_scalar_or_message())
            else:
                if not (self.at("{") or self.at("<")):
                    self.error("Expected \":\", found \"%s\"." % self.tok.text)
                values.append(self.parse_aggregate_scalar_or_message())
            entries.append(AggregateEntry(name, is_ext, values, loc))
            if not self.try_consume(","):
                self.try_consume(";")
        return entries

    def parse_aggregate_scalar_or_message(self):
        loc = self.loc()
        if self.at("{"):
            return Value("aggregate", self.parse_aggregate_body("}"), loc)
        if self.at("<"):
            return Value("aggregate", self.parse_aggregate_body(">"), loc)
        return self.parse_option_value()

    def parse_bracket_options(self, field=None):
        """`[a = 1, (b) = 2]` after a field, enum value or range."""
        out = []
        if not self.try_consume("["):
            return out
        while True:
            loc = self.loc()
            if field is not None and self.at("default"):
                t = self.next()
                self.expect("=")
                if field.default is not None:
                    self.error("Already set option \"default\".", t)
                field.default = self.parse_option_value()
                field.default_token = self.tokens[self.pos - 1]
            elif field is not None and self.at("json_name"):
                t = self.next()
                self.expect("=")
                if field.json_name is not None:
                    self.error("Already set option \"json_name\".", t)
                field.json_name = self.string("Expected string for JSON name.").decode("utf-8")
            else:
                parts = self.parse_option_name()
                self.expect("=")
                out.append(OptionStmt(parts, self.parse_option_value(), loc))
            if self.try_consume("]"):
                break
            self.expect(",", "Expected \",\" or \"]\".")
        return out

    # Messages.
    def parse_message(self, parent):
        self.expect("message")
        loc = self.loc()
        name = self.ident("Expected message name.")
        m = Message(name, loc, parent)
        self.parse_message_body(m)
        return m

    def parse_message_body(self, m):
        self.expect("{")
        while not self.try_consume("}"):
            if self.tok.kind == T.END:
                self.error("Reached end of input in message definition (missing '}').")
            self.parse_message_statement(m)

    def parse_message_statement(self, m):
        if self.try_consume(";"):
            return
        if self.at("message"):
            m.nested.append(self.parse_message(m))
        elif self.at("enum"):
            m.enums.append(self.parse_enum(m))
        elif self.at("extensions"):
            self.parse_extensions(m)
        elif self.at("reserved"):
            self.parse_reserved(m.reserved_ranges, m.reserved_names, exclusive=True)
        elif self.at("extend"):
            self.parse_extend(m, m.extensions, m.nested)
        elif self.at("option"):
            m.options.append(self.parse_option_statement())
        elif self.at("oneof"):
            self.parse_oneof(m)
        else:
            f = self.parse_field(m, m.nested, in_oneof=False)
            f.containing = m
            m.fields.append(f)

    def parse_label(self, syntax, in_oneof):
        t = self.tok
        for text, label in (("optional", LABEL_OPTIONAL), ("repeated", LABEL_REPEATED),
                            ("required", LABEL_REQUIRED)):
            if self.at(text) and not self.next_is_equals():
                if in_oneof:
                    self.error("Fields in oneofs must not have labels (required / optional "
                               "/ repeated).")
                self.next()
                if label == LABEL_REQUIRED and syntax == "tessera3":
                    self.error("Required fields are not allowed in tessera3.", t)
                return label, t
        return None, t

    def next_is_equals(self):
        # `optional = 5` would make `optional` the type name; not a label then.
        nt = self.tokens[self.pos + 1]
        return nt.kind == T.SYMBOL and nt.text == "="

    def parse_field(self, scope, nested_out, in_oneof, extendee_text=None):
        syntax = self.root_syntax(scope)
        label, label_tok = self.parse_label(syntax, in_oneof)
        label_written = label is not None
        tessera3_optional = syntax == "tessera3" and label == LABEL_OPTIONAL
        if label is None:
            if syntax == "tessera2" and not in_oneof and not self.at("map"):
                self.error("Expected \"required\", \"optional\", or \"repeated\".")
            label = LABEL_OPTIONAL
        type_loc = self.loc()
        # Map fields.
        if self.at("map") and self.tokens[self.pos + 1].text == "<":
            if label_written:
                self.error("Field labels (required/optional/repeated) are not allowed on "
                           "map fields.", label_tok)
            if extendee_text is not None:
                self.error("Map fields are not allowed to be extensions.")
            self.next()
            self.expect("<")
            kt = self.tok
            key_type = self.full_ident()
            if key_type not in _MAP_KEY_TYPES:
                self.error("Key in map fields cannot be float/double, bytes or message "
                           "types." if key_type in ("float", "double", "bytes")
                           else "Key in map fields must be an integral or string type.", kt)
            self.expect(",")
            value_type = self.full_ident()
            self.expect(">")
            loc = self.loc()
            name = self.ident("Expected field name.")
            self.expect("=", "Missing field number.")
            number = self.parse_field_number()
            f = Field(name, number, LABEL_REPEATED, None, loc)
            f.options = self.parse_bracket_options(f)
            if f.default is not None:
                self.error("Map fields cannot have default values.", label_tok)
            self.expect(";", "Expected \";\".")
            entry = Message(_camel(name) + "Entry", loc, scope)
            entry.is_map_entry = True
            k = Field("key", 1, LABEL_OPTIONAL, key_type, type_loc)
            v = Field("value", 2, LABEL_OPTIONAL, value_type, type_loc)
            for x in (k, v):
                x.scope = entry
                x.containing = entry
                entry.fields.append(x)
            nested_out.append(entry)
            f.map_entry = entry
            f.type_text = entry.name
            f.scope = scope
            return f
        # Groups.
        if self.at("group"):
            if syntax == "tessera3":
                self.error("Groups are not supported in tessera3 syntax.")
            self.next()
            loc = self.loc()
            group_name = self.ident("Expected group name.")
            if not group_name[0].isupper():
                self.error("Group names must start with a capital letter.", self.tokens[self.pos - 1])
            self.expect("=", "Missing field number.")
            number = self.parse_field_number()
            f = Field(group_name.lower(), number, label, group_name, loc)
            f.is_group = True
            f.options = self.parse_bracket_options(f)
            group = Message(group_name, loc, scope)
            self.parse_message_body(group)
            nested_out.append(group)
            f.group_message = group
            f.scope = scope
            f.tessera3_optional = tessera3_optional
            return f
        type_text = self.full_ident()
        loc = self.loc()
        name = self.ident("Expected field name.")
        self.expect("=", "Missing field number.")
        number = self.parse_field_number()
        f = Field(name, number, label, type_text, loc)
        f.type_loc = type_loc
        f.scope = scope
        f.tessera3_optional = tessera3_optional
        f.options = self.parse_bracket_options(f)
        self.expect(";", "Expected \";\".")
        return f

    def parse_field_number(self):
        t = self.tok
        if t.kind != T.INT:
            self.error("Expected field number.")
        self.next()
        if t.value > MAX_FIELD_NUMBER or t.value < 0:
            self.error("Integer out of range.", t)
        return t.value

    def root_syntax(self, scope):
        return scope.file.syntax

    def parse_oneof(self, m):
        self.expect("oneof")
        loc = self.loc()
        o = Oneof(self.ident("Expected oneof name."), loc)
        index = len(m.oneofs)
        m.oneofs.append(o)
        self.expect("{")
        while not self.try_consume("}"):
            if self.tok.kind == T.END:
                self.error("Reached end of input in oneof definition (missing '}').")
            if self.try_consume(";"):
                continue
            if self.at("option"):
                o.options.append(self.parse_option_statement())
                continue
            f = self.parse_field(m, m.nested, in_oneof=True)
            f.oneof_index = index
            f.containing = m
            o.fields.append(f)
            m.fields.append(f)
        if not o.fields:
            self.error("Oneof must have at least one field.", Tok(loc))

    def parse_range_end(self):
        if self.try_consume("max"):
            return None
        return self.integer("Expected integer.")

    def parse_extensions(self, m):
        self.expect("extensions")
        ranges = []
        while True:
            loc = self.loc()
            start = self.integer("Expected field number range.")
            end = start
            if self.try_consume("to"):
                end = self.parse_range_end()
            ranges.append((start, end, loc))
            if not self.try_consume(","):
                break
        opts = self.parse_bracket_options()
        self.expect(";", "Expected \";\".")
        for start, end, loc in ranges:
            end_excl = MAX_FIELD_NUMBER + 1 if end is None else end + 1
            m.extension_ranges.append([start, end_excl, opts, loc, None])

    def parse_reserved(self, ranges, names, exclusive):
        self.expect("reserved")
        if self.tok.kind == T.STRING:
            while True:
                t = self.tok
                name = self.string().decode("utf-8")
                if not name.replace("_", "a").isalnum() or name[0].isdigit():
                    self.error("Reserved name \"%s\" is not a valid identifier." % name, t)
                names.append(name)
                if not self.try_consume(","):
                    break
        else:
            while True:
                start = self.integer("Expected field name or number range.")
                end = start
                if self.try_consume("to"):
                    end = self.parse_range_end()
                if end is None:
                    end = MAX_FIELD_NUMBER if exclusive else 0x7FFFFFFF
                ranges.append((start, end + 1 if exclusive else end))
                if not self.try_consume(","):
                    break
        self.expect(";", "Expected \";\".")

    def parse_extend(self, scope, out, nested_out):
        self.expect("extend")
        extendee = self.full_ident()
        self.expect("{")
        while not self.try_consume("}"):
            if self.tok.kind == T.END:
                self.error("Reached end of input in extend definition (missing '}').")
            if self.try_consume(";"):
                continue
            f = self.parse_field(scope, nested_out, in_oneof=False, extendee_text=extendee)
            f.extendee_text = extendee
            f.is_extension = True
            if f.is_map():
                self.error("Map fields are not allowed to be extensions.")
            out.append(f)

    # Enums.
    def parse_enum(self, parent):
        self.expect("enum")
        loc = self.loc()
        e = Enum(self.ident("Expected enum name."), loc, parent)
        self.expect("{")
        while not self.try_consume("}"):
            if self.tok.kind == T.END:
                self.error("Reached end of input in enum definition (missing '}').")
            if self.try_consume(";"):
                continue
            if self.at("option"):
                e.options.append(self.parse_option_statement())
            elif self.at("reserved"):
                self.parse_reserved(e.reserved_ranges, e.reserved_names, exclusive=False)
            else:
                vloc = self.loc()
                name = self.ident("Expected enum constant name.")
                self.expect("=", "Missing numeric value for enum constant.")
                t = self.tok
                number = self.integer("Expected integer.")
                if not -2**31 <= number < 2**31:
                    self.error("Integer out of range.", t)
                v = EnumValue(name, number, vloc)
                v.options = self.parse_bracket_options()
                self.expect(";", "Expected \";\".")
                e.values.append(v)
        return e

    # Services.
    def parse_service(self, f):
        self.expect("service")
        loc = self.loc()
        s = Service(self.ident("Expected service name."), loc, f)
        self.expect("{")
        while not self.try_consume("}"):
            if self.tok.kind == T.END:
                self.error("Reached end of input in service definition (missing '}').")
            if self.try_consume(";"):
                continue
            if self.at("option"):
                s.options.append(self.parse_option_statement())
                continue
            self.expect("rpc", "Expected \"rpc\".")
            mloc = self.loc()
            m = Method(self.ident("Expected method name."), mloc)
            self.expect("(")
            if self.at("stream") and self.tokens[self.pos + 1].text != ")":
                self.next()
                m.client_streaming = True
            m.input_loc = self.loc()
            m.input_text = self.full_ident()
            self.expect(")")
            self.expect("returns")
            self.expect("(")
            if self.at("stream") and self.tokens[self.pos + 1].text != ")":
                self.next()
                m.server_streaming = True
            m.output_loc = self.loc()
            m.output_text = self.full_ident()
            self.expect(")")
            if self.at("{"):
                self.next()
                while not self.try_consume("}"):
                    if self.tok.kind == T.END:
                        self.error("Reached end of input in method options (missing '}').")
                    if self.try_consume(";"):
                        continue
                    m.options.append(self.parse_option_statement())
            else:
                self.expect(";", "Expected \";\".")
            s.methods.append(m)
        return s


class Tok:
    def __init__(self, loc):
        self.line = loc.line
        self.col = loc.col


def parse(text, filename):
    return Parser(text, filename).parse_file()
