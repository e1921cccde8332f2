// The options of a descriptor as schema-language text: one "name = value"
// entry per set option value, for the descriptors' DebugString.
//
// Reads the options message only; safe from any thread that may read it.
#ifndef TESSERA_DESCRIPTOR_DESCRIPTOR_OPTIONS_TEXT_H_
#define TESSERA_DESCRIPTOR_DESCRIPTOR_OPTIONS_TEXT_H_

#include <string>
#include <vector>

namespace tessera {

class DescriptorPool;
class Message;

namespace internal {

// Replaces `entries` with one text per value of every set field and
// extension of `options`, in field-number order: the name ("(.full.name)"
// for an extension), " = " and the value (a message value as "{\n", its
// text at indentation depth + 1, 2 * depth blanks and "}"). Custom options
// are read in the terms of `pool`, the pool of the element they belong to.
// True when there is at least one entry.
bool RetrieveOptions(int depth, const Message& options, const DescriptorPool* pool,
                     std::vector<std::string>* entries);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_DESCRIPTOR_OPTIONS_TEXT_H_
