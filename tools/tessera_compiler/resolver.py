"""Loads schema files with their imports, resolves names and checks the schema."""

import os

from . import parser as P
from .errors import CompileError
from .model import (Enum, Message, Oneof, SCALAR_TYPES, TYPE_GROUP, TYPE_MESSAGE, TYPE_ENUM,
                    MAX_FIELD_NUMBER)
from . import options as O

DESCRIPTOR_FILE = "net/tessera/proto/descriptor.proto"


class Package:
    def __init__(self, name):
        self.full_name = name


class Loader:
    """Reads files from the include roots, each once, and resolves them."""

    def __init__(self, roots):
        self.roots = list(roots)
        self.files = {}
        self.loading = []
        self.symbols = {}      # full name -> (object, file)
        self.extension_numbers = {}   # (extendee, number) -> extension

    def find(self, name):
        for root in self.roots:
            path = os.path.join(root, name)
            if os.path.isfile(path):
                return path
        return None

    def load(self, name, importer=None, loc=None):
        if name in self.files:
            return self.files[name]
        if name in self.loading:
            cycle = " -> ".join(self.loading[self.loading.index(name):] + [name])
            raise CompileError(importer or name, loc.line if loc else 1,
                               loc.col if loc else 1,
                               "File recursively imports itself: " + cycle)
        parts = name.split("/")
        if name.startswith("/") or "\\" in name or any(p in ("", ".", "..") for p in parts):
            raise CompileError(importer or name, loc.line if loc else 1, loc.col if loc else 1,
                               "Import \"%s\" must be a relative path below the include "
                               "roots." % name)
        path = self.find(name)
        if path is None:
            if importer is None:
                raise CompileError(name, 1, 1, "File not found.")
            raise CompileError(importer, loc.line, loc.col,
                               "Import \"%s\" was not found or had errors." % name)
        with open(path, "rb") as fh:
            raw = fh.read()
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            raise CompileError(name, 1, 1, "File is not valid UTF-8: %s" % e)
        self.loading.append(name)
        f = P.parse(text, name)
        seen = set()
        for imp in f.imports:
            if imp.name in seen:
                raise CompileError(name, imp.loc.line, imp.loc.col,
                                   "Import \"%s\" was listed twice." % imp.name)
            seen.add(imp.name)
            imp.file = self.load(imp.name, name, imp.loc)
        self.loading.pop()
        Resolver(self, f).run()
        self.files[name] = f
        return f

    def descriptor_file(self, current):
        if current.name == DESCRIPTOR_FILE:
            return current
        return self.load(DESCRIPTOR_FILE)


def _public_closure(f, out):
    for imp in f.imports:
        if imp.public and imp.file not in out:
            out.add(imp.file)
            _public_closure(imp.file, out)


class Resolver:
    def __init__(self, loader, f):
        self.loader = loader
        self.file = f
        self.local = {}     # symbols defined by this file

    def err(self, loc, msg):
        raise CompileError(self.file.name, loc.line, loc.col, msg)

    def run(self):
        f = self.file
        self.visible = {f}
        for imp in f.imports:
            self.visible.add(imp.file)
            _public_closure(imp.file, self.visible)
        self.define_all()
        for m in f.all_messages():
            self.check_message(m)
        for e in self.all_enums():
            self.check_enum(e)
        for m in f.all_messages():
            for fld in m.fields:
                self.resolve_field(fld, m)
        for fld in f.all_extensions():
            self.resolve_field(fld, fld.scope)
        for s in f.services:
            for meth in s.methods:
                meth.input_type = self.resolve_type(meth.input_text, s.file, meth.input_loc,
                                                    want_message=True)
                meth.output_type = self.resolve_type(meth.output_text, s.file,
                                                     meth.output_loc, want_message=True)
        for m in f.all_messages():
            self.add_synthetic_oneofs(m)
        O.interpret_file(self)

    def all_enums(self):
        out = list(self.file.enums)
        for m in self.file.all_messages():
            out.extend(m.enums)
        return out

    # Symbols.
    def define(self, full, obj, loc):
        prev = self.loader.symbols.get(full)
        if prev is not None:
            other, other_file = prev
            if isinstance(other, Package) and isinstance(obj, Package):
                return
            scope, _, short = full.rpartition(".")
            if other_file is self.file:
                if scope:
                    self.err(loc, "\"%s\" is already defined in \"%s\"." % (short, scope))
                self.err(loc, "\"%s\" is already defined." % full)
            self.err(loc, "\"%s\" is already defined in file \"%s\"." % (full, other_file.name))
        self.loader.symbols[full] = (obj, self.file)

    def define_all(self):
        f = self.file
        if f.package:
            parts = f.package.split(".")
            for i in range(1, len(parts) + 1):
                self.define(".".join(parts[:i]), Package(".".join(parts[:i])), _Loc1())

        def define_enum(e):
            self.define(e.full_name, e, e.loc)
            scope = e.parent.prefix()
            for v in e.values:
                # Values live beside their enum, not inside it.
                full = scope + v.name
                prev = self.loader.symbols.get(full)
                if prev is not None and prev[1] is self.file and isinstance(prev[0], _ValueSym):
                    self.err(v.loc, "\"%s\" is already defined in \"%s\".  Note that enum "
                             "values use C++ scoping rules, meaning that enum values are "
                             "siblings of their type, not children of it.  Therefore, \"%s\" "
                             "must be unique within \"%s\", not just within \"%s\"."
                             % (v.name, scope.rstrip(".") or f.package, v.name,
                                scope.rstrip(".") or f.package, e.name))
                self.define(full, _ValueSym(e, v), v.loc)

        def define_message(m):
            self.define(m.full_name, m, m.loc)
            for fld in m.fields:
                self.define(m.prefix() + fld.name, fld, fld.loc)
            for o in m.oneofs:
                self.define(m.prefix() + o.name, o, o.loc)
            for fld in m.extensions:
                self.define(m.prefix() + fld.name, fld, fld.loc)
            for n in m.nested:
                define_message(n)
            for e in m.enums:
                define_enum(e)
        for m in f.messages:
            define_message(m)
        for e in f.enums:
            define_enum(e)
        for s in f.services:
            self.define(s.full_name, s, s.loc)
            for meth in s.methods:
                self.define(s.full_name + "." + meth.name, meth, meth.loc)
        for fld in f.extensions:
            self.define(f.prefix() + fld.name, fld, fld.loc)

    def lookup(self, full):
        hit = self.loader.symbols.get(full)
        if hit is None:
            return None
        obj, owner = hit
        if owner not in self.visible:
            if isinstance(obj, Package):
                # The package may also be declared by a visible file.
                for vf in self.visible:
                    if vf.package == full or vf.package.startswith(full + "."):
                        return obj
            return None
        return obj

    def resolve_name(self, name, scope_name, loc, accept):
        """Finds `name` as seen from scope `scope_name` ("" for the file level).

        `accept` tells whether a found symbol is the kind wanted; others are
        passed over while the first component is looked up, as outer scopes
        may hold a symbol of the wanted kind under the same name."""
        if name.startswith("."):
            obj = self.lookup(name[1:])
            if obj is None or not accept(obj):
                self.err(loc, "\"%s\" is not defined." % name)
            return obj
        first, _, rest = name.partition(".")
        scope = scope_name
        while True:
            cand = (scope + "." if scope else "") + first
            obj = self.lookup(cand)
            if obj is not None:
                if not rest:
                    if accept(obj):
                        return obj
                elif isinstance(obj, (Message, Package)):
                    full = cand + "." + rest
                    found = self.lookup(full)
                    if found is None or not accept(found):
                        self.err(loc, "\"%s\" is not defined." % name if found is None else
                                 "\"%s\" is not a type." % name)
                    return found
            if not scope:
                break
            scope = scope.rpartition(".")[0]
        self.err(loc, "\"%s\" is not defined." % name)

    def resolve_type(self, name, scope, loc, want_message=False):
        scope_name = scope.full_name if isinstance(scope, Message) else self.file.package
        obj = self.resolve_name(
            name, scope_name, loc,
            lambda o: isinstance(o, Message) or (isinstance(o, Enum) and not want_message))
        return obj

    # Checks of declarations.
    def check_message(self, m):
        by_number = {}
        for i, fld in enumerate(m.fields):
            fld.index = i
            self.check_number(fld, m)
            other = by_number.get(fld.number)
            if other is not None:
                self.err(fld.loc, "Field number %d has already been used in \"%s\" by field "
                         "\"%s\"." % (fld.number, m.full_name, other.name))
            by_number[fld.number] = fld
            for start, end in m.reserved_ranges:
                if start <= fld.number < end:
                    self.err(fld.loc, "Field \"%s\" uses reserved number %d." %
                             (fld.name, fld.number))
            if fld.name in m.reserved_names:
                self.err(fld.loc, "Field name \"%s\" is reserved." % fld.name)
            if m.in_extension_range(fld.number):
                self.err(fld.loc, "Extension range %d to %d includes field \"%s\" (%d)." % (
                    *next((s, e - 1) for s, e, *_ in m.extension_ranges
                          if s <= fld.number < e), fld.name, fld.number))
        for start, end, _, loc, _ in m.extension_ranges:
            if start <= 0:
                self.err(loc, "Extension numbers must be positive integers.")
            if end <= start:
                self.err(loc, "Extension range end number must be greater than start "
                         "number.")
            if m.file.syntax == "tessera3":
                self.err(loc, "Extension ranges are not allowed in tessera3.")
        for start, end in m.reserved_ranges:
            if end <= start:
                self.err(m.loc, "Reserved range end number must be greater than start "
                         "number.")
        ranges = sorted([(s, e) for s, e, *_ in m.extension_ranges] + list(m.reserved_ranges))
        for (s1, e1), (s2, e2) in zip(ranges, ranges[1:]):
            if s2 < e1:
                self.err(m.loc, "Ranges %d to %d and %d to %d in \"%s\" overlap." %
                         (s1, e1 - 1, s2, e2 - 1, m.full_name))

    def check_number(self, fld, where):
        if fld.number <= 0:
            self.err(fld.loc, "Field numbers must be positive integers.")
        if fld.number > MAX_FIELD_NUMBER:
            self.err(fld.loc, "Field numbers cannot be greater than %d." % MAX_FIELD_NUMBER)
        if 19000 <= fld.number <= 19999:
            self.err(fld.loc, "Field numbers 19000 through 19999 are reserved for the "
                     "implementation.")

    def check_enum(self, e):
        if not e.values:
            self.err(e.loc, "Enums must contain at least one value.")
        if e.file.syntax == "tessera3" and e.values[0].number != 0:
            self.err(e.values[0].loc, "The first enum value must be zero for open enums.")
        allow_alias = any(not o.parts[0][1] and o.parts[0][0] == "allow_alias" and
                          o.value.kind == "ident" and o.value.value == "true"
                          for o in e.options)
        seen = {}
        for v in e.values:
            if v.number in seen and not allow_alias:
                self.err(v.loc, "\"%s\" uses the same enum value as \"%s\". If this is "
                         "intended, set 'option allow_alias = true;' to the enum definition."
                         % (v.name, seen[v.number]))
            seen.setdefault(v.number, v.name)
            for start, end in e.reserved_ranges:
                if start <= v.number <= end:
                    self.err(v.loc, "Enum value \"%s\" uses reserved number %d." %
                             (v.name, v.number))
            if v.name in e.reserved_names:
                self.err(v.loc, "Enum value \"%s\" is reserved." % v.name)
        if allow_alias and len(seen) == len(e.values):
            self.err(e.loc, "\"%s\" declares support for enum aliases but no enum values "
                     "share field numbers. Please remove the unnecessary 'option allow_alias "
                     "= true;' declaration." % e.full_name)

    # Fields.
    def resolve_field(self, fld, scope):
        if fld.type_text in SCALAR_TYPES and not fld.is_group and not fld.is_map():
            fld.type = SCALAR_TYPES[fld.type_text]
        else:
            if fld.is_group:
                target = fld.group_message
            else:
                target = self.resolve_type(fld.type_text, scope, fld.type_loc)
            if isinstance(target, Message):
                fld.type = TYPE_GROUP if fld.is_group else TYPE_MESSAGE
                fld.message_type = target
            else:
                fld.type = TYPE_ENUM
                fld.enum_type = target
                if target.is_closed and self.file.syntax == "tessera3":
                    self.err(fld.loc, "Enum type \"%s\" is not an open enum, but is used in "
                             "\"%s\" which is a tessera3 message type." %
                             (target.full_name, (fld.containing or scope).full_name))
        if fld.is_extension:
            ext = self.resolve_type(fld.extendee_text, scope, fld.loc, want_message=True)
            if not isinstance(ext, Message):
                self.err(fld.loc, "\"%s\" is not a message type." % fld.extendee_text)
            fld.extendee = ext
            fld.containing = ext
            self.check_number(fld, ext)
            if not ext.in_extension_range(fld.number):
                self.err(fld.loc, "\"%s\" does not declare %d as an extension number." %
                         (ext.full_name, fld.number))
            key = (ext.full_name, fld.number)
            other = self.loader.extension_numbers.get(key)
            if other is not None:
                self.err(fld.loc, "Extension number %d has already been used in \"%s\" by "
                         "extension \"%s\"." % (fld.number, ext.full_name, other.full_name))
            self.loader.extension_numbers[key] = fld
            if fld.is_required:
                self.err(fld.loc, "The extension %s cannot be required." % fld.full_name)
            if self.file.syntax == "tessera3" and ext.full_name not in _TESSERA3_EXTENDEES:
                self.err(fld.loc, "Extensions in tessera3 are only allowed for defining "
                         "options.")
        if fld.is_map():
            for sub in fld.map_entry.fields:
                self.resolve_field(sub, fld.map_entry)
            v = fld.map_entry.fields[1]
            if v.type == TYPE_ENUM and v.enum_type.is_closed and \
                    self.file.syntax == "tessera3":
                self.err(fld.loc, "Enum value in map must define 0 as the first value.")
        if fld.default is not None:
            fld.default_text = O.default_text(self, fld)
        if fld.json_name is not None and fld.is_extension:
            self.err(fld.loc, "option json_name is not allowed on extension fields.")

    def add_synthetic_oneofs(self, m):
        for fld in m.fields:
            if fld.tessera3_optional and fld.oneof_index is None:
                names = {o.name for o in m.oneofs} | {x.name for x in m.fields}
                name = "_" + fld.name
                while name in names:
                    name = "X" + name
                o = Oneof(name, fld.loc)
                o.synthetic = True
                o.fields.append(fld)
                fld.oneof_index = len(m.oneofs)
                m.oneofs.append(o)


_TESSERA3_EXTENDEES = {
    "tessera.FileOptions", "tessera.MessageOptions", "tessera.FieldOptions",
    "tessera.ExtensionRangeOptions", "tessera.OneofOptions", "tessera.EnumOptions",
    "tessera.EnumValueOptions", "tessera.ServiceOptions", "tessera.MethodOptions",
    "tessera.StreamOptions", "tessera.FeatureSet",
}


class _ValueSym:
    def __init__(self, enum, value):
        self.enum = enum
        self.value = value


class _Loc1:
    line = 1
    col = 1
