/*
 * Lays out one minidump in a single growing buffer and returns its bytes. Data is appended first
 * and its offset (rva) then goes into whatever points at it, so contexts, stacks, names and debug
 * records come before the lists that refer to them. The file header and the system information are
 * needed earlier than that: both are appended incomplete and overwritten once their offsets are
 * known. Each stream adds an entry to the directory, which is written last and found through the
 * header.
 */
#include "crashkit/handler/minidump_writer.h"

#include <cstring>

namespace crashkit_handler {
namespace {

namespace md = crashkit::minidump;

// Callers keep offsets, not pointers: data is only appended or replaced in place, so an offset
// stays right while the buffer may move as it grows. Offsets and sizes are 32 bits wide, so the
// file has to stay below 4 GiB.
class FileBuilder {
 public:
  // Appends size bytes on an alignment boundary; returns where they start.
  uint32_t Append(const void* data, size_t size, size_t alignment = 4) {
    while (bytes_.size() % alignment != 0) bytes_.push_back('\0');
    // Taken after the padding, so it names the data itself: with 13 bytes held and an alignment of
    // 4, three zero bytes are added and the data starts at 16.
    const uint32_t rva = static_cast<uint32_t>(bytes_.size());
    bytes_.append(static_cast<const char*>(data), size);
    return rva;
  }
  template <typename T>
  uint32_t AppendValue(const T& value, size_t alignment = 4) {
    // The raw bytes of the value are copied, so T has to be a plain struct whose layout in memory
    // is the layout in the file.
    return Append(&value, sizeof(value), alignment);
  }
  md::LocationDescriptor AppendBlock(const std::string& data, size_t alignment = 4) {
    const uint32_t rva = Append(data.data(), data.size(), alignment);
    return {static_cast<uint32_t>(data.size()), rva};
  }
  // A minidump string of UTF-8 text: its byte length, UTF-16 units, NUL.
  uint32_t AppendString(const std::string& text) {
    std::u16string units;
    // Each pass decodes one UTF-8 sequence and moves on by its length. The length checks keep the
    // reads inside the text: a lead byte whose sequence is cut off by the end becomes one unit of
    // its own value.
    for (size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      uint32_t code = c;
      size_t length = 1;
      if (c >= 0xF0 && i + 3 < text.size()) {
        code = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
               (text[i + 3] & 0x3Fu);
        length = 4;
      } else if (c >= 0xE0 && i + 2 < text.size()) {
        code = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
        length = 3;
      } else if (c >= 0xC0 && i + 1 < text.size()) {
        // For the bytes C3 A4 this is (0x03 << 6) | 0x24 = 0xE4, one UTF-16 unit.
        code = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
        length = 2;
      }
      if (code >= 0x10000) {
        // Codes above 0xFFFF need a surrogate pair: U+1F600 leaves 0xF600, which gives the units
        // D83D and DE00.
        code -= 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(code));
      }
      i += length;
    }
    // Counted before the NUL is added, since the stored length leaves it out: "/bin/app" has 8
    // units, so the length is 16 while 18 bytes follow it.
    const uint32_t length = static_cast<uint32_t>(units.size() * 2);
    const uint32_t rva = AppendValue(length);
    units.push_back(u'\0');
    // The 4-byte length ends on an even offset, so no padding can come between it and the text.
    Append(units.data(), units.size() * 2, 2);
    return rva;
  }
  // Never grows the buffer: the whole range must have been appended before.
  void Overwrite(uint32_t rva, const void* data, size_t size) { memcpy(&bytes_[rva], data, size); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

}  // namespace

std::string WriteMinidump(const MinidumpContent& content) {
  FileBuilder file;
  std::vector<md::Directory> directory;
  md::Header header = {};
  header.signature = md::kSignature;
  header.version = md::kVersion;
  header.time_date_stamp = content.time_date_stamp;
  // The builder is still empty, so the header lands at offset 0, where the last step overwrites
  // it.
  file.AppendValue(header);

  // System information.
  {
    md::SystemInfo info = {};
    info.processor_architecture = md::kProcessorArchitectureAmd64;
    info.number_of_processors = content.number_of_processors;
    info.product_type = content.product_type;
    info.major_version = content.major_version;
    info.minor_version = content.minor_version;
    info.build_number = content.build_number;
    info.platform_id = content.platform_id;
    // The structure needs the offset of a string that is written after it, so it is appended once
    // to hold its place and overwritten when the string's offset is known.
    const uint32_t rva = file.AppendValue(info);
    info.csd_version_rva = file.AppendString(content.system_version);
    file.Overwrite(rva, &info, sizeof(info));
    directory.push_back({md::kSystemInfoStream, {sizeof(info), rva}});
  }
  {
    md::MiscInfo misc = {};
    misc.size_of_info = sizeof(misc);
    misc.flags1 = md::kMiscInfoProcessId;
    misc.process_id = content.process_id;
    directory.push_back({md::kMiscInfoStream, {sizeof(misc), file.AppendValue(misc)}});
  }

  // Thread contexts and stacks first; the lists point at them.
  std::vector<md::Thread> threads;
  std::vector<md::MemoryDescriptor> memory;
  for (const MinidumpContent::Thread& thread : content.threads) {
    md::Thread entry = {};
    entry.thread_id = thread.thread_id;
    // The context goes into the file before the thread's entry does, because the entry carries its
    // size and offset.
    entry.thread_context = {sizeof(crashkit::CONTEXT), file.AppendValue(thread.context, 16)};
    entry.stack.start_of_memory_range = thread.stack_start;
    entry.stack.memory = file.AppendBlock(thread.stack, 16);
    // A thread without stack bytes stays in the thread list, with a stack size of 0, but gets no
    // entry in the memory list.
    if (!thread.stack.empty()) memory.push_back(entry.stack);
    threads.push_back(entry);
  }
  for (const MinidumpContent::Memory& range : content.memory) {
    if (range.bytes.empty()) continue;
    memory.push_back({range.start, file.AppendBlock(range.bytes, 16)});
  }
  {
    const uint32_t count = static_cast<uint32_t>(threads.size());
    const uint32_t rva = file.AppendValue(count);
    // The entries must follow their count without a gap. The count is 4 bytes at a 4-byte
    // boundary, so this append adds no padding, and the stream size is exactly 4 plus the entries.
    if (!threads.empty()) file.Append(threads.data(), threads.size() * sizeof(md::Thread));
    directory.push_back({md::kThreadListStream,
                         {static_cast<uint32_t>(4 + threads.size() * sizeof(md::Thread)), rva}});
  }
  {
    const uint32_t count = static_cast<uint32_t>(memory.size());
    const uint32_t rva = file.AppendValue(count);
    if (!memory.empty()) file.Append(memory.data(), memory.size() * sizeof(md::MemoryDescriptor));
    directory.push_back(
        {md::kMemoryListStream,
         {static_cast<uint32_t>(4 + memory.size() * sizeof(md::MemoryDescriptor)), rva}});
  }

  // Modules: names and debug records, then the list.
  {
    // Entries are collected here while names and debug records go into the file; written straight
    // away, they would be torn apart by those strings.
    std::vector<md::Module> modules;
    for (const MinidumpContent::Module& module : content.modules) {
      md::Module entry = {};
      entry.base_of_image = module.base;
      entry.size_of_image = static_cast<uint32_t>(module.size);
      entry.module_name_rva = file.AppendString(module.path);
      if (!module.build_id.empty()) {
        // The record is the 4-byte signature followed by the raw id, so an id of 3 bytes makes a
        // record of 7. Without an id the entry's cv_record stays zero.
        std::string record(4, '\0');
        const uint32_t signature = md::kCvSignatureElfBuildId;
        memcpy(record.data(), &signature, sizeof(signature));
        record += module.build_id;
        entry.cv_record = file.AppendBlock(record);
      }
      modules.push_back(entry);
    }
    const uint32_t count = static_cast<uint32_t>(modules.size());
    const uint32_t rva = file.AppendValue(count);
    if (!modules.empty()) file.Append(modules.data(), modules.size() * sizeof(md::Module));
    directory.push_back({md::kModuleListStream,
                         {static_cast<uint32_t>(4 + modules.size() * sizeof(md::Module)), rva}});
  }

  if (content.has_exception) {
    md::ExceptionStream exception = {};
    exception.thread_id = content.exception_thread_id;
    exception.exception_record = content.exception;
    // The exception has its own copy of the context, so the stream does not depend on the crashing
    // thread being in the thread list.
    exception.thread_context = {sizeof(crashkit::CONTEXT),
                                file.AppendValue(content.exception_context, 16)};
    directory.push_back({md::kExceptionStream, {sizeof(exception), file.AppendValue(exception)}});
  }

  if (!content.regions.empty()) {
    // The list header states its own size and that of one entry, then the number of entries; the
    // loop below must append exactly that many.
    md::MemoryInfoListHeader list = {sizeof(list), sizeof(md::MemoryInfo), content.regions.size()};
    const uint32_t rva = file.AppendValue(list);
    for (const MinidumpContent::Region& region : content.regions) {
      md::MemoryInfo info = {};
      info.base_address = region.base;
      // Each region is described as an allocation of its own, starting at its own base.
      info.allocation_base = region.base;
      info.allocation_protect = region.protect;
      info.region_size = region.size;
      info.state = md::kMemCommit;
      info.protect = region.protect;
      info.type = region.type;
      file.AppendValue(info);
    }
    directory.push_back(
        {md::kMemoryInfoListStream,
         {static_cast<uint32_t>(sizeof(list) + content.regions.size() * sizeof(md::MemoryInfo)),
          rva}});
  }

  if (!content.report_stream.empty())
    directory.push_back({md::kMorvaneReportStream, file.AppendBlock(content.report_stream)});

  // Only now are all streams in the directory, so the count and the directory's offset can be
  // filled in and the header at offset 0 replaced.
  header.number_of_streams = static_cast<uint32_t>(directory.size());
  header.stream_directory_rva =
      file.Append(directory.data(), directory.size() * sizeof(md::Directory));
  file.Overwrite(0, &header, sizeof(header));
  return file.Take();
}

}  // namespace crashkit_handler
