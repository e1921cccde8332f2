"""C++ code of message classes: the class declarations, default instances,
constructors, destructor, Clear, merge, copy, IsInitialized and swap, the
field names for text output, and the classes of field-less messages. The
accessors, the wire-format operations, the extensions and the parse table
of each class come from their own parts."""

from .. import tables as T
from ..model import TYPE_ENUM, TYPE_GROUP, TYPE_MESSAGE
from .common import (FieldInfo, Part, camel, class_name, cpp_string_literal,
                     keeps_oneof_messages, may_be_uninitialized, present_expr, qualified)


class MessageCode(Part):
    def __init__(self, fs, enum_code, extension_code, accessor_code, table_code, wire_code):
        super().__init__(fs)
        self.enum_code = enum_code
        self.extension_code = extension_code
        self.accessor_code = accessor_code
        self.table_code = table_code
        self.wire_code = wire_code

    def nested_aliases(self, e, m):
        """Aliases of the nested messages and enums of `m` inside its class."""
        for n in m.nested:
            if n.is_map_entry:
                continue
            e("using %s = %s;", n.name, class_name(n))
        for en in m.enums:
            self.enum_code.aliases(e, en)

    def zero_class_decl(self, e, m):
        """A message without fields: clear, size, parse, serialize and merge
        come from ZeroFieldsBase, which keeps whatever arrives as unknown
        fields."""
        name = class_name(m)
        e("class %s final : public ::tessera::internal::ZeroFieldsBase {", name)
        e(" public:")
        e.indent()
        e("using InternalArenaConstructable_ = void;")
        e("using DestructorSkippable_ = void;")
        e("")
        e("%s() : %s(nullptr) {}", name, name)
        e("~%s() override = default;", name)
        e("explicit constexpr %s(::tessera::internal::ConstantInitialized);", name)
        e("explicit %s(::tessera::Arena* arena) : ::tessera::internal::ZeroFieldsBase(arena) {}",
          name)
        e("%s(::tessera::Arena* arena, const %s& from) : %s(arena) { MergeFrom(from); }", name,
          name, name)
        e("%s(const %s& from) : %s(nullptr, from) {}", name, name, name)
        e("%s& operator=(const %s& from) {", name, name)
        e("  CopyFrom(from);")
        e("  return *this;")
        e("}")
        e("")
        e("static const %s& default_instance() {", name)
        e("  return *reinterpret_cast<const %s*>(&_%s_default_instance_);", name, name)
        e("}")
        e("static const ::tessera::Descriptor* descriptor() {")
        e("  return default_instance().GetMetadata().descriptor;")
        e("}")
        e("")
        e("%s* New(::tessera::Arena* arena) const final {", name)
        e("  return ::tessera::Arena::Create<%s>(arena);", name)
        e("}")
        e("::tessera::Metadata GetMetadata() const final;")
        e("int GetCachedSize() const { return static_cast<int>(_cached_size_); }")
        e("void CopyFrom(const %s& from) {", name)
        e("  if (&from == this) return;")
        e("  Clear();")
        e("  MergeImpl(*this, from);")
        e("}")
        e("void MergeFrom(const %s& from) { MergeImpl(*this, from); }", name)
        e("using ::tessera::Message::MergeFrom;")
        e("void InternalSwap(%s* other) {", name)
        e("  _internal_metadata_.InternalSwap(&other->_internal_metadata_);")
        e("}")
        e("static const char* InternalVerify(const char* ptr, ::tessera::internal::ParseContext* ctx) {")
        e("  return ::tessera::internal::EagerVerifyMessage(ptr, ctx);")
        e("}")
        e("")
        self.nested_aliases(e, m)
        for fld in m.extensions:
            self.extension_code.decl(e, fld, "static ")
        e("static const ::tessera::internal::MessageFieldNames _field_names_;")
        e.outdent()
        e("")
        e(" private:")
        e("  friend struct %sDefaultTypeInternal;", name)
        e("  friend struct ::tessera::internal::TableStructs_%s;", self.fs.id)
        e("};")
        e("")

    def field_names_def(self, e, m):
        name = class_name(m)
        fields = sorted(m.fields, key=lambda f: f.number)
        if fields:
            e("constexpr ::tessera::internal::FieldName k%sFieldNames[] = {", name)
            for fl in fields:
                sub = "nullptr"
                if fl.type in (TYPE_MESSAGE, TYPE_GROUP) and \
                        T.hand_written_header(fl.message_type) is None:
                    sub = "&%s::_field_names_" % qualified(fl.message_type)
                en = "nullptr"
                if fl.type == TYPE_ENUM:
                    en = "&%s_NameOfNumber" % qualified(fl.enum_type)
                e("    {%d, %d, %s, \"%s\", %s, %s},", fl.number, fl.type,
                  "true" if fl.is_repeated else "false", fl.name, sub, en)
            e("};")
        e("const ::tessera::internal::MessageFieldNames %s::_field_names_ = {\"%s\", %s, %d};",
          name, m.full_name, "k%sFieldNames" % name if fields else "nullptr", len(fields))
        e("")

    def zero_constexpr_ctor(self, e, m):
        name = class_name(m)
        e("inline constexpr %s::%s(::tessera::internal::ConstantInitialized)", name, name)
        e("    : ::tessera::internal::ZeroFieldsBase() {}")
        e("")

    def zero_class_defs(self, e, m):
        name = class_name(m)
        e("::tessera::Metadata %s::GetMetadata() const {", name)
        e("  return ::tessera::internal::AssignDescriptors(&::descriptor_table_%s_getter,",
          self.fs.id)
        e("                                               &::descriptor_table_%s_once,",
          self.fs.id)
        e("                                               ::file_level_metadata_%s[%d]);",
          self.fs.id, self.fs.index[m])
        e("}")
        e("")

    def class_decl(self, e, m):
        name = class_name(m)
        lay = self.fs.layouts[m]
        infos = self.fs.infos(m)
        e("class %s final : public ::tessera::Message {", name)
        e(" public:")
        e.indent()
        e("using InternalArenaConstructable_ = void;")
        if any(i.is_cord for i in infos):
            e("// On an arena the destructor still runs: it releases the cords.")
        else:
            e("using DestructorSkippable_ = void;")
        e("")
        e("%s() : %s(nullptr) {}", name, name)
        e("~%s() override;", name)
        e("explicit constexpr %s(::tessera::internal::ConstantInitialized);", name)
        e("explicit %s(::tessera::Arena* arena);", name)
        e("%s(::tessera::Arena* arena, const %s& from);", name, name)
        e("%s(::tessera::Arena* arena, %s&& from) noexcept : %s(arena) {", name, name, name)
        e("  *this = ::std::move(from);")
        e("}")
        e("%s(const %s& from) : %s(nullptr, from) {}", name, name, name)
        e("%s(%s&& from) noexcept : %s(nullptr, ::std::move(from)) {}", name, name, name)
        e("%s& operator=(const %s& from) {", name, name)
        e("  CopyFrom(from);")
        e("  return *this;")
        e("}")
        e("%s& operator=(%s&& from) noexcept {", name, name)
        e("  if (this == &from) return *this;")
        e("  if (GetArena() == from.GetArena()) {")
        e("    InternalSwap(&from);")
        e("  } else {")
        e("    CopyFrom(from);")
        e("  }")
        e("  return *this;")
        e("}")
        e("")
        e("static const %s& default_instance() {", name)
        e("  return *reinterpret_cast<const %s*>(&_%s_default_instance_);", name, name)
        e("}")
        e("static const ::tessera::Descriptor* descriptor() {")
        e("  return default_instance().GetMetadata().descriptor;")
        e("}")
        e("static const ::tessera::Reflection* GetReflection() {")
        e("  return default_instance().GetMetadata().reflection;")
        e("}")
        e("")
        e("%s* New(::tessera::Arena* arena) const final {", name)
        e("  return ::tessera::Arena::Create<%s>(arena);", name)
        e("}")
        e("void Clear() final;")
        e("bool IsInitialized() const final;")
        e("size_t ByteSizeLong() const final;")
        e("const char* _InternalParse(const char* ptr,")
        e("                           ::tessera::internal::ParseContext* ctx) final;")
        e("const ::tessera::internal::ClassData* GetClassData() const final;")
        e("uint8_t* _InternalSerialize(uint8_t* target,")
        e("                            ::tessera::io::EpsCopyOutputStream* stream) const final;")
        e("::tessera::Metadata GetMetadata() const final;")
        e("")
        e("// The size the last ByteSizeLong stored, read without a virtual call.")
        e("int GetCachedSize() const { return static_cast<int>(_cached_size_); }")
        e("void CopyFrom(const %s& from);", name)
        e("void MergeFrom(const %s& from) { MergeImpl(*this, from); }", name)
        e("using ::tessera::Message::MergeFrom;")
        e("void InternalSwap(%s* other);", name)
        e("static void MergeImpl(::tessera::MessageLite& to_msg,")
        e("                      const ::tessera::MessageLite& from_msg);")
        e("// Checks serialized bytes of this type without parsing them: the")
        e("// verify function of extensions and lazily held values of this type.")
        e("static const char* InternalVerify(const char* ptr, ::tessera::internal::ParseContext* ctx);")
        e("")
        self.nested_aliases(e, m)
        e("")
        # Field numbers.
        for i in infos:
            e("static constexpr int k%sFieldNumber = %d;", camel(i.f.name), i.f.number)
        e("")
        for o in lay.oneofs:
            e("enum %sCase {", camel(o.name))
            for fl in o.fields:
                e("  k%s = %d,", camel(fl.name), fl.number)
            e("  %s_NOT_SET = 0,", o.name.upper())
            e("};")
            e("%sCase %s_case() const {", camel(o.name), o.name)
            e("  return static_cast<%sCase>(_oneof_case_[%d]);", camel(o.name),
              lay.oneofs.index(o))
            e("}")
            e("void clear_%s();", o.name)
        for i in infos:
            self.accessor_code.decls(e, m, i)
        for fld in m.extensions:
            self.extension_code.decl(e, fld, "static ")
        if self.fs.extendable(m):
            e("")
            e("TESSERA_EXTENSION_ACCESSORS(%s, _extensions_)", name)
        e.outdent()
        e("")
        e(" private:")
        e.indent()
        e("friend struct %sDefaultTypeInternal;", name)
        e("friend class ::tessera::internal::TcParser;")
        e("friend struct ::tessera::internal::TableStructs_%s;", self.fs.id)
        e("void SharedDtor();")
        for i in infos:
            if i.string_default is not None:
                e("static const ::tessera::internal::LazyString _default_%s_;", i.f.name)
        e("")
        e.outdent()
        e(" public:")
        e.indent()
        e("// The names of the fields, for text output without descriptors.")
        e("static const ::tessera::internal::MessageFieldNames _field_names_;")
        e("// The parse table; other classes' tables point at it.")
        e("using TableType_ = %s;", self.table_code.table_type(m))
        e("static const TableType_ _table_;")
        e("")
        e.outdent()
        e(" private:")
        e.indent()
        if self.fs.extendable(m):
            e("::tessera::internal::ExtensionSet _extensions_;")
        if lay.has_bit_words:
            e("uint32_t _has_bits_[%d];", lay.has_bit_words)
            e("mutable uint32_t _cached_size_;")
        for fl in lay.fields:
            i = FieldInfo(fl, lay)
            e("%s %s;", i.storage, i.member)
            if i.repeated and i.packed:
                e("mutable uint32_t _%s_cached_byte_size_;", fl.name)
        for o in lay.oneofs:
            e("union %sUnion {", camel(o.name))
            e("  constexpr %sUnion() : _constinit_{} {}", camel(o.name))
            e("  ::tessera::internal::ConstantInitialized _constinit_;")
            for fl in o.fields:
                i = FieldInfo(fl, lay)
                e("  %s %s;", i.storage, i.member)
            e("} %s_;", o.name)
        if not lay.has_bit_words:
            e("mutable uint32_t _cached_size_;")
        if lay.oneofs:
            e("uint32_t _oneof_case_[%d];", len(lay.oneofs))
        if keeps_oneof_messages(lay):
            e("::tessera::MessageLite* _oneof_kept_;")
        e.outdent()
        e("};")
        e("")

    def member_inits(self, m, arena):
        lay = self.fs.layouts[m]
        inits = ["::tessera::Message(%s)" % arena if arena else "::tessera::Message()"]
        if self.fs.extendable(m):
            inits.append("_extensions_(%s)" % arena)
        if lay.has_bit_words:
            inits.append("_has_bits_{}")
            inits.append("_cached_size_(0)")
        for fl in lay.fields:
            i = FieldInfo(fl, lay)
            if i.repeated:
                inits.append("%s(%s)" % (i.member, arena))
                if i.packed:
                    inits.append("_%s_cached_byte_size_(0)" % fl.name)
            elif i.is_cord:
                inits.append("%s()" % i.member)
            elif i.is_spiece:
                inits.append("%s(%s)" % (i.member, arena))
            elif i.is_string:
                if i.string_default is not None:
                    inits.append("%s(&_default_%s_)" % (i.member, fl.name))
                else:
                    inits.append("%s()" % i.member)
            elif i.is_message:
                inits.append("%s(nullptr)" % i.member)
            else:
                inits.append("%s(%s)" % (i.member, i.default_expr()))
        for o in lay.oneofs:
            inits.append("%s_()" % o.name)
        if not lay.has_bit_words:
            inits.append("_cached_size_(0)")
        if lay.oneofs:
            inits.append("_oneof_case_{}")
        if keeps_oneof_messages(lay):
            inits.append("_oneof_kept_(nullptr)")
        return inits

    def constexpr_ctor(self, e, m):
        name = class_name(m)
        e("inline constexpr %s::%s(::tessera::internal::ConstantInitialized)", name, name)
        e("    : " + ",\n      ".join(self.member_inits(m, "")) + " {}")
        e("")

    def default_instance(self, e, m):
        name = class_name(m)
        e("inline constexpr %sDefaultTypeInternal::%sDefaultTypeInternal()", name, name)
        e("    : _instance(::tessera::internal::ConstantInitialized{}) {}")
        e("constinit %sDefaultTypeInternal _%s_default_instance_;", name, name)
        e("")

    def default_type_decl(self, e, m):
        """The holder of the default instance, in the header: parse tables of
        other files take the instance's address as a constant."""
        name = class_name(m)
        e("struct %sDefaultTypeInternal {", name)
        e("  constexpr %sDefaultTypeInternal();", name)
        e("  ~%sDefaultTypeInternal() {}", name)
        e("  union {")
        e("    %s _instance;", name)
        e("  };")
        e("};")

    def class_defs(self, e, m):
        name = class_name(m)
        lay = self.fs.layouts[m]
        infos = self.fs.infos(m)
        by_layout = [FieldInfo(fl, lay) for fl in lay.fields]
        for i in infos:
            if i.string_default is not None:
                e("const ::tessera::internal::LazyString %s::_default_%s_{%s, %d};", name,
                  i.f.name, cpp_string_literal(i.string_default), len(i.string_default))
        # Arena constructor.
        e("%s::%s(::tessera::Arena* arena)", name, name)
        e("    : " + ",\n      ".join(self.member_inits(m, "arena")) + " {}")
        e("")
        # Copy constructor.
        e("%s::%s(::tessera::Arena* arena, const %s& from) : %s(arena) {", name, name, name,
          name)
        e("  _internal_metadata_.MergeFrom<::tessera::UnknownFieldSet>(from._internal_metadata_);")
        if self.fs.extendable(m):
            e("  _extensions_.MergeFrom(&default_instance(), from._extensions_);")
        for w in range(lay.has_bit_words):
            e("  _has_bits_[%d] = from._has_bits_[%d];", w, w)
        for i in by_layout:
            if i.repeated:
                e("  %s.MergeFrom(from.%s);", i.member, i.member)
            elif i.is_cord:
                # Shares the source's chunks.
                e("  %s = from.%s;", i.member, i.member)
            elif i.is_spiece:
                e("  if (from.%s.size() != 0) %s.Set(from.%s.Get());", i.member, i.member,
                  i.member)
            elif i.is_string:
                e("  if (!from.%s.IsDefault()) %s.Set(from.%s.Get(), arena);", i.member,
                  i.member, i.member)
            elif i.is_message:
                cond = present_expr(i, "from.")
                e("  if (%s) %s = ::tessera::Arena::Create<%s>(arena, *from.%s);", cond,
                  i.member, i.sub, i.member)
            else:
                e("  %s = from.%s;", i.member, i.member)
        e.indent()
        self.oneof_merge(e, lay, "")
        e.outdent()
        e("}")
        e("")
        # Destructor.
        e("%s::~%s() {", name, name)
        e("  _internal_metadata_.Delete<::tessera::UnknownFieldSet>();")
        e("  SharedDtor();")
        e("}")
        e("")
        e("void %s::SharedDtor() {", name)
        e("  if (GetArena() != nullptr) return;")
        for i in by_layout:
            if i.is_string and not i.repeated and not i.is_cord and not i.is_spiece:
                e("  %s.Destroy();", i.member)
            elif i.is_message and not i.repeated:
                e("  delete %s;", i.member)
        for o in lay.oneofs:
            e("  if (_oneof_case_[%d] != 0) clear_%s();", lay.oneofs.index(o), o.name)
        if keeps_oneof_messages(lay):
            e("  delete _oneof_kept_;")
        e("}")
        e("")
        # Oneof clear.
        for o in lay.oneofs:
            oi = lay.oneofs.index(o)
            e("void %s::clear_%s() {", name, o.name)
            e("  switch (_oneof_case_[%d]) {", oi)
            for fl in o.fields:
                i = FieldInfo(fl, lay)
                e("    case %d:", fl.number)
                if i.is_string:
                    e("      %s_.%s.Destroy();", o.name, i.member)
                elif i.is_message:
                    # Kept for a reuse by the accessor or the parser.
                    e("      if (GetArena() == nullptr) {")
                    e("        if (_oneof_kept_ == nullptr) {")
                    e("          _oneof_kept_ = %s_.%s;", o.name, i.member)
                    e("        } else {")
                    e("          delete %s_.%s;", o.name, i.member)
                    e("        }")
                    e("      }")
                e("      break;")
            e("    default:")
            e("      break;")
            e("  }")
            e("  _oneof_case_[%d] = 0;", oi)
            e("}")
            e("")
        self.clear_def(e, m, by_layout)
        self.merge_def(e, m, by_layout)
        self.copy_from_def(e, m)
        self.is_initialized_def(e, m, infos)
        self.wire_code.byte_size_def(e, m)
        self.wire_code.serialize_def(e, m)
        self.wire_code.parse_def(e, m)
        self.swap_def(e, m, by_layout)
        self.wire_code.verify_def(e, m)
        # Class data and metadata.
        e("const ::tessera::internal::ClassData* %s::GetClassData() const {", name)
        e("  static constexpr ::tessera::internal::ClassData kData = {")
        e("      &%s::MergeImpl,", name)
        e("      nullptr,")
        e("      &::tessera::Message::kDescriptorMethods,")
        e("      static_cast<uint32_t>(offsetof(%s, _cached_size_)),", name)
        e("      false,")
        e("  };")
        e("  return &kData;")
        e("}")
        e("")
        e("::tessera::Metadata %s::GetMetadata() const {", name)
        e("  return ::tessera::internal::AssignDescriptors(&::descriptor_table_%s_getter,",
          self.fs.id)
        e("                                               &::descriptor_table_%s_once,",
          self.fs.id)
        e("                                               ::file_level_metadata_%s[%d]);",
          self.fs.id, self.fs.index[m])
        e("}")
        e("")
        self.table_code.definition(e, m)

    def clear_def(self, e, m, by_layout):
        name = class_name(m)
        lay = self.fs.layouts[m]
        e("void %s::Clear() {", name)
        if self.fs.extendable(m):
            e("  _extensions_.Clear();")
        for i in by_layout:
            if i.repeated:
                e("  %s.Clear();", i.member)
        for i in by_layout:
            if i.repeated:
                continue
            cond = present_expr(i)
            if i.is_cord or i.is_spiece:
                e("  %s.Clear();", i.member)
            elif i.is_string:
                if i.string_default is not None:
                    e("  if (%s) %s.ClearToDefault(_default_%s_, GetArena());", cond, i.member,
                      i.f.name)
                elif i.has_bit is not None:
                    e("  if (%s) %s.ClearToEmpty();", cond, i.member)
                else:
                    e("  %s.ClearToEmpty();", i.member)
            elif i.is_message:
                if i.has_bit is not None:
                    e("  if (%s) %s->Clear();", cond, i.member)
                else:
                    e("  if (GetArena() == nullptr) delete %s;", i.member)
                    e("  %s = nullptr;", i.member)
        # Scalars in runs of eight has-bits: reset a run when any bit is set.
        scalars = [i for i in by_layout if not i.repeated and not i.is_string
                   and not i.is_message]
        groups = {}
        for i in scalars:
            key = i.has_bit // 8 if i.has_bit is not None else None
            groups.setdefault(key, []).append(i)
        for key, members in groups.items():
            if key is None:
                for i in members:
                    e("  %s = %s;", i.member, i.default_expr())
                continue
            mask = 0
            for i in members:
                mask |= 1 << (i.has_bit % 32)
            e("  if ((_has_bits_[%d] & 0x%08xu) != 0) {", key // 4, mask)
            zero = [i for i in members if not i.default]
            if len(zero) > 1 and self.contiguous(lay, zero):
                e("    ::memset(static_cast<void*>(&%s), 0, static_cast<size_t>(", zero[0].member)
                e("        reinterpret_cast<char*>(&%s) - reinterpret_cast<char*>(&%s)) +",
                  zero[-1].member, zero[0].member)
                e("        sizeof(%s));", zero[-1].member)
                rest = [i for i in members if i not in zero]
            else:
                rest = members
            for i in rest:
                e("    %s = %s;", i.member, i.default_expr())
            e("  }")
        for o in lay.oneofs:
            e("  clear_%s();", o.name)
        for w in range(lay.has_bit_words):
            e("  _has_bits_[%d] = 0;", w)
        e("  _internal_metadata_.Clear<::tessera::UnknownFieldSet>();")
        e("}")
        e("")

    def contiguous(self, lay, members):
        order = [f for f in lay.fields]
        idx = [order.index(i.f) for i in members]
        return idx == list(range(idx[0], idx[0] + len(idx)))

    def merge_def(self, e, m, by_layout):
        name = class_name(m)
        lay = self.fs.layouts[m]
        e("void %s::MergeImpl(::tessera::MessageLite& to_msg,", name)
        e("                   const ::tessera::MessageLite& from_msg) {")
        e.indent()
        e("auto* const _this = static_cast<%s*>(&to_msg);", name)
        e("auto& from = static_cast<const %s&>(from_msg);", name)
        e("::tessera::Arena* arena = _this->GetArena();")
        e("(void)arena;")
        for i in by_layout:
            if i.repeated:
                e("_this->%s.MergeFrom(from.%s);", i.member, i.member)
        for i in by_layout:
            if i.repeated:
                continue
            cond = present_expr(i, "from.")
            e("if (%s) {", cond)
            if i.is_cord:
                e("  _this->%s = from.%s;", i.member, i.member)
            elif i.is_spiece:
                e("  _this->%s.Set(from.%s.Get());", i.member, i.member)
            elif i.is_string:
                e("  _this->%s.Set(from.%s.Get(), arena);", i.member, i.member)
            elif i.is_message:
                e("  if (_this->%s == nullptr) {", i.member)
                e("    _this->%s = ::tessera::Arena::Create<%s>(arena, *from.%s);", i.member,
                  i.sub, i.member)
                e("  } else {")
                e("    _this->%s->MergeFrom(*from.%s);", i.member, i.member)
                e("  }")
            else:
                e("  _this->%s = from.%s;", i.member, i.member)
            e("}")
        for w in range(lay.has_bit_words):
            e("_this->_has_bits_[%d] |= from._has_bits_[%d];", w, w)
        self.oneof_merge(e, lay, "_this->")
        if self.fs.extendable(m):
            e("_this->_extensions_.MergeFrom(&default_instance(), from._extensions_);")
        e("_this->_internal_metadata_.MergeFrom<::tessera::UnknownFieldSet>("
          "from._internal_metadata_);")
        e.outdent()
        e("}")
        e("")

    def oneof_merge(self, e, lay, target):
        """Takes over the source's active oneof members; setting a member
        first clears the target's other one."""
        for o in lay.oneofs:
            e("switch (from._oneof_case_[%d]) {", lay.oneofs.index(o))
            for fl in o.fields:
                i = FieldInfo(fl, lay)
                e("  case %d:", fl.number)
                if i.is_message:
                    e("    %smutable_%s()->MergeFrom(from.%s());", target, i.name, i.name)
                else:
                    e("    %sset_%s(from.%s());", target, i.name, i.name)
                e("    break;")
            e("  default:")
            e("    break;")
            e("}")

    def copy_from_def(self, e, m):
        name = class_name(m)
        e("void %s::CopyFrom(const %s& from) {", name, name)
        e("  if (&from == this) return;")
        e("  Clear();")
        e("  MergeImpl(*this, from);")
        e("}")
        e("")

    def is_initialized_def(self, e, m, infos):
        name = class_name(m)
        e("bool %s::IsInitialized() const {", name)
        if self.fs.extendable(m):
            e("  if (!_extensions_.IsInitialized(&default_instance())) return false;")
        req = [i for i in infos if i.f.is_required]
        for i in req:
            e("  if (!(%s)) return false;", present_expr(i))
        for i in infos:
            if not i.is_message or not may_be_uninitialized(i.f.message_type):
                continue
            if i.repeated:
                e("  for (int i = %s.size(); i > 0; --i) {", i.member)
                e("    if (!%s.Get(i - 1).IsInitialized()) return false;", i.member)
                e("  }")
            else:
                e("  if (has_%s() && !%s().IsInitialized()) return false;", i.name, i.name)
        e("  return true;")
        e("}")
        e("")

    def swap_def(self, e, m, by_layout):
        name = class_name(m)
        lay = self.fs.layouts[m]
        e("void %s::InternalSwap(%s* other) {", name, name)
        e("  using std::swap;")
        if self.fs.extendable(m):
            e("  _extensions_.InternalSwap(&other->_extensions_);")
        e("  _internal_metadata_.InternalSwap(&other->_internal_metadata_);")
        for w in range(lay.has_bit_words):
            e("  swap(_has_bits_[%d], other->_has_bits_[%d]);", w, w)
        for i in by_layout:
            if i.repeated:
                e("  %s.InternalSwap(&other->%s);", i.member, i.member)
            elif i.is_cord:
                e("  %s.swap(other->%s);", i.member, i.member)
            elif i.is_spiece:
                e("  %s.InternalSwap(&other->%s);", i.member, i.member)
            elif i.is_string:
                e("  ::tessera::internal::ArenaStringPtr::InternalSwap(&%s, &other->%s);",
                  i.member, i.member)
            else:
                e("  swap(%s, other->%s);", i.member, i.member)
        for o in lay.oneofs:
            oi = lay.oneofs.index(o)
            e("  swap(%s_, other->%s_);", o.name, o.name)
            e("  swap(_oneof_case_[%d], other->_oneof_case_[%d]);", oi, oi)
        e("}")
        e("")
