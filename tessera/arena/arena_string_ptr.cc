#include "tessera/arena/arena_string_ptr.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "keel/synchronization/mutex.h"
#include "tessera/arena/arena.h"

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
  const std::string* built = inited_.load(std::memory_order_acquire);
  if (built == nullptr) {
    const InitValue init = init_value_;
    built = new (string_buf_) std::string(init.data, init.size);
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
  return new (arena->AllocateFromStringBlock()) std::string(data, size);
}

#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
std::string* ArenaStringPtr::NewFixedSizeArenaString(Arena* arena, size_t size) {
  static_assert(kFixedSizeStrings, "only where strings can keep arena bytes");
  constexpr size_t kInline = 15;
  if (size <= kInline) {
    // Short strings hold their bytes in the object itself.
    // The length word set directly (resize would fill the bytes first).
    auto* s = new (arena->AllocateAligned(sizeof(std::string))) std::string();
    char* const local = s->data();
    std::memset(local, 0, kInline + 1);
    std::memcpy(reinterpret_cast<char*>(s) + sizeof(char*), &size, sizeof(size));
    return s;
  }
  const size_t room = (size + 1 + 7) & ~size_t{7};
  char* const mem = static_cast<char*>(arena->AllocateAligned(sizeof(std::string) + room));
  auto* s = new (mem) std::string();
  char* const data = mem + sizeof(std::string);
  data[size] = '\0';
  // The object's pointer, length and capacity words, as the library lays
  // them out: the bytes behind it, `size`, and the room less the NUL.
  const uintptr_t words[3] = {reinterpret_cast<uintptr_t>(data), size, room - 1};
  std::memcpy(static_cast<void*>(s), words, sizeof(words));
  return s;
}
#endif

template <typename Value>
void ArenaStringPtr::SetFixedSize(const Value& value, Arena* arena) {
  std::string* s = tagged_ptr_.Get();
  if (value.size() <= s->capacity()) {
    s->assign(value.data(), value.size());
    return;
  }
  // The old bytes belong to the arena: build over the object rather than
  // grow it, and let the arena destroy the new contents.
  new (s) std::string(value.data(), value.size());
  arena->OwnDestructor(s);
  tagged_ptr_.SetMutableArena(s);
}

void ArenaStringPtr::Set(std::string_view value, Arena* arena) {
  if (IsDefault()) {
    NewInstalled(arena, value.data(), value.size());
  } else if (tagged_ptr_.IsFixedSizeArena()) {
    SetFixedSize(value, arena);
  } else {
    tagged_ptr_.Get()->assign(value.data(), value.size());
  }
}

void ArenaStringPtr::Set(const std::string& value, Arena* arena) {
  if (IsDefault()) {
    NewInstalled(arena, value);
  } else if (&value == tagged_ptr_.Get()) {
    return;
  } else if (tagged_ptr_.IsFixedSizeArena()) {
    SetFixedSize(value, arena);
  } else {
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
  if (tagged_ptr_.IsFixedSizeArena()) {
    // Its bytes belong to the arena: copied, never moved out.
    released = new std::string(*released);
  } else if (!tagged_ptr_.IsAllocated()) {
    released = new std::string(std::move(*released));
  }
  InitDefault();
  return released;
}

void ArenaStringPtr::SetAllocated(std::string* value, Arena* arena) {
  Destroy();
  if (value == nullptr) {
    InitDefault();
  } else {
    InitAllocated(value, arena);
  }
}

void ArenaStringPtr::ClearToDefault(const LazyString& default_value, Arena* arena) {
  if (IsDefault()) return;
  const std::string& value = default_value.get();
  if (&value == tagged_ptr_.Get()) return;
  if (tagged_ptr_.IsFixedSizeArena()) {
    SetFixedSize(value, arena);
  } else {
    tagged_ptr_.Get()->assign(value);
  }
}

std::string* ArenaStringPtr::PrepareArenaStringForParse(Arena* arena, size_t size,
                                                        bool field_is_default, bool* presized) {
  // A string with room is reused; within its capacity a fixed-size arena
  // string takes new bytes as well as any other.
  if (!field_is_default && tagged_ptr_.Get()->capacity() >= size) {
    std::string* s = tagged_ptr_.Get();
    s->resize(size);
    *presized = true;
    return s;
  }
  // The old string, if any, is left to the arena (or freed when on the heap).
  if (tagged_ptr_.IsAllocated()) Destroy();
  *presized = size <= kMaxPresize;
  if constexpr (kFixedSizeStrings) {
    if (*presized) {
      // Object and bytes in one arena allocation, released with it.
      std::string* s = NewFixedSizeArenaString(arena, size);
      tagged_ptr_.SetFixedSizeArena(s);
      return s;
    }
  }
  std::string* s = NewInstalled(arena);
  if (*presized) s->resize(size);
  return s;
}

}  // namespace internal
}  // namespace tessera
