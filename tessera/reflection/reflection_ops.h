// Whole-message operations through reflection alone: copy, clear, merge,
// the initialization check and the paths of missing required fields. They
// serve messages of different classes and types laid out at run time.
//
// The caller owns the messages (`from` is only read). Misuse ends the
// process: merging a message into itself ("&from != to"), messages of
// different types, or a message without reflection.
#ifndef TESSERA_REFLECTION_REFLECTION_OPS_H_
#define TESSERA_REFLECTION_REFLECTION_OPS_H_

#include <string>
#include <vector>

#include "tessera/reflection/message.h"

namespace tessera {
namespace internal {

class ReflectionOps {
 public:
  static void Copy(const Message& from, Message* to);
  static void Merge(const Message& from, Message* to);
  static void Clear(Message* message);
  static bool IsInitialized(const Message& message);
  // Appends prefix + path of every missing required field: "a.b",
  // "items[2].b", "(pkg.ext).b".
  static void FindInitializationErrors(const Message& message, const std::string& prefix,
                                       std::vector<std::string>* errors);
};

// A list of fields from a per-thread stack, one list per nesting level,
// that keeps its capacity: walking a tree of messages reflectively (clear,
// merge, size and write) allocates no list per message once warm.
class ScopedFieldList {
 public:
  ScopedFieldList();
  ScopedFieldList(const ScopedFieldList&) = delete;
  ScopedFieldList& operator=(const ScopedFieldList&) = delete;
  ~ScopedFieldList();

  std::vector<const FieldDescriptor*>* fields() { return fields_; }
  auto begin() const { return fields_->begin(); }
  auto end() const { return fields_->end(); }

 private:
  std::vector<const FieldDescriptor*>* fields_;
};

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_REFLECTION_REFLECTION_OPS_H_
