/*
 * Maps names to error spaces for the whole process and carries a space with its code inside a
 * Status payload. Register() queues factories until the first lookup of a non-generic name, which
 * runs them and publishes a table that is then read without a lock; later registrations go into a
 * second map under the mutex. SetErrorSpacePayload stores the space by name, and
 * DecodeErrorSpacePayload gives back an ErrorSpaceAndCode that resolves this name through Find()
 * only when space() is called.
 */
#include "util/task/error_space.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "keel/container/flat_hash_map.h"
#include "keel/status/strerror.h"
#include "keel/synchronization/mutex.h"
#include "util/coding/varint.h"
#include "util/task/codes.h"

namespace util {
namespace {

constexpr std::string_view kGenericSpaceName = "generic";

using SpaceTable = keel::flat_hash_map<std::string, const ErrorSpace*>;

struct Registry {
  keel::Mutex mu;
  // Factories collected until the first lookup; null afterwards.
  std::vector<ErrorSpace::Factory>* pending KEEL_GUARDED_BY(mu) = nullptr;
  // Built once and never changed afterwards, so readers take no lock.
  std::atomic<const SpaceTable*> registered{nullptr};
  // Spaces registered after the table above was built.
  SpaceTable* late KEEL_GUARDED_BY(mu) = nullptr;
};

Registry& GetRegistry() {
  // Created on first use, so static initialisers in any order can register, and never destroyed,
  // so lookups during exit still work.
  static Registry* const registry = new Registry;
  return *registry;
}

void BuildRegistry(Registry& registry) {
  // Pairs with the release store below: a non-null pointer means the filled table is visible. The
  // check is repeated under the lock because another thread may have built the table in between.
  if (registry.registered.load(std::memory_order_acquire) != nullptr) return;
  keel::MutexLock lock(&registry.mu);
  if (registry.registered.load(std::memory_order_relaxed) != nullptr) return;
  auto* table = new SpaceTable;
  // Takes over the queue, which is freed on return.
  std::unique_ptr<std::vector<ErrorSpace::Factory>> pending(registry.pending);
  registry.pending = nullptr;
  if (pending != nullptr) {
    if (pending->size() != 1) table->reserve(pending->size());
    // A later factory replaces an earlier one whose space has the same name.
    for (ErrorSpace::Factory factory : *pending) {
      // Factories run with mu held, so they must not call Register() or look up a non-generic
      // name, which would lock mu again.
      const ErrorSpace* space = factory();
      std::string name = space->SpaceName();
      // Find() answers this name before it reaches any table, so an entry would never be used.
      if (name == kGenericSpaceName) continue;
      (*table)[std::move(name)] = space;
    }
  }
  // Published only once filled; from here on Register() writes to late instead.
  registry.registered.store(table, std::memory_order_release);
}

// Reads a varint of at most five bytes whose value fits 32 bits.
bool ReadVarint32(std::string_view bytes, size_t* pos, uint32_t* value) {
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    if (*pos >= bytes.size()) return false;
    const uint8_t byte = static_cast<uint8_t>(bytes[(*pos)++]);
    // Four groups already fill 28 bits, so the fifth byte may add only four more. The test also
    // rejects a continuation bit there.
    if (i == 4 && byte > 15) return false;
    result |= static_cast<uint32_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

const ErrorSpace* RegisterGenericErrorSpace() { return GenericErrorSpace::Get(); }
const ErrorSpace* RegisterPosixErrorSpace() { return PosixErrorSpace::Get(); }

// These run during static initialisation and normally just queue the factory; the spaces
// themselves are created on first use.
[[maybe_unused]] const bool kGenericRegistered = ErrorSpace::Register(RegisterGenericErrorSpace);
[[maybe_unused]] const bool kPosixRegistered = ErrorSpace::Register(RegisterPosixErrorSpace);

}  // namespace

bool ErrorSpace::Register(Factory factory) {
  Registry& registry = GetRegistry();
  keel::MutexLock lock(&registry.mu);
  // The pointer is only set with mu held, so a relaxed load is enough here.
  if (registry.registered.load(std::memory_order_relaxed) == nullptr) {
    if (registry.pending == nullptr) registry.pending = new std::vector<Factory>;
    registry.pending->push_back(factory);
    return true;
  }
  const ErrorSpace* space = factory();
  std::string name = space->SpaceName();
  if (name == kGenericSpaceName) return true;
  if (registry.late == nullptr) registry.late = new SpaceTable;
  (*registry.late)[std::move(name)] = space;
  return true;
}

const ErrorSpace* ErrorSpace::Find(std::string_view name) {
  if (name == kGenericSpaceName) return GenericErrorSpace::Get();
  Registry& registry = GetRegistry();
  BuildRegistry(registry);
  const SpaceTable* table = registry.registered.load(std::memory_order_acquire);
  // Searched first, so a space in this table hides a late one of the same name.
  if (auto it = table->find(name); it != table->end()) return it->second;
  keel::ReaderMutexLock lock(&registry.mu);
  if (registry.late == nullptr) return nullptr;
  auto it = registry.late->find(name);
  return it == registry.late->end() ? nullptr : it->second;
}

const GenericErrorSpace* GenericErrorSpace::Get() {
  // The single instance is never destroyed, and other code recognises the generic space by
  // comparing with this pointer.
  static const GenericErrorSpace* const space = new GenericErrorSpace;
  return space;
}

std::string GenericErrorSpace::SpaceName() const { return std::string(kGenericSpaceName); }

std::string GenericErrorSpace::String(int code) const { return CanonicalCodeToString(code); }

int GenericErrorSpace::CanonicalCode(int code) const {
  // The reserved value 20 is outside the range and becomes kUnknown as well.
  return code >= 0 && code <= 16 ? code : static_cast<int>(keel::StatusCode::kUnknown);
}

const PosixErrorSpace* PosixErrorSpace::Get() {
  static const PosixErrorSpace* const space = new PosixErrorSpace;
  return space;
}

std::string PosixErrorSpace::SpaceName() const { return "util::PosixErrorSpace"; }

std::string PosixErrorSpace::String(int code) const { return keel::base_internal::StrError(code); }

int PosixErrorSpace::CanonicalCode(int code) const {
  return static_cast<int>(keel::ErrnoToStatusCode(code));
}

std::string ErrorSpaceAndCode::space_name() const {
  if (const auto* name = std::get_if<std::string>(&space_)) return *name;
  // Two checks: the variant must hold a pointer, and that pointer must not be null. Otherwise the
  // space counts as generic.
  if (const auto* space = std::get_if<const ErrorSpace*>(&space_); space != nullptr && *space) {
    return (*space)->SpaceName();
  }
  return std::string(kGenericSpaceName);
}

const ErrorSpace* ErrorSpaceAndCode::space() const {
  // Looked up on each call, so a space registered after decoding is still found; the result is
  // null while the name is unknown.
  if (const auto* name = std::get_if<std::string>(&space_)) return ErrorSpace::Find(*name);
  if (const auto* space = std::get_if<const ErrorSpace*>(&space_); space != nullptr && *space) {
    return *space;
  }
  return GenericErrorSpace::Get();
}

bool ErrorSpaceAndCode::is_generic() const {
  if (const auto* name = std::get_if<std::string>(&space_)) return *name == kGenericSpaceName;
  if (const auto* space = std::get_if<const ErrorSpace*>(&space_); space != nullptr && *space) {
    return *space == GenericErrorSpace::Get();
  }
  return true;
}

ErrorSpaceAndCode GetErrorSpacePayload(const keel::Status& status) {
  if (std::optional<keel::Cord> payload = status.GetPayload(kErrorSpacePayloadUrl)) {
    if (std::optional<ErrorSpaceAndCode> decoded = DecodeErrorSpacePayload(*payload)) {
      return *std::move(decoded);
    }
  }
  // Reached both without a payload and with one that does not decode.
  return ErrorSpaceAndCode(GenericErrorSpace::Get(), status.raw_code());
}

void SetErrorSpacePayload(const ErrorSpace* space, int code, keel::Status* status) {
  // The generic space needs no payload, since GetErrorSpacePayload falls back to it with the
  // status's own code.
  if (space == nullptr || space == GenericErrorSpace::Get() || status->ok()) return;
  const std::string name = space->SpaceName();
  // An upper bound: two tag bytes and two varints of up to five bytes make 12 plus the name, so
  // names of up to 116 bytes fit the stack buffer.
  const size_t size = 1 + Varint::kMax32 + 1 + Varint::kMax32 + name.size();
  char stack_buffer[128];
  std::unique_ptr<char[]> heap_buffer;
  if (size > sizeof(stack_buffer)) heap_buffer = std::make_unique<char[]>(size);
  char* const start = heap_buffer != nullptr ? heap_buffer.get() : stack_buffer;
  char* p = start;
  *p++ = 0x08;
  // A negative code wraps to a large unsigned value and takes five bytes; the cast in
  // DecodeErrorSpacePayload turns it back.
  p = Varint::Encode32(p, static_cast<uint32_t>(code));
  *p++ = 0x12;
  p = Varint::Encode32(p, static_cast<uint32_t>(name.size()));
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  status->SetPayload(kErrorSpacePayloadUrl,
                     keel::Cord(std::string_view(start, static_cast<size_t>(p - start))));
}

std::optional<ErrorSpaceAndCode> DecodeErrorSpacePayload(const keel::Cord& payload) {
  std::string bytes;
  keel::CopyCordToString(payload, &bytes);
  if (bytes.empty()) return std::nullopt;
  std::optional<uint32_t> code;
  std::optional<std::string_view> name;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Fields may come in either order, and a repeated field overrides the earlier one; any other
    // tag rejects the whole payload.
    const char tag = bytes[pos++];
    uint32_t value;
    if (tag == 0x08) {
      if (!ReadVarint32(bytes, &pos, &value)) return std::nullopt;
      code = value;
    } else if (tag == 0x12) {
      // Comparing with the bytes left avoids adding value to pos, and pos never exceeds the size,
      // so the subtraction cannot wrap.
      if (!ReadVarint32(bytes, &pos, &value) || value > bytes.size() - pos) return std::nullopt;
      name = std::string_view(bytes).substr(pos, value);
      pos += value;
    } else {
      return std::nullopt;
    }
  }
  if (!code.has_value() || !name.has_value()) return std::nullopt;
  // The name is copied because the view points into the local bytes.
  return ErrorSpaceAndCode(std::string(*name), static_cast<int>(*code));
}

}  // namespace util
