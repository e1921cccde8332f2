/*
 * Publishes the annotation list, the simple annotation table and the extra memory ranges through
 * one global record in its own image section. Writers fill in a structure first and then store its
 * address with release ordering, so a reader that loads the address with acquire ordering sees
 * finished content.
 */
#include "crashkit/client/process_records.h"

namespace crashkit {
namespace {

// The handler finds this record by its section, so it needs no symbol.
__attribute__((section("CPADinfo"), used)) CrashkitInfo g_crashkit_info = {
    CrashkitInfo::kSignature, sizeof(CrashkitInfo), CrashkitInfo::kVersion, {}, 0, 0, 0, 0};

uint64_t Address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

}  // namespace

Annotation::Annotation(uint16_t type, const char* name, void* value)
    : name(Address(name)), value(Address(value)), type(type) {}

// The size is stored before the annotation becomes reachable. Later calls only update the size,
// since Add ignores an annotation already linked.
void Annotation::SetSize(uint32_t new_size) {
  size = new_size;
  AnnotationList::Get()->Add(this);
}

AnnotationList::AnnotationList()
    : tail_pointer(Address(&tail)), head(0, nullptr, nullptr), tail(0, nullptr, nullptr) {
  head.name = 0;
  head.value = 0;
  tail.name = 0;
  tail.value = 0;
  // An empty list points at the tail, so a listed annotation's link is never 0.
  head.link = Address(&tail);
}

AnnotationList* AnnotationList::Get() {
  CrashkitInfo* info = CrashkitInfo::Get();
  const uint64_t existing = __atomic_load_n(&info->annotations_list, __ATOMIC_ACQUIRE);
  if (existing != 0) return reinterpret_cast<AnnotationList*>(existing);
  auto* list = new AnnotationList();
  __atomic_store_n(&info->annotations_list, Address(list), __ATOMIC_RELEASE);
  return list;
}

void AnnotationList::Add(Annotation* annotation) {
  uint64_t expected_next = __atomic_load_n(&head.link, __ATOMIC_ACQUIRE);
  uint64_t unlinked = 0;
  // Changing the link from 0 claims the annotation; a second add finds it nonzero and leaves.
  if (!__atomic_compare_exchange_n(&annotation->link, &unlinked, expected_next, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return;
  }
  while (!__atomic_compare_exchange_n(&head.link, &expected_next, Address(annotation), false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    // The failed exchange loaded the new head into expected_next; without relinking, annotations
    // pushed meanwhile would drop out.
    __atomic_store_n(&annotation->link, expected_next, __ATOMIC_RELEASE);
  }
}

CrashkitInfo* CrashkitInfo::Get() { return &g_crashkit_info; }

void CrashkitInfo::set_extra_memory_ranges(const TSimpleAddressRangeBag<64>* ranges) {
  __atomic_store_n(&extra_memory_ranges, Address(ranges), __ATOMIC_RELEASE);
}

void CrashkitInfo::set_simple_annotations(const SimpleAnnotationTable* annotations) {
  __atomic_store_n(&simple_annotations, Address(annotations), __ATOMIC_RELEASE);
}

}  // namespace crashkit
