/*
 * Parses a minidump held in memory and rebuilds it with more content, without moving the data it
 * already has. Both public functions start from ReadDirectory, which checks the header and copies
 * the directory out. ViewMinidump fills a view whose stacks point into the caller's bytes.
 * ExtendMinidump works on a copy: it appends the new data, then the lists that point to it, then
 * the directory, and patches the header last. Locations are offsets from the start of the file, so
 * old descriptors stay valid as it grows.
 */
#include "crashkit/handler/minidump_edit.h"

#include <cstring>

#include "crashkit/minidump/minidump_bytes.h"
#include "crashkit/minidump/minidump_format.h"

namespace crashkit_handler {
namespace {

namespace md = crashkit::minidump;
using md::ReadAt;
using md::ReadContext;
using md::ReadList;
using md::Slice;

// Copies the entries, so that a caller can change their locations without touching the file's
// bytes.
bool ReadDirectory(std::string_view bytes, md::Header* header,
                   std::vector<md::Directory>* directory) {
  // DirectoryFits has to pass before the resize and the copy below, which go by the header's own
  // count and offset.
  if (!ReadAt(bytes, 0, header) || header->signature != md::kSignature ||
      !md::DirectoryFits(bytes, *header)) {
    return false;
  }
  directory->resize(header->number_of_streams);
  if (header->number_of_streams > 0) {
    memcpy(directory->data(), bytes.data() + header->stream_directory_rva,
           directory->size() * sizeof(md::Directory));
  }
  return true;
}

// Appends on an alignment boundary; returns where the bytes start.
uint64_t Append(std::string* file, const void* data, size_t size, size_t alignment) {
  while (file->size() % alignment != 0) file->push_back('\0');
  // A file of 37 bytes with alignment 16 has grown by 11 zeros here, so the offset is 48. It stays
  // 64-bit until the caller narrows it.
  const uint64_t rva = file->size();
  file->append(static_cast<const char*>(data), size);
  return rva;
}

}  // namespace

std::optional<MinidumpView> ViewMinidump(std::string_view bytes) {
  md::Header header;
  std::vector<md::Directory> directory;
  if (!ReadDirectory(bytes, &header, &directory)) return std::nullopt;
  MinidumpView view;
  for (const md::Directory& entry : directory) {
    switch (entry.stream_type) {
      case md::kThreadListStream: {
        std::vector<md::Thread> threads;
        // Leaves the switch, not the loop: the streams after a damaged list are still read.
        if (!ReadList(bytes, entry.location, &threads)) break;
        for (const md::Thread& thread : threads) {
          MinidumpView::Thread out;
          out.thread_id = thread.thread_id;
          out.has_context = ReadContext(bytes, thread.thread_context, &out.context);
          // A thread whose stack is not in the file is still listed, with stack_start left at 0.
          if (Slice(bytes, thread.stack.memory, &out.stack))
            out.stack_start = thread.stack.start_of_memory_range;
          view.threads.push_back(out);
        }
        break;
      }
      case md::kModuleListStream: {
        std::vector<md::Module> modules;
        if (!ReadList(bytes, entry.location, &modules)) break;
        // The record's size alone decides has_debug_record, the same test by which ExtendMinidump
        // passes over a module.
        for (const md::Module& module : modules)
          view.modules.push_back(
              {module.base_of_image, module.size_of_image, module.cv_record.data_size != 0});
        break;
      }
      case md::kExceptionStream: {
        std::string_view stream;
        md::ExceptionStream exception;
        // The exception is read from within its stream, but its context is located by file offset
        // and so is read from the whole of bytes.
        if (!Slice(bytes, entry.location, &stream) || !ReadAt(stream, 0, &exception)) break;
        view.has_exception = true;
        view.exception_thread_id = exception.thread_id;
        view.has_exception_context =
            ReadContext(bytes, exception.thread_context, &view.exception_context);
        break;
      }
      default:
        break;
    }
  }
  return view;
}

bool ExtendMinidump(std::string* bytes, const MinidumpAdditions& additions) {
  md::Header header;
  std::vector<md::Directory> directory;
  if (!ReadDirectory(*bytes, &header, &directory)) return false;
  std::vector<md::MemoryDescriptor> memory;
  std::vector<md::Module> modules;
  md::Directory* memory_entry = nullptr;
  md::Directory* module_entry = nullptr;
  md::Directory* report_entry = nullptr;
  for (md::Directory& entry : directory) {
    // The first stream of a type is the one extended; a later duplicate keeps its entry as it is.
    if (entry.stream_type == md::kMemoryListStream && memory_entry == nullptr) {
      if (!ReadList(*bytes, entry.location, &memory)) return false;
      memory_entry = &entry;
    } else if (entry.stream_type == md::kModuleListStream && module_entry == nullptr) {
      if (!ReadList(*bytes, entry.location, &modules)) return false;
      module_entry = &entry;
    } else if (entry.stream_type == md::kMorvaneReportStream && report_entry == nullptr) {
      report_entry = &entry;
    }
  }

  std::string file = *bytes;
  // New entries wait here because growing directory now could move its elements and leave
  // memory_entry, module_entry and report_entry dangling.
  std::vector<md::Directory> added;
  if (!additions.memory.empty()) {
    for (const MinidumpContent::Memory& range : additions.memory) {
      if (range.bytes.empty()) continue;
      const uint64_t rva = Append(&file, range.bytes.data(), range.bytes.size(), 16);
      memory.push_back(
          {range.start, {static_cast<uint32_t>(range.bytes.size()), static_cast<uint32_t>(rva)}});
    }
    // The list is written anew as a whole, since the old one has no room to grow. One old range
    // and one added give a count of 2 and a size of 4 + 2 * 16 = 36 bytes.
    const uint32_t count = static_cast<uint32_t>(memory.size());
    const uint64_t rva = Append(&file, &count, sizeof(count), 4);
    if (!memory.empty())
      file.append(reinterpret_cast<const char*>(memory.data()),
                  memory.size() * sizeof(md::MemoryDescriptor));
    const md::LocationDescriptor location = {
        static_cast<uint32_t>(sizeof(count) + memory.size() * sizeof(md::MemoryDescriptor)),
        static_cast<uint32_t>(rva)};
    if (memory_entry != nullptr) {
      memory_entry->location = location;
    } else {
      added.push_back({md::kMemoryListStream, location});
    }
  }
  bool records_added = false;
  for (md::Module& module : modules) {
    const uint64_t base = module.base_of_image;  // the entry is packed
    const auto record = additions.debug_records.find(base);
    if (module.cv_record.data_size != 0 || record == additions.debug_records.end() ||
        record->second.empty()) {
      continue;
    }
    const uint64_t rva = Append(&file, record->second.data(), record->second.size(), 4);
    module.cv_record = {static_cast<uint32_t>(record->second.size()), static_cast<uint32_t>(rva)};
    records_added = true;
  }
  if (records_added) {
    const uint32_t count = static_cast<uint32_t>(modules.size());
    const uint64_t rva = Append(&file, &count, sizeof(count), 4);
    file.append(reinterpret_cast<const char*>(modules.data()), modules.size() * sizeof(md::Module));
    // module_entry is not null here: a record is added only for an element of modules, which is
    // filled together with it.
    module_entry->location = {
        static_cast<uint32_t>(sizeof(count) + modules.size() * sizeof(md::Module)),
        static_cast<uint32_t>(rva)};
  }
  if (!additions.report_stream.empty()) {
    const uint64_t rva =
        Append(&file, additions.report_stream.data(), additions.report_stream.size(), 4);
    const md::LocationDescriptor location = {static_cast<uint32_t>(additions.report_stream.size()),
                                             static_cast<uint32_t>(rva)};
    if (report_entry != nullptr) {
      report_entry->location = location;
    } else {
      added.push_back({md::kMorvaneReportStream, location});
    }
  }
  directory.insert(directory.end(), added.begin(), added.end());
  // Written after the last location is settled, as the file gets a copy of these entries.
  const uint64_t directory_rva =
      Append(&file, directory.data(), directory.size() * sizeof(md::Directory), 4);
  // Offsets and sizes narrowed above may have wrapped if the file grew past 32 bits. They exist
  // only in the local copy, which is dropped here.
  if (file.size() > UINT32_MAX) return false;
  header.number_of_streams = static_cast<uint32_t>(directory.size());
  header.stream_directory_rva = static_cast<uint32_t>(directory_rva);
  memcpy(file.data(), &header, sizeof(header));
  *bytes = std::move(file);
  return true;
}

}  // namespace crashkit_handler
