/*
 * Copies what a report needs out of a client's memory by following addresses the client published.
 * Read is for fixed-size records and wants every byte, ReadBytes accepts a short read, and
 * ReadString cuts a ReadBytes result at its first NUL. ReadClientException walks from the
 * information record through the exception pointers to the exception and its context.
 * ReadClientAnnotations starts from FindCrashkitInfo, which has a Linux and a Windows definition,
 * and follows three tables independently, so a failure in one still leaves the others in the
 * report.
 */
#include "crashkit/handler/client_records.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/crash/process_access.h"

namespace crashkit_handler {

bool ClientMemory::Read(uint64_t address, void* buffer, size_t size) const {
  return address != 0 && platform::crash::ReadProcessMemory(process_, address, buffer, size);
}

std::string ClientMemory::ReadBytes(uint64_t address, size_t size) const {
  std::string bytes(size, '\0');
  size_t read = 0;
  // A zero address, a zero size and a failed read all give an empty string; callers cannot tell
  // them apart.
  if (address == 0 || size == 0 ||
      !platform::crash::ReadProcessMemory(process_, address, bytes.data(), size, &read)) {
    return {};
  }
  // The string was allocated at full size, so without this cut the zero fill after a short read
  // would pass for client data.
  bytes.resize(read);
  return bytes;
}

std::string ClientMemory::ReadString(uint64_t address, size_t max_size) const {
  std::string bytes = ReadBytes(address, max_size);
  // A text with no NUL within max_size bytes is returned cut off, not refused.
  const size_t end = bytes.find('\0');
  if (end != std::string::npos) bytes.resize(end);
  return bytes;
}

namespace {

// Bounds on what a client's list can make the handler copy: 1024 values of 16384 bytes come to 16
// MiB.
constexpr size_t kMaxListedAnnotations = 1024;
constexpr size_t kMaxAnnotationValue = 16384;
constexpr size_t kMaxAnnotationName = 256;

std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

ClientException ReadClientException(const ClientMemory& memory, uint64_t info_address) {
  ClientException out;
  crashkit::ExceptionInfoRecord info = {};
  crashkit::EXCEPTION_POINTERS pointers = {};
  // Each read takes its address from the one before, so the order is fixed. If a later read fails,
  // the thread id is still returned, with readable left false.
  if (!memory.Read(info_address, &info) || !memory.Read(info.exception_pointers, &pointers) ||
      !memory.Read(pointers.ExceptionRecord, &out.record)) {
    out.thread_id = info.thread_id;
    return out;
  }
  out.readable = true;
  out.thread_id = info.thread_id;
  out.exception_pointers = info.exception_pointers;
  // A missing context is no failure: the exception alone is still worth reporting, and has_context
  // tells the caller.
  out.has_context = memory.Read(pointers.ContextRecord, &out.context);
  // The parameter count comes from the client, so the signal slot is used only when the count
  // covers it and is at most 15. A fatal-exit record with a count of 0 reaches the branch below
  // and gets signal 6.
  if (out.record.NumberParameters > crashkit::kSignalParameterIndex &&
      out.record.NumberParameters <= 15) {
    out.signal_number =
        static_cast<int>(out.record.ExceptionInformation[crashkit::kSignalParameterIndex]);
    out.fault_address = out.record.ExceptionInformation[1];
  } else if (out.record.ExceptionCode == crashkit::kExceptionFatalAppExit) {
    out.signal_number = 6;  // an abort request
  }
  return out;
}

void ReadClientAnnotations(const ClientMemory& memory, crashkit::minidump::ReportInfo* info,
                           std::vector<ClientRange>* ranges) {
  uint64_t info_record_address = 0;
  const auto crashkit_info = memory.FindCrashkitInfo(&info_record_address);
  if (!crashkit_info) {
    info->notes.push_back("the client's crash information record was not found");
    return;
  }
  if (crashkit_info->simple_annotations != 0) {
    auto table = std::make_unique<crashkit::SimpleAnnotationTable>();
    if (memory.Read(crashkit_info->simple_annotations, table.get())) {
      for (auto& entry : table->entries) {
        // The terminators are forced because a key or value that fills its array would make the
        // string construction below run on past it.
        entry.key[sizeof(entry.key) - 1] = '\0';
        entry.value[sizeof(entry.value) - 1] = '\0';
        if (entry.key[0] != '\0') info->simple_annotations.emplace_back(entry.key, entry.value);
      }
    } else {
      info->notes.push_back("the simple annotation table at " +
                            Hex(crashkit_info->simple_annotations) + " is unreadable");
    }
  }
  if (crashkit_info->annotations_list != 0) {
    crashkit::Annotation head(0, nullptr, nullptr);
    // The tail is a node inside the client's list object, so the end is recognised by its address
    // in the client, not by a local pointer.
    const uint64_t tail =
        crashkit_info->annotations_list + offsetof(crashkit::AnnotationList, tail);
    uint64_t next = 0;
    if (memory.Read(crashkit_info->annotations_list + offsetof(crashkit::AnnotationList, head),
                    &head)) {
      next = head.link;
    }
    // A list damaged into a loop ends at the count.
    for (size_t count = 0; next != 0 && next != tail && count < kMaxListedAnnotations; ++count) {
      crashkit::Annotation annotation(0, nullptr, nullptr);
      if (!memory.Read(next, &annotation)) {
        info->notes.push_back("the annotation list breaks off at " + Hex(next));
        break;
      }
      const std::string name = memory.ReadString(annotation.name, kMaxAnnotationName);
      // The size is the client's claim: one of 20000 is read as 16384 bytes.
      const std::string value = memory.ReadBytes(
          annotation.value,
          annotation.size < kMaxAnnotationValue ? annotation.size : kMaxAnnotationValue);
      info->list_annotations.emplace_back(name, value);
      next = annotation.link;
    }
  }
  if (crashkit_info->extra_memory_ranges != 0) {
    crashkit::TSimpleAddressRangeBag<64> bag;
    if (memory.Read(crashkit_info->extra_memory_ranges, &bag)) {
      for (const auto& entry : bag.entries) {
        if (entry.base == 0 && entry.size == 0) continue;
        ClientRange range;
        range.base = entry.base;
        range.size = entry.size;
        range.bytes =
            memory.ReadBytes(entry.base, entry.size < kMaxRangeBytes ? entry.size : kMaxRangeBytes);
        // The claimed size is kept beside the count read: a 3 MiB range lists at most 1048576
        // bytes read, an unreadable one 0. This must precede the move below, which gives the bytes
        // away.
        info->memory_ranges.push_back({range.base, range.size, range.bytes.size()});
        ranges->push_back(std::move(range));
      }
    } else {
      info->notes.push_back("the memory range list at " + Hex(crashkit_info->extra_memory_ranges) +
                            " is unreadable");
    }
  }
}

}  // namespace crashkit_handler
