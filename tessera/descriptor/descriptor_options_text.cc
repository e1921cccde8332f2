/*
 * Turns a descriptor's options message into "name = value" strings. RetrieveOptions first makes
 * sure the message is expressed in the types of the given pool, re-parsing its bytes into a
 * dynamic message when it is not. The helper then walks the set fields by reflection and prints
 * each value. If the re-parse cannot be done, the helper gets the original message instead, so the
 * caller still receives entries.
 */
#include "tessera/descriptor/descriptor_options_text.h"

#include <memory>
#include <string>
#include <vector>

#include "keel/log/log.h"
#include "keel/strings/str_cat.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/io/coded_stream.h"
#include "tessera/reflection/dynamic_message.h"
#include "tessera/reflection/message.h"
#include "tessera/reflection/reflection.h"
#include "tessera/text/text_format.h"

namespace tessera {
namespace internal {
namespace {

bool RetrieveOptionsAssumingRightPool(int depth, const Message& options,
                                      std::vector<std::string>* entries) {
  // Cleared before anything else, so entries from an earlier call cannot leak in and the final
  // emptiness test speaks for this message alone.
  entries->clear();
  const Reflection* reflection = options.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(options, &fields);
  for (const FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    const int count = repeated ? reflection->FieldSize(options, field) : 1;
    for (int i = 0; i < count; ++i) {
      // Reflection printing takes -1 as the index of a singular field; a real index is valid only
      // for a repeated one.
      const int index = repeated ? i : -1;
      std::string value;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        TextFormat::Printer printer;
        printer.set_expand_any_payloads(true);
        printer.set_initial_indent_level(depth + 1);
        std::string body;
        printer.PrintFieldValueToString(options, field, index, &body);
        // With depth 1 the body is printed at indent level 2 and the closing brace follows 2
        // blanks, lining up with the option's own line.
        value = keel::StrCat("{\n", body, std::string(static_cast<size_t>(depth) * 2, ' '), "}");
      } else {
        TextFormat::PrintFieldValueToString(options, field, index, &value);
      }
      entries->push_back(keel::StrCat(
          field->is_extension() ? keel::StrCat("(.", field->full_name(), ")") : field->name(),
          " = ", value));
    }
  }
  return !entries->empty();
}

}  // namespace

bool RetrieveOptions(int depth, const Message& options, const DescriptorPool* pool,
                     std::vector<std::string>* entries) {
  const Descriptor* type = options.GetDescriptor();
  if (type->file()->pool() == pool) {
    return RetrieveOptionsAssumingRightPool(depth, options, entries);
  }
  // Options of another pool (the compiled options classes, say) are read
  // again as `pool` knows them, so that its custom options become
  // extensions instead of unknown fields.
  const Descriptor* pool_type = pool->FindMessageTypeByName(type->full_name());
  if (pool_type == nullptr) return RetrieveOptionsAssumingRightPool(depth, options, entries);
  // Declared before the message it makes, so it is destroyed after it; a dynamic message must not
  // outlive its factory.
  DynamicMessageFactory factory;
  std::unique_ptr<Message> reread(factory.GetPrototype(pool_type)->New());
  std::string bytes;
  // The partial form serializes even when required fields are missing.
  options.AppendPartialToString(&bytes);
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int>(bytes.size()));
  // Must precede the parse: extensions are looked up in this pool, and their message values are
  // built by this factory.
  input.SetExtensionRegistry(pool, &factory);
  input.SetTotalBytesLimit(2147483647);
  if (!reread->ParseFromCodedStream(&input)) {
    LOG(ERROR) << "Found invalid proto option data for: " << type->full_name();
    return RetrieveOptionsAssumingRightPool(depth, options, entries);
  }
  return RetrieveOptionsAssumingRightPool(depth, *reread, entries);
}

}  // namespace internal
}  // namespace tessera
