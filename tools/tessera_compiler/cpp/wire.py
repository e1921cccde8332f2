"""C++ code of the wire-format operations of a class: its byte size, its
serialization, its parse (through the parse table) and its eager verifier."""

from .. import tables as T
from ..layout import in_real_oneof
from ..model import TYPE_BYTES, TYPE_ENUM, TYPE_GROUP, TYPE_INT32, TYPE_MESSAGE, TYPE_STRING
from ..options import field_is_packed
from .common import (FIXED_SIZE, WRITE_NAME, Emitter, FieldInfo, Part, class_name, present_expr,
                     qualified, tag_size)


WIRE_FORMAT_LITE = "::tessera::internal::WireFormatLite"


def _verify_utf8_before_write(e, fl):
    """A strict UTF-8 field checks the string `s` before it is written."""
    if T.utf8_mode(fl) == T.UTF8_STRICT:
        e("  %s::VerifyUtf8String(s.data(), static_cast<int>(s.size()), "
          "%s::SERIALIZE, \"%s\");", WIRE_FORMAT_LITE, WIRE_FORMAT_LITE, fl.full_name)


class WireCode(Part):
    def byte_size_def(self, e, m):
        name = class_name(m)
        e("size_t %s::ByteSizeLong() const {", name)
        e.indent()
        e("size_t total_size = 0;")
        if self.fs.extendable(m):
            e("total_size += _extensions_.ByteSize();")
        lay = self.fs.layouts[m]
        # Read once: writes of the sub-messages' cached sizes could alias them.
        for w in range(lay.has_bit_words):
            e("const uint32_t cached_has_bits_%d = _has_bits_[%d];", w, w)
        def one(fl, e):
            i = FieldInfo(fl, lay)
            ts = tag_size(fl.number)
            W = WIRE_FORMAT_LITE
            if i.repeated:
                if i.is_message:
                    e("total_size += %dUL * %s.size();", ts, i.member)
                    e("for (const auto& msg : %s) {", i.member)
                    if fl.type == TYPE_GROUP:
                        e("  total_size += %dUL + msg.ByteSizeLong();", ts)
                    else:
                        e("  total_size += %s::MessageSize(msg);", W)
                    e("}")
                elif i.is_cord:
                    e("total_size += %dUL * %s.size();", ts, i.member)
                    e("for (const auto& c : %s) total_size += %s::LengthDelimitedSize(c.size());",
                      i.member, W)
                elif i.is_spiece:
                    e("total_size += %dUL * %s.size();", ts, i.member)
                    e("for (const auto& p : %s) total_size += %s::StringSize(p.Get());",
                      i.member, W)
                elif i.is_string:
                    e("total_size += %dUL * %s.size();", ts, i.member)
                    e("for (const auto& s : %s) total_size += %s::StringSize(s);", i.member, W)
                else:
                    if fl.type in FIXED_SIZE:
                        payload = "%dUL * %s.size()" % (FIXED_SIZE[fl.type], i.member)
                    else:
                        payload = "%s::%sSize(%s)" % (W, WRITE_NAME[fl.type], i.member)
                    if i.packed:
                        e("{")
                        e("  const size_t data_size = %s;", payload)
                        e("  _%s_cached_byte_size_ = static_cast<uint32_t>(data_size);", fl.name)
                        e("  if (data_size > 0) {")
                        e("    total_size += %d + %s::Int32Size(static_cast<int32_t>(data_size)) "
                          "+ data_size;", ts, W)
                        e("  }")
                        e("}")
                    else:
                        e("total_size += %dUL * %s.size() + %s;", ts, i.member, payload)
                return
            cond = present_expr(i, local=True)
            if i.oneof is not None:
                cond = "has_%s()" % i.name
            value = self.read_expr(i)
            e("if (%s) {", cond)
            if i.is_cord:
                e("  total_size += %d + %s::LengthDelimitedSize(%s.size());", ts, W, value)
            elif i.is_string:
                e("  total_size += %d + %s::StringSize(%s);", ts, W, value)
            elif i.is_message:
                if fl.type == TYPE_GROUP:
                    e("  total_size += %d + %s->ByteSizeLong();", 2 * ts, value[1:])
                else:
                    e("  total_size += %d + %s::MessageSize(%s);", ts, W, value)
            elif fl.type in FIXED_SIZE:
                e("  total_size += %d;", ts + FIXED_SIZE[fl.type])
            else:
                e("  total_size += %d + %s::%sSize(%s);", ts, W, WRITE_NAME[fl.type], value)
            e("}")

        groups = self.has_bit_groups(m, lay, ordered=False)
        grouped = {fl for g in groups for fl in g}
        for fl in m.fields:
            if fl not in grouped:
                one(fl, e)
        for g in groups:
            self.bit_loop(e, lay, g, one)
        e("if (__builtin_expect(_internal_metadata_.have_unknown_fields(), false)) {")
        e("  return ::tessera::Message::ComputeUnknownFieldsSize(*this, total_size, "
          "&_cached_size_);")
        e("}")
        e("_cached_size_ = static_cast<uint32_t>(total_size);")
        e("return total_size;")
        e.outdent()
        e("}")
        e("")

    def has_bit_groups(self, m, lay, ordered):
        """Groups of at least kMinBitLoop singular fields with has-bits in one
        word that a loop over the set bits can handle. For serialization
        (ordered) a group is a run of consecutive field numbers whose
        has-bits rise with the numbers; for sizes any fields of one word."""
        kMinBitLoop = 8
        singular = [fl for fl in sorted(m.fields, key=lambda f: f.number)
                    if not fl.is_repeated and not in_real_oneof(fl) and
                    lay.has_bit_of(fl) is not None]
        groups = []
        if ordered:
            items = sorted([fl.number for fl in m.fields] +
                           [a for a, *_ in m.extension_ranges])
            run = []
            for fl in singular:
                hb = lay.has_bit_of(fl)
                if run:
                    prev = run[-1]
                    nxt = items[items.index(prev.number) + 1]
                    if (nxt == fl.number and hb == lay.has_bit_of(prev) + 1 and
                            hb // 32 == lay.has_bit_of(prev) // 32):
                        run.append(fl)
                        continue
                if len(run) >= kMinBitLoop:
                    groups.append(run)
                run = [fl]
            if len(run) >= kMinBitLoop:
                groups.append(run)
        else:
            words = {}
            for fl in singular:
                words.setdefault(lay.has_bit_of(fl) // 32, []).append(fl)
            groups = [g for g in words.values() if len(g) >= kMinBitLoop]
        return groups

    def bit_loop(self, e, lay, group, one):
        """Emits `one` for each field of `group` whose has-bit is set, in
        has-bit order, through a switch on the lowest set bit."""
        word = lay.has_bit_of(group[0]) // 32
        mask = 0
        for fl in group:
            mask |= 1 << (lay.has_bit_of(fl) % 32)
        e("for (uint32_t bits = cached_has_bits_%d & 0x%08xu; bits != 0; bits &= bits - 1) {",
          word, mask)
        e.indent()
        e("switch (std::countr_zero(bits)) {")
        for fl in sorted(group, key=lambda f: lay.has_bit_of(f)):
            sub = Emitter()
            one(fl, sub)
            text = sub.lines
            # Drop the presence test around the body: the bit is set.
            assert text[0].startswith("if (") and text[-1] == "}", text
            e("  case %d: {", lay.has_bit_of(fl) % 32)
            for line in text[1:-1]:
                e("  " + line)
            e("    break;")
            e("  }")
        e("  default:")
        e("    break;")
        e("}")
        e.outdent()
        e("}")

    def read_expr(self, i):
        lay_oneof = i.oneof
        if lay_oneof is not None:
            store = "%s_.%s" % (lay_oneof.name, i.member)
        else:
            store = i.member
        if i.is_cord:
            return store
        if i.is_string:
            return store + ".Get()"
        if i.is_message:
            return "*" + store
        return store

    def serialize_def(self, e, m):
        name = class_name(m)
        lay = self.fs.layouts[m]
        W = WIRE_FORMAT_LITE
        e("uint8_t* %s::_InternalSerialize(uint8_t* target,", name)
        e("                                ::tessera::io::EpsCopyOutputStream* stream) const {")
        e.indent()
        # Read once: the bytes written through `target` could alias them.
        for w in range(lay.has_bit_words):
            e("const uint32_t cached_has_bits_%d = _has_bits_[%d];", w, w)
        items = [(fl.number, fl) for fl in m.fields]
        for start, end, *_ in m.extension_ranges:
            items.append((start, (start, end)))
        items.sort(key=lambda x: x[0])
        def one(item, e):
            if isinstance(item, tuple):
                start, end = item
                e("if (!_extensions_.empty()) {")
                e("  target = _extensions_._InternalSerialize(&default_instance(), %d, %d, "
                  "target, stream);", start, end)
                e("}")
                return
            fl = item
            i = FieldInfo(fl, lay)
            n = fl.number
            if i.repeated:
                if i.is_message:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  const auto& msg = %s.Get(i);", i.member)
                    if fl.type == TYPE_GROUP:
                        e("  target = %s::InternalWriteGroup(%d, msg, target, stream);", W, n)
                    else:
                        self.write_message(e, "  ", n, "msg", ".", fl.message_type)
                    e("}")
                elif i.is_cord:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  const ::keel::Cord& c = %s.Get(i);", i.member)
                    if T.utf8_mode(fl) == T.UTF8_STRICT:
                        e("  %s::VerifyUtf8Cord(c, %s::SERIALIZE, \"%s\");", W, W, fl.full_name)
                    e("  target = stream->EnsureSpace(target);")
                    e("  target = %s::WriteTagToArray(%d, %s::WIRETYPE_LENGTH_DELIMITED, target);",
                      W, n, W)
                    e("  target = stream->WriteCordWithSize(c, target);")
                    e("}")
                elif i.is_spiece:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  const std::string_view s = %s.Get(i).Get();", i.member)
                    _verify_utf8_before_write(e, fl)
                    e("  target = stream->WriteString(%d, s, target);", n)
                    e("}")
                elif i.is_string:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  const std::string& s = %s.Get(i);", i.member)
                    _verify_utf8_before_write(e, fl)
                    e("  target = stream->WriteString(%d, s, target);", n)
                    e("}")
                elif i.packed:
                    e("if (_%s_cached_byte_size_ > 0) {", fl.name)
                    if fl.type in FIXED_SIZE:
                        # Fixed-width elements (and 0/1 bools) are their own encoding.
                        e("  target = stream->WriteFixedPacked(%d, %s, target);", n, i.member)
                    else:
                        e("  target = stream->Write%sPacked(%d, %s, static_cast<int>("
                          "_%s_cached_byte_size_), target);", WRITE_NAME[fl.type], n, i.member,
                          fl.name)
                    e("}")
                else:
                    e("for (int i = 0, n = %s.size(); i < n; ++i) {", i.member)
                    e("  target = stream->EnsureSpace(target);")
                    e("  target = %s::Write%sToArray(%d, %s.Get(i), target);", W,
                      WRITE_NAME[fl.type], n, i.member)
                    e("}")
                return
            cond = present_expr(i, local=True) if i.oneof is None else "has_%s()" % i.name
            value = self.read_expr(i)
            e("if (%s) {", cond)
            if i.is_cord:
                if T.utf8_mode(fl) == T.UTF8_STRICT:
                    e("  %s::VerifyUtf8Cord(%s, %s::SERIALIZE, \"%s\");", W, value, W,
                      fl.full_name)
                # Written without flattening; large chunks are shared with the
                # stream when it can take them.
                e("  target = stream->EnsureSpace(target);")
                e("  target = %s::WriteTagToArray(%d, %s::WIRETYPE_LENGTH_DELIMITED, target);",
                  W, n, W)
                e("  target = stream->WriteCordWithSize(%s, target);", value)
            elif i.is_spiece:
                e("  const std::string_view s = %s;", value)
                _verify_utf8_before_write(e, fl)
                e("  target = stream->WriteString(%d, s, target);", n)
            elif i.is_string:
                e("  const std::string& s = %s;", value)
                _verify_utf8_before_write(e, fl)
                e("  target = stream->WriteStringMaybeAliased(%d, s, target);", n)
            elif i.is_message:
                if fl.type == TYPE_GROUP:
                    e("  target = %s::InternalWriteGroup(%d, %s, target, stream);", W, n, value)
                else:
                    self.write_message(e, "  ", n, value[1:], "->", fl.message_type)
            else:
                e("  target = stream->EnsureSpace(target);")
                e("  target = %s::Write%sToArray(%d, %s, target);", W, WRITE_NAME[fl.type], n,
                  value)
            e("}")

        # Runs of consecutive fields whose has-bits follow their numbers are
        # written by a loop over the set bits: few of a long run are present.
        groups = self.has_bit_groups(m, lay, ordered=True)
        first = {g[0]: g for g in groups}
        grouped = {fl for g in groups for fl in g}
        for _, item in items:
            if isinstance(item, tuple) or item not in grouped:
                one(item, e)
            elif item in first:
                self.bit_loop(e, lay, first[item], one)
        e("if (__builtin_expect(_internal_metadata_.have_unknown_fields(), false)) {")
        e("  target = ::tessera::internal::WireFormat::InternalSerializeUnknownFieldsToArray(")
        e("      _internal_metadata_.unknown_fields<::tessera::UnknownFieldSet>(")
        e("          ::tessera::UnknownFieldSet::default_instance),")
        e("      target, stream);")
        e("}")
        e("return target;")
        e.outdent()
        e("}")
        e("")

    def write_message(self, e, pad, number, obj, access, msg_type):
        """Writes a present sub-message: tag, cached size, fields. Generated
        value types are final, so the calls bind directly."""
        W = WIRE_FORMAT_LITE
        if T.hand_written_header(msg_type) is not None:
            ref = obj if access == "." else "*" + obj
            e("%starget = %s::InternalWriteMessage(%d, %s, %s%sGetCachedSize(), target, stream);",
              pad, W, number, ref, obj, access)
            return
        e("%starget = stream->EnsureSpace(target);", pad)
        e("%starget = %s::WriteTagToArray(%d, %s::WIRETYPE_LENGTH_DELIMITED, target);", pad, W,
          number, W)
        e("%starget = ::tessera::io::CodedOutputStream::WriteVarint32ToArray(", pad)
        e("%s    static_cast<uint32_t>(%s%sGetCachedSize()), target);", pad, obj, access)
        e("%starget = %s%s_InternalSerialize(target, stream);", pad, obj, access)

    def parse_def(self, e, m):
        name = class_name(m)
        lay = self.fs.layouts[m]
        e("const char* %s::_InternalParse(const char* ptr,", name)
        e("                                ::tessera::internal::ParseContext* ctx) {")
        req = [fl for fl in m.fields if fl.is_required]
        if not req:
            e("  return ::tessera::internal::TcParser::ParseLoop(this, ptr, ctx, &_table_.header);")
        else:
            e("  ptr = ::tessera::internal::TcParser::ParseLoop(this, ptr, ctx, &_table_.header);")
            checks = " || ".join("(_has_bits_[%d] & 0x%08xu) == 0" % (
                lay.has_bit_of(fl) // 32, 1 << (lay.has_bit_of(fl) % 32)) for fl in req)
            e("  if (%s) ctx->SetMissingRequiredFields();", checks)
            e("  return ptr;")
        e("}")
        e("")

    def verify_def(self, e, m):
        """The eager verifier: nested messages through their own verifiers,
        packed runs and strict UTF-8 strings by the leaf verifiers, int32
        fields by the canonical-form rule, extensions through the registry
        and required fields tracked."""
        name = class_name(m)
        V = "::tessera::internal::"
        pairs = []
        mask = 0
        required = []
        enum_checks = []
        for fl in sorted(m.fields, key=lambda f: f.number):
            tag = T.field_tag(fl)
            if fl.type in (TYPE_MESSAGE, TYPE_GROUP):
                pairs.append((tag, "&%s::InternalVerify" % qualified(fl.message_type)))
            elif fl.type in (TYPE_STRING, TYPE_BYTES):
                if T.utf8_mode(fl) == T.UTF8_STRICT:
                    pairs.append((tag, "&%sEagerVerifyUtf8String" % V))
            elif fl.is_repeated and field_is_packed(fl):
                if fl.type in (TYPE_INT32, TYPE_ENUM):
                    pairs.append((tag, "&%sEagerVerifyPackedInt32" % V))
                elif fl.type not in FIXED_SIZE:
                    pairs.append((tag, "&%sEagerVerifyPackedVarint" % V))
            if fl.type == TYPE_INT32 and 1 <= fl.number <= 64:
                mask |= 1 << (fl.number % 64)
            if fl.is_required:
                required.append(fl)
                if fl.type == TYPE_ENUM and fl.enum_type.is_closed:
                    enum_checks.append((tag, "&%s_IsValid" % qualified(fl.enum_type)))
        ranges = []
        for a, b, *_ in sorted(m.extension_ranges, key=lambda r: r[0]):
            if ranges and ranges[-1][1] == a:
                ranges[-1] = (ranges[-1][0], b)
            else:
                ranges.append((a, b))
        e("const char* %s::InternalVerify(const char* ptr, ::tessera::internal::ParseContext* ctx) {",
          name)
        e.indent()
        pairs.sort()
        if pairs:
            e("static constexpr %sEagerVerifyPair kPairs[] = {", V)
            for tag, fn in pairs:
                e("    {%du, %s},", tag, fn)
            e("};")
        if ranges:
            e("static constexpr %sEagerVerifyExtensionRange kRanges[] = {", V)
            for a, b in ranges:
                e("    {%du, %du},", a, b)
            e("};")
            e("static const %sEagerVerifyExtensionRanges kRangeSet = {kRanges, %d, "
              "&_%s_default_instance_._instance};", V, len(ranges), name)
        req_mask = 0
        big_required = any(fl.number > 64 for fl in required)
        if required and not big_required:
            for fl in required:
                req_mask |= 1 << (fl.number % 64)
            tags = sorted(T.field_tag(fl) for fl in required)
            e("static constexpr uint32_t kRequiredTags[] = {%s};",
              ", ".join("%du" % t for t in tags))
            e("static constexpr %sEagerVerifyRequired kRequired = {0x%xu, kRequiredTags, %d};", V,
              req_mask, len(tags))
        if enum_checks and required and not big_required:
            e("static constexpr %sEagerVerifyEnumCheck kEnumChecks[] = {", V)
            for tag, fn in sorted(enum_checks):
                e("    {%du, %s},", tag, fn)
            e("};")
        has_required = bool(required) and not big_required
        pair_arg = "kPairs[0]" if len(pairs) == 1 else "{kPairs, %d}" % len(pairs)
        mask_arg = "0x%xu" % mask
        if has_required and (pairs or ranges or mask or enum_checks):
            e("static constexpr %sEagerVerifyParameters kParameters = {%s, %d, %s, %s, &kRequired, %s, %d};",
              V, "kPairs" if pairs else "nullptr", len(pairs), "&kRangeSet" if ranges else "nullptr",
              mask_arg, "kEnumChecks" if enum_checks else "nullptr", len(enum_checks))
            e("return %sEagerVerifyWithParameters(ptr, ctx, kParameters);", V)
        elif has_required:
            e("return %sEagerVerifyWithTableJ(ptr, ctx, kRequired);", V)
        elif ranges and (mask or not pairs):
            if mask:
                e("static constexpr %sEagerVerifyParameters kParameters = {%s, %d, &kRangeSet, %s, nullptr, "
                  "nullptr, 0};", V, "kPairs" if pairs else "nullptr", len(pairs), mask_arg)
                e("return %sEagerVerifyWithParameters(ptr, ctx, kParameters);", V)
            else:
                e("return %sEagerVerifyWithTableI(ptr, ctx, kRangeSet);", V)
        elif ranges:
            e("return %sEagerVerifyWithTableG(ptr, ctx, {kPairs, %d}, kRangeSet);", V, len(pairs))
        elif pairs and mask:
            if len(pairs) == 1:
                e("return %sEagerVerifyWithTableC(ptr, ctx, %s, %s);", V, pair_arg, mask_arg)
            else:
                e("return %sEagerVerifyWithTableF(ptr, ctx, %s, %s);", V, pair_arg, mask_arg)
        elif pairs:
            if len(pairs) == 1:
                e("return %sEagerVerifyWithTableA(ptr, ctx, %s);", V, pair_arg)
            else:
                e("return %sEagerVerifyWithTableD(ptr, ctx, %s);", V, pair_arg)
        elif mask:
            e("return %sEagerVerifyGroup(ptr, ctx, %s);", V, mask_arg)
        else:
            e("return %sEagerVerifyMessage(ptr, ctx);", V)
        e.outdent()
        e("}")
        e("")
