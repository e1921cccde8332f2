// The crash client's process-wide records that another process reads out of
// this one's memory: the crash information record the handler finds by its
// image section, the runtime annotation table, the list of named
// annotations, the bag of extra memory ranges, and the registration record
// the system's error-reporting callback reads. Every record is packed,
// little-endian and holds 64-bit addresses of this process;
// doc/handler_pipe_messages.md gives the byte layouts. The records live at
// fixed addresses for the life of the process, are never freed and are
// written without locks (the reader is another process, at any time); the
// annotation list is safe against concurrent adds.
#ifndef CRASHKIT_CLIENT_PROCESS_RECORDS_H_
#define CRASHKIT_CLIENT_PROCESS_RECORDS_H_

#include <cstddef>
#include <cstdint>

namespace crashkit {

// One named annotation the handler finds through the process's annotation
// list. Name and value must stay valid for the life of the process.
struct Annotation {
  static constexpr uint16_t kTypeString = 1;

  Annotation(uint16_t type, const char* name, void* value);

  // Stores the size and adds the annotation to AnnotationList::Get().
  void SetSize(uint32_t size);

  uint64_t link = 0;  // next annotation; 0 while in no list
  uint64_t name;
  uint64_t value;
  uint32_t size = 0;
  uint16_t type;
  uint16_t reserved = 0;
};
static_assert(sizeof(Annotation) == 32);

// The process's annotations, newest first, from the head sentinel to the
// tail sentinel. Created once; never freed.
struct AnnotationList {
  // The process's list, created on first use (without a lock; the crash
  // handler object calls it under its own).
  static AnnotationList* Get();
  // Pushes the annotation at the head; an annotation already in the list
  // stays there once. Lock-free.
  void Add(Annotation* annotation);

  uint64_t tail_pointer;
  Annotation head;
  Annotation tail;

 private:
  AnnotationList();
};
static_assert(sizeof(AnnotationList) == 72);

// Runtime annotations: 64 entries of a NUL-terminated key and value of at
// most 255 bytes each; an entry is in use when its key is not empty.
struct SimpleAnnotationTable {
  static constexpr size_t kNumEntries = 64;
  static constexpr size_t kKeySize = 256;
  static constexpr size_t kValueSize = 256;
  struct Entry {
    char key[kKeySize];
    char value[kValueSize];
  };
  Entry entries[kNumEntries];
};
static_assert(sizeof(SimpleAnnotationTable) == 32768);

// Extra memory the handler is to read: entries of {base, size}; an entry of
// two zeros is free.
template <size_t NumEntries>
struct TSimpleAddressRangeBag {
  static constexpr size_t kNumEntries = NumEntries;
  struct Entry {
    uint64_t base;
    uint64_t size;
  };
  Entry entries[NumEntries];
};
static_assert(sizeof(TSimpleAddressRangeBag<64>) == 1024);

// The record through which the handler finds the tables above. It sits in
// a section of its own named kCrashkitInfoSectionName of the image.
struct CrashkitInfo {
  static constexpr uint32_t kSignature = 0x43506164;  // "daPC"
  static constexpr uint32_t kVersion = 1;

  static CrashkitInfo* Get();

  void set_extra_memory_ranges(const TSimpleAddressRangeBag<64>* ranges);
  void set_simple_annotations(const SimpleAnnotationTable* annotations);

  uint32_t signature;
  uint32_t size;
  uint32_t version;
  uint8_t reserved1[12];
  uint64_t extra_memory_ranges;
  uint64_t simple_annotations;
  uint64_t reserved2;
  uint64_t annotations_list;
};
static_assert(sizeof(CrashkitInfo) == 56);
static_assert(offsetof(CrashkitInfo, extra_memory_ranges) == 24);
static_assert(offsetof(CrashkitInfo, annotations_list) == 48);

inline constexpr char kCrashkitInfoSectionName[] = "CPADinfo";

// The record the error-reporting callback reads out of a crashed process
// (doc/handler_pipe_messages.md). Packed; the context starts on a 16-byte
// boundary because the record itself is 16-byte aligned.
#pragma pack(push, 1)
struct WerRegistrationRecord {
  uint32_t version;
  int64_t dump_request_event;  // handle values of this process
  int64_t dump_done_event;
  uint8_t in_dump;
  uint64_t exception_info_address;
  uint64_t exception_record_pointer;  // address of `exception` below
  uint64_t context_pointer;           // address of `context` below
  uint8_t exception[152];             // an EXCEPTION_RECORD
  uint8_t padding[11];
  uint8_t context[1232];  // a CONTEXT
};
#pragma pack(pop)
static_assert(sizeof(WerRegistrationRecord) == 1440);
static_assert(offsetof(WerRegistrationRecord, in_dump) == 20);
static_assert(offsetof(WerRegistrationRecord, exception) == 45);
static_assert(offsetof(WerRegistrationRecord, context) == 208);

inline constexpr uint32_t kWerRegistrationVersion = 1;
}  // namespace crashkit

#endif  // CRASHKIT_CLIENT_PROCESS_RECORDS_H_
