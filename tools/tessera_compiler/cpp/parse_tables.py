"""C++ code of parse tables: each class's table constant in the runtime's
layout (tessera/wire/generated_message_tctable_decl.h), from the table that
tables.py chose."""

from .. import tables as T
from ..layout import in_real_oneof
from .common import FieldInfo, Part, class_name, keeps_oneof_messages, qualified


class ParseTableCode(Part):
    def table_type(self, m):
        tbl = self.fs.tables[m]
        return "::tessera::internal::TcParseTable<%d, %d, %d, %d, %d>" % (
            tbl.log2, max(1, len(tbl.entries)), max(1, len(tbl.aux)),
            max(1, len(tbl.names)), len(T.lookup_words(tbl)))

    def definition(self, e, m):
        name = class_name(m)
        lay = self.fs.layouts[m]
        tbl = self.fs.tables[m]
        tt = name + "::TableType_"
        words = T.lookup_words(tbl)
        e("constinit const %s %s::_table_ = {", tt, name)
        e.indent()
        e("{")
        e.indent()
        e("%s,  // has-bits offset", "offsetof(%s, _has_bits_)" % name if lay.has_bit_words
          else "0")
        e("%s,  // extension offset", "offsetof(%s, _extensions_)" % name
          if self.fs.extendable(m) else "0")
        e("%d,  // max field number", tbl.max_field_number)
        e("%d,  // fast index mask", ((1 << tbl.log2) - 1) << 3)
        e("0,")
        e("offsetof(%s, field_lookup_table),", tt)
        e("0x%08xu,  // skipmap", tbl.skipmap32)
        e("offsetof(%s, field_entries),", tt)
        e("%d,  // field entries", len(tbl.entries))
        e("%d,  // aux entries", max(1, len(tbl.aux)))
        e("offsetof(%s, aux_entries),", tt)
        e("%s,  // kept oneof offset", "offsetof(%s, _oneof_kept_)" % name
          if keeps_oneof_messages(lay) else "0")
        e("&_%s_default_instance_._instance,", name)
        e("::tessera::internal::TcParser::GenericFallback,")
        e.outdent()
        e("},")
        e("{")
        e.indent()
        for slot in tbl.fast:
            if slot is None:
                e("{::tessera::internal::TcParser::MiniParse, {}},")
            elif slot.field is None:
                e("{::tessera::internal::TcParser::%s, "
                  "::tessera::internal::TcFieldData::EndGroup(%d, %d)},",
                  slot.name, slot.coded_tag, slot.data)
            else:
                e("{::tessera::internal::TcParser::%s, {%d, %d, %d, %s}},", slot.name,
                  slot.coded_tag, slot.has_bit, slot.aux,
                  self.offset_expr(m, slot.field))
        e.outdent()
        e("},")
        e("{%s},", ", ".join("0x%x" % w for w in words))
        e("{")
        e.indent()
        if not tbl.entries:
            e("{0, 0, 0, 0},")
        for entry in tbl.entries:
            fl = entry.field
            i = FieldInfo(fl, lay)
            if i.oneof is not None:
                has = "static_cast<int32_t>(offsetof(%s, _oneof_case_) + %d)" % (
                    name, 4 * lay.oneofs.index(i.oneof))
            elif entry.has_bit is not None:
                has = "static_cast<int32_t>(offsetof(%s, _has_bits_) * 8 + %d)" % (
                    name, entry.has_bit)
            else:
                has = "-1" if lay.has_bit_words else "0"
            e("{static_cast<uint32_t>(%s), %s, %d, 0x%04x},  // %s", self.offset_expr(m, fl),
              has, entry.aux_idx, entry.type_card, fl.name)
        e.outdent()
        e("},")
        e("{")
        e.indent()
        if not tbl.aux:
            e("{},")
        for kind, value in tbl.aux:
            if kind == T.AUX_PARSE_TABLE:
                e("{&%s::_table_.header},", qualified(value))
            elif kind == T.AUX_DEFAULT_INSTANCE:
                e("{static_cast<const ::tessera::MessageLite*>(&%s_default_instance_._instance)},"
                  % self.fs.default_ref(value))
            elif kind == T.AUX_ENUM_RANGE:
                e("{::tessera::internal::TcParseTableBase::FieldAux::EnumRange{%d, %d}},",
                  value[0], value[1])
            elif kind == T.AUX_ENUM_VALIDATOR:
                e("{%s_validation_data},", qualified(value))
            else:
                e("{},")
        e.outdent()
        e("},")
        if tbl.names:
            e("{%s},", ", ".join(str(b if b < 128 else b - 256) for b in tbl.names))
        else:
            e("{0},")
        e.outdent()
        e("};")
        e("")

    def offset_expr(self, m, fl):
        name = class_name(m)
        if in_real_oneof(fl):
            return "offsetof(%s, %s_)" % (name, m.oneofs[fl.oneof_index].name)
        return "offsetof(%s, %s_)" % (name, fl.name)
