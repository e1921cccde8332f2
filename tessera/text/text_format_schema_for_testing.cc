/*
 * Finds message types in the generated pool and makes empty heap messages of them, from the
 * generated class or from a dynamic one. A missing type or class ends the process through CHECK.
 */
#include "tessera/text/text_format_schema_for_testing.h"

#include "keel/log/check.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/reflection/dynamic_message.h"

namespace tessera {
namespace text_format_testing {

const Descriptor* Type(std::string_view full_name) {
  const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  CHECK(type != nullptr) << "no test type " << full_name;
  return type;
}

std::unique_ptr<Message> NewMessage(const Descriptor* type) {
  const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
  CHECK(prototype != nullptr) << "no generated class for " << type->full_name();
  return std::unique_ptr<Message>(prototype->New(nullptr));
}

std::unique_ptr<Message> NewMessage(std::string_view full_name) {
  return NewMessage(Type(full_name));
}

std::unique_ptr<Message> NewDynamicMessage(const Descriptor* type) {
  // Left undestroyed on purpose of lifetime: dynamic messages depend on the factory that made
  // them, so it must outlast them.
  static DynamicMessageFactory* const factory = new DynamicMessageFactory;
  return std::unique_ptr<Message>(factory->GetPrototype(type)->New(nullptr));
}

}  // namespace text_format_testing
}  // namespace tessera
