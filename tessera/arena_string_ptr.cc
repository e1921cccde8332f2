/*
 * Keeps a string field behind a tagged pointer whose tag tells whether the object is the shared
 * default, on the heap or in an arena. Writers check the tag first: a default is replaced by a new
 * string, while other strings are mostly overwritten in place. Fixed-size arena strings are
 * rebuilt as ordinary ones when a caller needs a mutable object. Default texts are built once, on
 * first use, under a lock shared by all lazy strings.
 */
#include "tessera/arena_string_ptr.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "keel/synchronization/mutex.h"
#include "tessera/arena.h"

namespace tessera {
namespace internal {

EmptyStringStorage fixed_address_empty_string;

namespace {

// Runs before ordinary static initialisers, which may already read string
// fields of default instances.
__attribute__((constructor(101))) void InitEmptyString() {
  new (&fixed_address_empty_string.value) std::string();
}

}  // namespace

const std::string& LazyString::Init() const {
  // One mutex for all lazy strings; zero-initialised, so usable at load.
  static keel::Mutex mutex(keel::kConstInit);
  keel::MutexLock lock(&mutex);
  // Another thread may have built the string while this one waited for the mutex, so the pointer
  // is checked again under the lock.
  const std::string* built = inited_.load(std::memory_order_acquire);
  if (built == nullptr) {
    // Read out before construction starts in string_buf_, so building the string does not depend
    // on init_value_ staying intact.
    const InitValue init = init_value_;
    built = new (string_buf_) std::string(init.data, init.size);
    // Published last, with release order: a thread that loads this pointer with acquire also sees
    // the finished string.
    inited_.store(built, std::memory_order_release);
  }
  return *built;
}

TaggedStringPtr TaggedStringPtr::ForceCopy(Arena* arena) const {
  TaggedStringPtr copy;
  const std::string& value = *Get();
  if (arena == nullptr) {
    copy.SetAllocated(new std::string(value));
  } else {
    copy.SetMutableArena(new (arena->AllocateFromStringBlock()) std::string(value));
  }
  return copy;
}

std::string* ArenaStringPtr::NewString(Arena* arena, const char* data, size_t size) {
  if (arena == nullptr) return new std::string(data, size);
  // The arena destroys strings in its string blocks itself, so no separate cleanup is registered.
  return new (arena->AllocateFromStringBlock()) std::string(data, size);
}

void ArenaStringPtr::Set(std::string_view value, Arena* arena) {
  if (IsDefault()) {
    NewInstalled(arena, value.data(), value.size());
  } else {
    tagged_ptr_.Get()->assign(value.data(), value.size());
  }
}

void ArenaStringPtr::Set(const std::string& value, Arena* arena) {
  if (IsDefault()) {
    NewInstalled(arena, value);
  } else if (&value != tagged_ptr_.Get()) {
    *tagged_ptr_.Get() = value;
  }
}

void ArenaStringPtr::Set(std::string&& value, Arena* arena) {
  switch (tagged_ptr_.type()) {
    case TaggedStringPtr::kDefault:
      NewInstalled(arena, std::move(value));
      return;
    case TaggedStringPtr::kFixedSizeArena: {
      // The old contents belong to the arena: build over the object rather
      // than assign, and let the arena destroy the new contents.
      std::string* s = tagged_ptr_.Get();
      new (s) std::string(std::move(value));
      // The new object may own heap memory, so the arena must destroy it. Retagging it as mutable
      // keeps later calls from registering the same object twice.
      arena->OwnDestructor(s);
      tagged_ptr_.SetMutableArena(s);
      return;
    }
    default:
      if (&value != tagged_ptr_.Get()) *tagged_ptr_.Get() = std::move(value);
      return;
  }
}

std::string* ArenaStringPtr::MutableKeepingFixedSize(Arena* arena) {
  // A fixed-size arena string keeps its contents but gets an object that the
  // arena destroys.
  std::string* s = tagged_ptr_.Get();
  // Copied out first, because constructing over the object would lose its contents.
  std::string contents(*s);
  new (s) std::string(std::move(contents));
  arena->OwnDestructor(s);
  tagged_ptr_.SetMutableArena(s);
  return s;
}

std::string* ArenaStringPtr::Mutable(Arena* arena) {
  if (tagged_ptr_.IsMutable()) return tagged_ptr_.Get();
  if (IsDefault()) return NewInstalled(arena, *tagged_ptr_.Get());
  return MutableKeepingFixedSize(arena);
}

std::string* ArenaStringPtr::Mutable(const LazyString& default_value, Arena* arena) {
  if (tagged_ptr_.IsMutable()) return tagged_ptr_.Get();
  if (IsDefault()) return NewInstalled(arena, default_value.get());
  return MutableKeepingFixedSize(arena);
}

// The result may still hold old text, so the caller must overwrite it.
std::string* ArenaStringPtr::MutableNoCopy(Arena* arena) {
  if (tagged_ptr_.IsMutable()) return tagged_ptr_.Get();
  return NewInstalled(arena);
}

std::string* ArenaStringPtr::MutableForParse(Arena* arena) {
  switch (tagged_ptr_.type()) {
    case TaggedStringPtr::kDefault:
      return NewInstalled(arena);
    case TaggedStringPtr::kFixedSizeArena: {
      std::string* s = tagged_ptr_.Get();
      new (s) std::string();
      arena->OwnDestructor(s);
      tagged_ptr_.SetMutableArena(s);
      return s;
    }
    default:
      return tagged_ptr_.Get();
  }
}

std::string* ArenaStringPtr::Release() {
  if (IsDefault()) return nullptr;
  std::string* released = tagged_ptr_.Get();
  // The caller receives a heap string to delete; an arena object cannot be handed over, so its
  // contents move to a new one.
  if (!tagged_ptr_.IsAllocated()) released = new std::string(std::move(*released));
  InitDefault();
  return released;
}

void ArenaStringPtr::SetAllocated(std::string* value, Arena* arena) {
  // Runs before the new value is installed, so `value` must not be the heap string this field
  // already owns.
  Destroy();
  if (value == nullptr) {
    InitDefault();
  } else {
    InitAllocated(value, arena);
  }
}

void ArenaStringPtr::ClearToDefault(const LazyString& default_value, Arena* arena) {
  (void)arena;
  if (IsDefault()) return;
  const std::string& value = default_value.get();
  // The field keeps its own string object and does not return to the default state.
  if (&value != tagged_ptr_.Get()) tagged_ptr_.Get()->assign(value);
}

std::string* ArenaStringPtr::PrepareArenaStringForParse(Arena* arena, size_t size,
                                                        bool field_is_default, bool* presized) {
  if (!field_is_default && tagged_ptr_.IsMutable() && tagged_ptr_.Get()->capacity() >= size) {
    std::string* s = tagged_ptr_.Get();
    // Fits the existing capacity, so nothing is reallocated: with capacity 100 and size 40, the
    // same buffer is reused.
    s->resize(size);
    *presized = true;
    return s;
  }
  // The old string, if any, is left to the arena (or freed when on the heap).
  if (tagged_ptr_.IsAllocated()) Destroy();
  std::string* s = NewInstalled(arena);
  *presized = size <= kMaxPresize;
  // Above kMaxPresize the string stays empty and the caller must append, so a huge declared size
  // allocates nothing up front.
  if (*presized) s->resize(size);
  return s;
}

}  // namespace internal
}  // namespace tessera
