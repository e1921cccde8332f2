// Declares a library that the code loads with dlopen(3) rather than links:
// the loader's dependency list (readelf -d) does not show such a library,
// so packaging tools read a `.note.dlopen` note instead (owner "FDO", type
// 0x407c0c0a, a NUL-terminated JSON array of objects with "feature",
// "description", "priority" and "soname"). One note per library, in the
// object that loads it, so a binary carries the notes of the code it holds.
//
//   PLATFORM_DLOPEN_NOTE(curl_note,
//       R"([{"feature":"upload","description":"...","priority":"recommended",)"
//       R"("soname":["libcurl.so.4"]}])");
//
// Nothing in a build for a system without ELF notes.
#ifndef PLATFORM_PROCESS_DLOPEN_NOTE_H_
#define PLATFORM_PROCESS_DLOPEN_NOTE_H_

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr uint32_t kDlopenNoteType = 0x407c0c0a;

// An ELF note: the sizes, the type, the owner's name and the descriptor,
// each padded to 4 bytes.
template <size_t kJsonSize>
struct DlopenNote {
  uint32_t name_size;
  uint32_t descriptor_size;
  uint32_t type;
  char name[4];
  char json[(kJsonSize + 3) & ~size_t{3}];
};

}  // namespace platform

// AddressSanitizer pads each global with a red zone, which would leave
// gaps between the notes that readers take for broken notes.
#if defined(__clang__)
#define PLATFORM_DLOPEN_NOTE_UNPADDED [[clang::no_sanitize("address")]]
#else
#define PLATFORM_DLOPEN_NOTE_UNPADDED
#endif

#if defined(__ELF__)
#define PLATFORM_DLOPEN_NOTE(name, json)                                \
  PLATFORM_DLOPEN_NOTE_UNPADDED                                         \
  [[gnu::section(".note.dlopen"), gnu::used, gnu::retain,               \
    gnu::aligned(4)]] static const ::platform::DlopenNote<sizeof(json)> \
      name = {4, sizeof(json), ::platform::kDlopenNoteType, {'F', 'D', 'O', '\0'}, json}
#else
#define PLATFORM_DLOPEN_NOTE(name, json) static_assert(true, "")
#endif

#endif  // PLATFORM_PROCESS_DLOPEN_NOTE_H_
