// ImplicitWeakMessage: the stand-in for a sub-message whose class is not
// linked into the program. It keeps the sub-message's encoded bytes as one
// opaque string: parsing appends every byte up to the limit, merging
// appends the other message's bytes, and serializing writes them back
// unchanged. A message is used by one thread at a time.
//
// Also here: the small runtime helpers of string fields that live beside
// it (the one-time defaults initialisation, a string's heap footprint and
// the string assignments reflection's setters use).
#ifndef TESSERA_WIRE_IMPLICIT_WEAK_MESSAGE_H_
#define TESSERA_WIRE_IMPLICIT_WEAK_MESSAGE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessera/arena/arena.h"
#include "tessera/wire/message_lite.h"

namespace tessera {
namespace internal {

class ImplicitWeakMessage final : public MessageLite {
 public:
  using InternalArenaConstructable_ = void;

  ImplicitWeakMessage() : ImplicitWeakMessage(nullptr) {}
  // The string is a heap object also for a message on an arena; the arena
  // runs the destructor that frees it.
  explicit ImplicitWeakMessage(Arena* arena) : MessageLite(arena), data_(new std::string) {}
  ~ImplicitWeakMessage() override { delete data_; }

  static const ImplicitWeakMessage& default_instance();

  ImplicitWeakMessage* New(Arena* arena) const override {
    return Arena::Create<ImplicitWeakMessage>(arena);
  }
  void Clear() override { data_->clear(); }
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite& other) override;
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override;
  const ClassData* GetClassData() const override;
  uint8_t* _InternalSerialize(uint8_t* target, io::EpsCopyOutputStream* stream) const override;

  // The bytes kept so far.
  const std::string& data() const { return *data_; }
  void set_data(std::string_view bytes) { data_->assign(bytes.data(), bytes.size()); }

 private:
  std::string* data_;
  mutable uint32_t cached_size_ = 0;
};

// Whether InitTesseraDefaultsSlow has run.
extern std::atomic<bool> init_tessera_defaults_state;
// One-time, thread-safe set-up of the shared empty string; callers test
// init_tessera_defaults_state first.
void InitTesseraDefaultsSlow();
inline void InitTesseraDefaults() {
  if (!init_tessera_defaults_state.load(std::memory_order_acquire)) InitTesseraDefaultsSlow();
}

// 0 for a string held inside the object, else its heap buffer's capacity.
size_t StringSpaceUsedExcludingSelfLong(const std::string& str);
// Assigns `view` to `str`; the second argument is not used.
void AssignStringFromView(std::string* str, Arena* unused, std::string_view view);
// Frees the target's heap buffer, takes over the source's contents and
// leaves the source empty.
void MoveAssignString(std::string* target, std::string* source);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_WIRE_IMPLICIT_WEAK_MESSAGE_H_
