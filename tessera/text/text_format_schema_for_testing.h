// The messages of the text format's tests: the types of the test schemas
// protos/testing/text_format_test.proto (package tt: every field kind,
// groups, maps, a oneof, extensions, required fields, Any) and
// text_format_test3.proto (package tt3: an open enum, no presence), as
// generated classes found through the generated pool and factory, or as
// dynamic messages of the same descriptors. Link text_format_test_proto
// whole. Safe from any thread.
#ifndef TESSERA_TEXT_TEXT_FORMAT_SCHEMA_FOR_TESTING_H_
#define TESSERA_TEXT_TEXT_FORMAT_SCHEMA_FOR_TESTING_H_

#include <memory>
#include <string_view>

#include "tessera/reflection/message.h"

namespace tessera {

class Descriptor;

namespace text_format_testing {

// A message type of the generated pool by full name; fatal when absent.
const Descriptor* Type(std::string_view full_name);
// A new empty message of that type: its generated class.
std::unique_ptr<Message> NewMessage(std::string_view full_name);
std::unique_ptr<Message> NewMessage(const Descriptor* type);
// A new empty dynamic message of that type (from one process-wide factory).
std::unique_ptr<Message> NewDynamicMessage(const Descriptor* type);

}  // namespace text_format_testing
}  // namespace tessera

#endif  // TESSERA_TEXT_TEXT_FORMAT_SCHEMA_FOR_TESTING_H_
