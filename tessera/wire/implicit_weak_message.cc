/*
 * Carries a sub-message as raw bytes: parsing and merging append to one string, its length is the
 * serialized size, and writing copies it out untouched. The string helpers below it are
 * independent, except that the defaults flag published here is what the inline check in the header
 * reads before it decides to take the slow path.
 */
#include "tessera/wire/implicit_weak_message.h"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "keel/strings/bytestream.h"
#include "tessera/arena/arena_string_ptr.h"
#include "tessera/wire/parse_context.h"

namespace tessera {
namespace internal {

const ImplicitWeakMessage& ImplicitWeakMessage::default_instance() {
  static const ImplicitWeakMessage* const instance = new ImplicitWeakMessage();
  return *instance;
}

// The cast is not checked at run time, so `other` must really be an ImplicitWeakMessage.
void ImplicitWeakMessage::CheckTypeAndMergeFrom(const MessageLite& other) {
  const std::string* bytes = static_cast<const ImplicitWeakMessage&>(other).data_;
  if (bytes != nullptr) data_->append(*bytes);
}

size_t ImplicitWeakMessage::ByteSizeLong() const {
  const size_t size = data_ == nullptr ? 0 : data_->size();
  cached_size_ = static_cast<uint32_t>(size);
  return size;
}

const char* ImplicitWeakMessage::_InternalParse(const char* ptr, ParseContext* ctx) {
  strings::StringByteSink sink(data_);
  return ctx->ReadRestToByteSink(ptr, &sink);
}

const ClassData* ImplicitWeakMessage::GetClassData() const {
  // Built once, from whichever object calls first. That works for the others too, because
  // cached_size_ sits at the same offset in each instance.
  static const ClassDataLite<1> data = {
      {nullptr, nullptr, nullptr,
       static_cast<uint32_t>(reinterpret_cast<const char*>(&cached_size_) -
                             reinterpret_cast<const char*>(this)),
       true},
      ""};
  return data.base();
}

uint8_t* ImplicitWeakMessage::_InternalSerialize(uint8_t* target,
                                                 io::EpsCopyOutputStream* stream) const {
  if (data_ == nullptr) return target;
  return stream->WriteRaw(data_->data(), static_cast<int>(data_->size()), target);
}

std::atomic<bool> init_tessera_defaults_state{false};

void InitTesseraDefaultsSlow() {
  // The empty string itself is built while the library loads; the guard
  // makes the first caller publish the flag exactly once.
  static const bool done = [] {
    (void)GetEmptyStringAlreadyInited();
    // The release store pairs with the acquire load in InitTesseraDefaults, so a thread that sees
    // true also sees the finished set-up.
    init_tessera_defaults_state.store(true, std::memory_order_release);
    return true;
  }();
  (void)done;
}

size_t StringSpaceUsedExcludingSelfLong(const std::string& str) {
  const char* start = reinterpret_cast<const char*>(&str);
  const char* data = str.data();
  // A short string keeps its characters inside the object, so a data pointer within the object's
  // own bytes means there is no heap buffer.
  if (data >= start && data < start + sizeof(std::string)) return 0;
  return str.capacity();
}

void AssignStringFromView(std::string* str, Arena* /*unused*/, std::string_view view) {
  str->assign(view.data(), view.size());
}

void MoveAssignString(std::string* target, std::string* source) {
  // Swapping with a temporary frees the old buffer at the end of this statement. The two strings
  // must be distinct, or the contents would be lost here.
  std::string().swap(*target);
  *target = std::move(*source);
  // A moved-from string is valid but its contents are unspecified, so emptiness has to be made
  // explicit.
  source->clear();
}

}  // namespace internal
}  // namespace tessera
