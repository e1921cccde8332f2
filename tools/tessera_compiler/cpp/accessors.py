"""C++ code of field accessors: their declarations in the class and their
inline definitions after it."""

from .common import Part, class_name


class AccessorCode(Part):
    def decls(self, e, m, i):
        n = i.name
        if i.repeated:
            for decl, _ in self.repeated(m, i):
                e(decl + ";")
            return
        if i.presence or i.oneof is not None or i.is_message:
            e("bool has_%s() const;", n)
        e("void clear_%s();", n)
        if i.is_cord:
            e("const ::keel::Cord& %s() const;", n)
            e("void set_%s(const ::keel::Cord& value);", n)
            e("void set_%s(std::string_view value);", n)
            e("::keel::Cord* mutable_%s();", n)
        elif i.is_spiece:
            e("std::string_view %s() const;", n)
            e("void set_%s(std::string_view value);", n)
        elif i.is_string:
            e("const std::string& %s() const;", n)
            e("void set_%s(std::string_view value);", n)
            e("std::string* mutable_%s();", n)
        elif i.is_message:
            e("const %s& %s() const;", i.sub, n)
            e("%s* mutable_%s();", i.sub, n)
        else:
            vt = i.value_type()
            e("%s %s() const;", vt, n)
            e("void set_%s(%s value);", n, vt)

    def repeated(self, m, i):
        """(declaration, definition) of each accessor of a repeated field."""
        cls = class_name(m)
        n = i.name
        mem = i.member
        out = []

        def acc(ret, fname, params, body, const=False):
            q = " const" if const else ""
            out.append(("%s %s(%s)%s" % (ret, fname, params, q),
                        "inline %s %s::%s(%s)%s {\n  %s\n}" % (ret, cls, fname, params, q,
                                                                body)))
        acc("int", n + "_size", "", "return %s.size();" % mem, True)
        acc("void", "clear_" + n, "", "%s.Clear();" % mem)
        if i.is_message:
            rep = "::tessera::RepeatedPtrField<%s>" % i.sub
            acc("const %s&" % i.sub, n, "int index", "return %s.Get(index);" % mem, True)
            acc(i.sub + "*", "mutable_" + n, "int index", "return %s.Mutable(index);" % mem)
            acc(i.sub + "*", "add_" + n, "", "return %s.Add();" % mem)
        elif i.is_cord:
            rep = "::tessera::RepeatedField<::keel::Cord>"
            acc("const ::keel::Cord&", n, "int index", "return %s.Get(index);" % mem, True)
            acc("::keel::Cord*", "mutable_" + n, "int index", "return %s.Mutable(index);" % mem)
            acc("void", "set_" + n, "int index, std::string_view value",
                "*%s.Mutable(index) = value;" % mem)
            acc("::keel::Cord*", "add_" + n, "", "return %s.Add();" % mem)
            acc("void", "add_" + n, "std::string_view value", "*%s.Add() = value;" % mem)
        elif i.is_spiece:
            rep = "::tessera::RepeatedPtrField<::tessera::internal::StringPieceField>"
            acc("std::string_view", n, "int index", "return %s.Get(index).Get();" % mem, True)
            acc("void", "set_" + n, "int index, std::string_view value",
                "%s.Mutable(index)->Set(value);" % mem)
            acc("void", "add_" + n, "std::string_view value", "%s.Add()->Set(value);" % mem)
        elif i.is_string:
            rep = "::tessera::RepeatedPtrField<std::string>"
            acc("const std::string&", n, "int index", "return %s.Get(index);" % mem, True)
            acc("std::string*", "mutable_" + n, "int index", "return %s.Mutable(index);" % mem)
            acc("void", "set_" + n, "int index, std::string_view value",
                "%s.Mutable(index)->assign(value.data(), value.size());" % mem)
            acc("std::string*", "add_" + n, "", "return %s.Add();" % mem)
            acc("void", "add_" + n, "std::string_view value",
                "%s.Add()->assign(value.data(), value.size());" % mem)
        else:
            rep = "::tessera::RepeatedField<%s>" % i.scalar
            vt = i.value_type()
            acc(vt, n, "int index", "return static_cast<%s>(%s.Get(index));" % (vt, mem), True)
            acc("void", "set_" + n, "int index, %s value" % vt, "%s.Set(index, value);" % mem)
            acc("void", "add_" + n, "%s value" % vt, "%s.Add(value);" % mem)
        acc("const %s&" % rep, n, "", "return %s;" % mem, True)
        acc(rep + "*", "mutable_" + n, "", "return &%s;" % mem)
        return out

    def definitions(self, e, m):
        name = class_name(m)
        lay = self.fs.layouts[m]
        for i in self.fs.infos(m):
            if i.repeated:
                for _, definition in self.repeated(m, i):
                    e(definition)
                continue
            n = i.name
            o = i.oneof
            arena = "GetArena()"
            if o is not None:
                oi = lay.oneofs.index(o)
                case = "_oneof_case_[%d]" % oi
                store = "%s_.%s" % (o.name, i.member)
                e("inline bool %s::has_%s() const { return %s == %d; }", name, n, case,
                  i.f.number)
                e("inline void %s::clear_%s() {", name, n)
                e("  if (has_%s()) clear_%s();", n, o.name)
                e("}")
                if i.is_string:
                    e("inline const std::string& %s::%s() const {", name, n)
                    e("  return has_%s() ? %s.Get() : "
                      "::tessera::internal::GetEmptyStringAlreadyInited();", n, store)
                    e("}")
                    e("inline std::string* %s::mutable_%s() {", name, n)
                    e("  if (!has_%s()) {", n)
                    e("    clear_%s();", o.name)
                    e("    %s = %d;", case, i.f.number)
                    e("    %s.InitDefault();", store)
                    e("  }")
                    e("  return %s.Mutable(%s);", store, arena)
                    e("}")
                    e("inline void %s::set_%s(std::string_view value) {", name, n)
                    e("  mutable_%s()->assign(value.data(), value.size());", n)
                    e("}")
                elif i.is_message:
                    e("inline const %s& %s::%s() const {", i.sub, name, n)
                    e("  return has_%s() ? *%s : %s::default_instance();", n, store, i.sub)
                    e("}")
                    e("inline %s* %s::mutable_%s() {", i.sub, name, n)
                    e("  if (!has_%s()) {", n)
                    e("    clear_%s();", o.name)
                    e("    %s = %d;", case, i.f.number)
                    e("    if (_oneof_kept_ != nullptr &&")
                    e("        _oneof_kept_->GetClassData() == %s::default_instance().GetClassData()) {",
                      i.sub)
                    e("      %s = static_cast<%s*>(_oneof_kept_);", store, i.sub)
                    e("      _oneof_kept_ = nullptr;")
                    e("      %s->Clear();", store)
                    e("    } else {")
                    e("      %s = ::tessera::Arena::Create<%s>(%s);", store, i.sub, arena)
                    e("    }")
                    e("  }")
                    e("  return %s;", store)
                    e("}")
                else:
                    vt = i.value_type()
                    e("inline %s %s::%s() const {", vt, name, n)
                    e("  return has_%s() ? static_cast<%s>(%s) : static_cast<%s>(%s);", n, vt,
                      store, vt, i.default_expr())
                    e("}")
                    e("inline void %s::set_%s(%s value) {", name, n, vt)
                    if i.is_enum and i.f.enum_type.is_closed:
                        e("  // Values outside a closed enum are a caller's mistake.")
                    e("  if (!has_%s()) {", n)
                    e("    clear_%s();", o.name)
                    e("    %s = %d;", case, i.f.number)
                    e("  }")
                    e("  %s = value;", store)
                    e("}")
                continue
            hb = i.has_bit
            if hb is not None:
                word, mask = hb // 32, "0x%08xu" % (1 << (hb % 32))
                e("inline bool %s::has_%s() const {", name, n)
                e("  return (_has_bits_[%d] & %s) != 0;", word, mask)
                e("}")
                set_bit = "_has_bits_[%d] |= %s;" % (word, mask)
                clear_bit = "_has_bits_[%d] &= ~%s;" % (word, mask)
            else:
                set_bit = clear_bit = ""
                if i.is_message:
                    e("inline bool %s::has_%s() const { return %s != nullptr; }", name, n,
                      i.member)
            if i.is_cord or i.is_spiece:
                ret = "const ::keel::Cord&" if i.is_cord else "std::string_view"
                e("inline %s %s::%s() const {", ret, name, n)
                e("  return %s;", i.member if i.is_cord else i.member + ".Get()")
                e("}")
                e("inline void %s::set_%s(std::string_view value) {", name, n)
                if set_bit:
                    e("  %s", set_bit)
                e("  %s;", ("%s = value" if i.is_cord else "%s.Set(value)") % i.member)
                e("}")
                if i.is_cord:
                    e("inline void %s::set_%s(const ::keel::Cord& value) {", name, n)
                    if set_bit:
                        e("  %s", set_bit)
                    e("  %s = value;", i.member)
                    e("}")
                    e("inline ::keel::Cord* %s::mutable_%s() {", name, n)
                    if set_bit:
                        e("  %s", set_bit)
                    e("  return &%s;", i.member)
                    e("}")
                e("inline void %s::clear_%s() {", name, n)
                e("  %s.Clear();", i.member)
                if clear_bit:
                    e("  %s", clear_bit)
                e("}")
            elif i.is_string:
                lazy = "_default_%s_" % i.f.name if i.string_default is not None else None
                e("inline const std::string& %s::%s() const {", name, n)
                if lazy:
                    e("  if (%s.IsDefault()) return %s.get();", i.member, lazy)
                e("  return %s.Get();", i.member)
                e("}")
                e("inline void %s::set_%s(std::string_view value) {", name, n)
                if set_bit:
                    e("  %s", set_bit)
                e("  %s.Set(value, %s);", i.member, arena)
                e("}")
                e("inline std::string* %s::mutable_%s() {", name, n)
                if set_bit:
                    e("  %s", set_bit)
                if lazy:
                    e("  return %s.Mutable(%s, %s);", i.member, lazy, arena)
                else:
                    e("  return %s.Mutable(%s);", i.member, arena)
                e("}")
                e("inline void %s::clear_%s() {", name, n)
                if lazy:
                    e("  %s.ClearToDefault(%s, %s);", i.member, lazy, arena)
                else:
                    e("  %s.ClearToEmpty();", i.member)
                if clear_bit:
                    e("  %s", clear_bit)
                e("}")
            elif i.is_message:
                # A cleared sub-message stays allocated but reads as absent.
                e("inline const %s& %s::%s() const {", i.sub, name, n)
                present = ("has_%s()" % n) if hb is not None else "%s != nullptr" % i.member
                e("  return %s ? *%s : %s::default_instance();", present, i.member, i.sub)
                e("}")
                e("inline %s* %s::mutable_%s() {", i.sub, name, n)
                if set_bit:
                    e("  %s", set_bit)
                e("  if (%s == nullptr) %s = ::tessera::Arena::Create<%s>(%s);", i.member,
                  i.member, i.sub, arena)
                e("  return %s;", i.member)
                e("}")
                e("inline void %s::clear_%s() {", name, n)
                e("  if (%s != nullptr) %s->Clear();", i.member, i.member)
                if clear_bit:
                    e("  %s", clear_bit)
                e("}")
            else:
                vt = i.value_type()
                e("inline %s %s::%s() const {", vt, name, n)
                e("  return static_cast<%s>(%s);", vt, i.member)
                e("}")
                e("inline void %s::set_%s(%s value) {", name, n, vt)
                if set_bit:
                    e("  %s", set_bit)
                e("  %s = value;", i.member)
                e("}")
                e("inline void %s::clear_%s() {", name, n)
                e("  %s = %s;", i.member, i.default_expr())
                if clear_bit:
                    e("  %s", clear_bit)
                e("}")
        e("")
