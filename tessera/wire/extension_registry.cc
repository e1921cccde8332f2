// The process-wide extension registry: filled on the loading thread while
// static initialisers run, read afterwards from any thread. One
// registration (the edition features' extension) can come later, while
// other threads parse, so inserts take the lock exclusively and lookups
// share it and copy the record out.

#include <cstddef>
#include <utility>
#include <vector>

#include "keel/base/const_init.h"
#include "keel/base/thread_annotations.h"
#include "keel/container/flat_hash_set.h"
#include "keel/hash/hash.h"
#include "keel/log/check.h"
#include "keel/log/log.h"
#include "keel/synchronization/mutex.h"
#include "tessera/wire/extension_set.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/wire_format_verify.h"

namespace tessera {
namespace internal {
namespace {

struct ExtensionHasher {
  size_t operator()(const ExtensionInfo& info) const {
    return keel::HashOf(info.message, info.number);
  }
};
struct ExtensionEq {
  bool operator()(const ExtensionInfo& a, const ExtensionInfo& b) const {
    return a.message == b.message && a.number == b.number;
  }
};

using ExtensionRegistry = keel::flat_hash_set<ExtensionInfo, ExtensionHasher, ExtensionEq>;

KEEL_CONST_INIT keel::Mutex registry_mu(keel::kConstInit);
// Created by the first registration and never freed: lookups may run until
// the process ends.
ExtensionRegistry* global_registry KEEL_GUARDED_BY(registry_mu) = nullptr;
// (extendee, number) in registration order, for tests of the load order.
std::vector<std::pair<const MessageLite*, int>>* registration_order KEEL_GUARDED_BY(registry_mu) =
    nullptr;

LazyEagerVerifyFnType FindVerifyFn(const MessageLite* extendee, int number);

void Register(const ExtensionInfo& info) {
  bool inserted;
  {
    keel::WriterMutexLock lock(&registry_mu);
    if (global_registry == nullptr) {
      global_registry = new ExtensionRegistry();
      registration_order = new std::vector<std::pair<const MessageLite*, int>>();
      SetLazyEagerVerifyFnFinder(&FindVerifyFn);
    }
    inserted = global_registry->insert(info).second;
    if (inserted) registration_order->emplace_back(info.message, info.number);
  }
  if (!inserted) {
    LOG(FATAL) << "Multiple extension registrations for type \"" << info.message->GetTypeName()
               << "\", field number " << info.number << ".";
  }
}

// Copies the record of (extendee, number) into *out; false when none.
bool FindRegistered(const MessageLite* extendee, int number, ExtensionInfo* out) {
  ExtensionInfo key;
  key.message = extendee;
  key.number = number;
  keel::ReaderMutexLock lock(&registry_mu);
  if (global_registry == nullptr) return false;
  auto it = global_registry->find(key);
  if (it == global_registry->end()) return false;
  *out = *it;
  return true;
}

// The eager verifier's view of the registry.
LazyEagerVerifyFnType FindVerifyFn(const MessageLite* extendee, int number) {
  ExtensionInfo info;
  return FindRegistered(extendee, number, &info) ? info.lazy_eager_verify_func : nullptr;
}

ExtensionInfo MakeInfo(const MessageLite* extendee, int number, uint8_t type, bool is_repeated,
                       bool is_packed) {
  ExtensionInfo info;
  info.message = extendee;
  info.number = number;
  info.type = type;
  info.is_repeated = is_repeated;
  info.is_packed = is_packed;
  return info;
}

// Names the field types in the registration checks' texts.
struct FieldTypes {
  static constexpr int TYPE_GROUP = kTypeGroup;
  static constexpr int TYPE_MESSAGE = kTypeMessage;
  static constexpr int TYPE_ENUM = kTypeEnum;
};

// The record's enum check: calls the generated one-argument validity
// function that `arg` points to.
bool CallNoArgValidityFunc(const void* arg, int number) {
  return reinterpret_cast<bool (*)(int)>(const_cast<void*>(arg))(number);
}

}  // namespace

void ExtensionSet::RegisterExtension(const MessageLite* extendee, int number, uint8_t field_type,
                                     bool is_repeated, bool is_packed) {
  using WireFormatLite = FieldTypes;
  const int type = field_type;
  CHECK_NE(type, WireFormatLite::TYPE_ENUM);
  CHECK_NE(type, WireFormatLite::TYPE_MESSAGE);
  CHECK_NE(type, WireFormatLite::TYPE_GROUP);
  Register(MakeInfo(extendee, number, field_type, is_repeated, is_packed));
}

void ExtensionSet::RegisterEnumExtension(const MessageLite* extendee, int number,
                                         uint8_t field_type, bool is_repeated, bool is_packed,
                                         bool (*is_valid)(int)) {
  using WireFormatLite = FieldTypes;
  const int type = field_type;
  CHECK_EQ(type, WireFormatLite::TYPE_ENUM);
  ExtensionInfo info = MakeInfo(extendee, number, field_type, is_repeated, is_packed);
  info.enum_validity_check.func = CallNoArgValidityFunc;
  info.enum_validity_check.arg = reinterpret_cast<const void*>(is_valid);
  Register(info);
}

void ExtensionSet::RegisterMessageExtension(const MessageLite* extendee, int number,
                                            uint8_t field_type, bool is_repeated, bool is_packed,
                                            const MessageLite* prototype,
                                            LazyEagerVerifyFnType verify_func,
                                            LazyAnnotation is_lazy) {
  using WireFormatLite = FieldTypes;
  const int type = field_type;
  CHECK(type == WireFormatLite::TYPE_MESSAGE || type == WireFormatLite::TYPE_GROUP);
  ExtensionInfo info = MakeInfo(extendee, number, field_type, is_repeated, is_packed);
  info.is_lazy = is_lazy;
  info.message_info = {prototype, nullptr};
  info.lazy_eager_verify_func = verify_func;
  Register(info);
}

bool ExtensionSet::FindRegisteredExtension(const MessageLite* extendee, int number,
                                           ExtensionInfo* out) {
  return FindRegistered(extendee, number, out);
}

const MessageLite* ExtensionSet::GetPrototypeForLazyMessage(const MessageLite* extendee,
                                                            int number) {
  ExtensionInfo info;
  if (!FindRegistered(extendee, number, &info)) return nullptr;
  // Only message registrations carry a prototype; for the other types the
  // union holds an enum check or nothing.
  return info.type == kTypeMessage ? info.message_info.prototype : nullptr;
}

std::vector<std::pair<const MessageLite*, int>> ExtensionSet::RegistrationOrderForTesting() {
  keel::ReaderMutexLock lock(&registry_mu);
  if (registration_order == nullptr) return {};
  return *registration_order;
}

}  // namespace internal
}  // namespace tessera
