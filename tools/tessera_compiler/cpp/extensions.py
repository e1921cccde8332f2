"""C++ code of extensions: the typed identifiers, their definitions, and the
registration of the file's extensions at load."""

from ..model import (TYPE_BOOL, TYPE_BYTES, TYPE_DOUBLE, TYPE_ENUM, TYPE_FLOAT, TYPE_GROUP,
                     TYPE_INT32, TYPE_MESSAGE, TYPE_STRING)
from ..options import default_value, field_is_packed
from .common import (CPP_TYPES, LAZY_FILES, Part, camel, class_name, cpp_double, cpp_int,
                     cpp_string_literal, ident, qualified)


class ExtensionCode(Part):
    def decl(self, e, fld, static):
        e("%sconstexpr int k%sFieldNumber = %d;", static or "inline ", camel(fld.name),
          fld.number)
        e("%s const %s %s;", "static" if static else "extern", self.identifier_type(fld),
          ident(fld.name))

    def identifier_type(self, fld):
        """The typed identifier class of an extension."""
        return "::tessera::internal::ExtensionIdentifier<%s, %s, %d, %s>" % (
            qualified(fld.extendee), self.type_traits(fld), fld.type,
            "true" if field_is_packed(fld) else "false")

    def type_traits(self, fld):
        rep = "Repeated" if fld.is_repeated else ""
        t = fld.type
        if t == TYPE_ENUM:
            en = qualified(fld.enum_type)
            return "::tessera::internal::%sEnumTypeTraits<%s, %s_IsValid>" % (rep, en, en)
        if t in (TYPE_STRING, TYPE_BYTES):
            return "::tessera::internal::%sStringTypeTraits" % rep
        if t in (TYPE_MESSAGE, TYPE_GROUP):
            return "::tessera::internal::%sMessageTypeTraits<%s>" % (rep, qualified(fld.message_type))
        return "::tessera::internal::%sPrimitiveTypeTraits<%s>" % (rep, CPP_TYPES[t])

    def identifier_init(self, fld):
        """The constructor arguments of an extension's identifier."""
        if fld.is_repeated:
            return "%d" % fld.number
        t = fld.type
        if t in (TYPE_MESSAGE, TYPE_GROUP):
            return "%d, &%s_default_instance_._instance" % (fld.number,
                                                           self.fs.default_ref(fld.message_type))
        if t in (TYPE_STRING, TYPE_BYTES):
            text = default_value(fld)
            if not text:
                return "%d, std::string()" % fld.number
            return "%d, std::string(%s, %d)" % (fld.number, cpp_string_literal(text), len(text))
        v = default_value(fld)
        if t == TYPE_ENUM:
            return "%d, static_cast<%s>(%s)" % (fld.number, qualified(fld.enum_type),
                                                cpp_int(v, TYPE_INT32))
        if t in (TYPE_DOUBLE, TYPE_FLOAT):
            return "%d, %s" % (fld.number, cpp_double(v, t == TYPE_FLOAT))
        if t == TYPE_BOOL:
            return "%d, %s" % (fld.number, "true" if v else "false")
        return "%d, %s" % (fld.number, cpp_int(v, t))

    def identifiers(self, e):
        """Defines the identifiers: string ones construct their default here,
        after the file's registration and before its extensions'."""
        exts = self.fs.file.all_extensions()
        if not exts:
            return
        self.fs.open_ns(e)
        for fld in exts:
            scope = fld.scope
            owner = "" if scope is self.fs.file else class_name(scope) + "::"
            e("const %s %s%s(%s);", self.identifier_type(fld), owner, ident(fld.name),
              self.identifier_init(fld))
        self.fs.close_ns(e)
        e("")

    def registrations(self, e):
        """Registers the file's extensions at load, in declaration order."""
        exts = self.fs.file.all_extensions()
        if not exts or self.fs.file.name in LAZY_FILES:
            return
        e("namespace {")
        e("")
        e("bool RegisterExtensions() {")
        e.indent()
        for fld in exts:
            extendee = "&%s::default_instance()" % qualified(fld.extendee)
            packed = "true" if field_is_packed(fld) else "false"
            rep = "true" if fld.is_repeated else "false"
            args = "%s, %d, %d, %s, %s" % (extendee, fld.number, fld.type, rep, packed)
            if fld.type in (TYPE_MESSAGE, TYPE_GROUP):
                e("::tessera::internal::ExtensionSet::RegisterMessageExtension(")
                e("    %s, &%s::default_instance(),", args, qualified(fld.message_type))
                e("    &%s::InternalVerify,", qualified(fld.message_type))
                e("    ::tessera::internal::LazyAnnotation::kUndefined);")
            elif fld.type == TYPE_ENUM:
                e("::tessera::internal::ExtensionSet::RegisterEnumExtension(")
                e("    %s, &%s_IsValid);", args, qualified(fld.enum_type))
            else:
                e("::tessera::internal::ExtensionSet::RegisterExtension(%s);", args)
        e("return true;")
        e.outdent()
        e("}")
        e("")
        e("// After the file's own registration above, in this translation unit.")
        e("const bool extensions_registered = RegisterExtensions();")
        e("")
        e("}  // namespace")
