"""C++ code of enums: the enum type with its limits, validity test, names and
lookup by name, and the aliases of a nested enum inside its message."""

from .. import tables as T
from ..model import TYPE_INT32
from .common import Part, class_name, cpp_int


class EnumCode(Part):
    def decl(self, e, en):
        name = class_name(en)
        e("enum %s : int {", name)
        e.indent()
        prefix = name + "_" if en.parent is not en.file else ""
        for v in en.values:
            e("%s%s = %s,", prefix, v.name, cpp_int(v.number, TYPE_INT32))
        e.outdent()
        e("};")
        nums = [v.number for v in en.values]
        lo = min(nums)
        hi = max(nums)
        lo_name = next(v.name for v in en.values if v.number == lo)
        hi_name = next(v.name for v in en.values if v.number == hi)
        e("bool %s_IsValid(int value);", name)
        if en.is_closed:
            e("extern const uint32_t %s_validation_data[];", name)
        e("inline constexpr %s %s_MIN = %s%s;", name, name, prefix, lo_name)
        e("inline constexpr %s %s_MAX = %s%s;", name, name, prefix, hi_name)
        e("inline constexpr int %s_ARRAYSIZE = %s + 1;", name, name + "_MAX")
        e("const ::tessera::EnumDescriptor* %s_descriptor();", name)
        e("// The first declared name of a value (empty for a number without one),")
        e("// and the value of a name; both work without descriptors.")
        e("std::string_view %s_Name(%s value);", name, name)
        e("bool %s_Parse(std::string_view name, %s* value);", name, name)
        e("inline std::string_view %s_NameOfNumber(int value) {", name)
        e("  return %s_Name(static_cast<%s>(value));", name, name)
        e("}")
        e("")

    def aliases(self, e, en):
        """The aliases of a nested enum inside its message's class."""
        cn = class_name(en)
        e("using %s = %s;", en.name, cn)
        for v in en.values:
            e("static constexpr %s %s = %s_%s;", en.name, v.name, cn, v.name)
        e("static inline bool %s_IsValid(int value) { return %s_IsValid(value); }",
          en.name, cn)
        e("static constexpr %s %s_MIN = %s_MIN;", en.name, en.name, cn)
        e("static constexpr %s %s_MAX = %s_MAX;", en.name, en.name, cn)
        e("static constexpr int %s_ARRAYSIZE = %s_ARRAYSIZE;", en.name, cn)
        e("static const ::tessera::EnumDescriptor* %s_descriptor() {", en.name)
        e("  return %s_descriptor();", cn)
        e("}")
        e("static std::string_view %s_Name(%s value) { return %s_Name(value); }", en.name,
          en.name, cn)
        e("static bool %s_Parse(std::string_view name, %s* value) {", en.name, en.name)
        e("  return %s_Parse(name, value);", cn)
        e("}")

    def defs(self, e, en):
        name = class_name(en)
        rng = T.enum_range(en)
        if en.is_closed:
            words = T.enum_validation_data(en)
            e("constexpr uint32_t %s_validation_data[] = {%s};", name,
              ", ".join("0x%xu" % w for w in words))
        e("bool %s_IsValid(int value) {", name)
        if rng is not None:
            first, count = rng
            e("  return %s <= value && value <= %s;", cpp_int(first, TYPE_INT32),
              cpp_int(first + count - 1, TYPE_INT32))
        elif en.is_closed:
            e("  return ::tessera::internal::ValidateEnum(value, %s_validation_data);", name)
        else:
            words = T.enum_validation_data(en)
            e("  static constexpr uint32_t kData[] = {%s};",
              ", ".join("0x%xu" % w for w in words))
            e("  return ::tessera::internal::ValidateEnum(value, kData);")
        e("}")
        by_name = sorted(en.values, key=lambda v: v.name)
        e("namespace {")
        e("struct %sNameEntry {", name)
        e("  std::string_view name;")
        e("  int value;")
        e("};")
        e("// Sorted by name for the lookup of %s_Parse.", name)
        e("constexpr %sNameEntry k%sByName[] = {", name, name)
        for v in by_name:
            e("    {\"%s\", %s},", v.name, cpp_int(v.number, TYPE_INT32))
        e("};")
        e("}  // namespace")
        e("std::string_view %s_Name(%s value) {", name, name)
        e("  switch (static_cast<int>(value)) {")
        seen = set()
        for v in en.values:
            if v.number in seen:
                continue
            seen.add(v.number)
            e("    case %s:", cpp_int(v.number, TYPE_INT32))
            e("      return \"%s\";", v.name)
        e("    default:")
        e("      return {};")
        e("  }")
        e("}")
        e("bool %s_Parse(std::string_view name, %s* value) {", name, name)
        e("  size_t lo = 0;")
        e("  size_t hi = sizeof(k%sByName) / sizeof(k%sByName[0]);", name, name)
        e("  while (lo < hi) {")
        e("    const size_t mid = lo + (hi - lo) / 2;")
        e("    const int cmp = k%sByName[mid].name.compare(name);", name)
        e("    if (cmp == 0) {")
        e("      *value = static_cast<%s>(k%sByName[mid].value);", name, name)
        e("      return true;")
        e("    }")
        e("    if (cmp < 0) {")
        e("      lo = mid + 1;")
        e("    } else {")
        e("      hi = mid;")
        e("    }")
        e("  }")
        e("  return false;")
        e("}")
        e("const ::tessera::EnumDescriptor* %s_descriptor() {", name)
        e("  ::tessera::internal::AssignDescriptorsForTable(&::descriptor_table_%s);", self.fs.id)
        e("  return ::file_level_enum_descriptors_%s[%d];", self.fs.id, self.fs.enums.index(en))
        e("}")
        e("")
