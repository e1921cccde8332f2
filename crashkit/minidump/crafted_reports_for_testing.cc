/*
 * Builds minidump files in memory whose directory entries, module names or thread contexts point
 * many times at the same bytes, so a small file stands for much more work. Each builder starts a
 * File, appends payloads, registers streams by the locations those appends return, and calls
 * Finish last. The counts and offsets agree with the bytes written, so bounds checks alone do not
 * reject these files.
 */
#include "crashkit/minidump/crafted_reports_for_testing.h"

#include <cstdint>
#include <cstring>

#include "crashkit/client/capture_context.h"
#include "crashkit/minidump/minidump_format.h"
#include "crashkit/minidump/report_stream.h"

namespace crashkit::minidump {
namespace {

namespace md = minidump;

class File {
 public:
  // Space for the header is reserved first, so an offset in bytes_ is already the final file
  // offset (RVA).
  File() : bytes_(sizeof(md::Header), '\0') {}

  md::LocationDescriptor Append(const void* data, size_t size) {
    const md::LocationDescriptor location = {static_cast<uint32_t>(size),
                                             static_cast<uint32_t>(bytes_.size())};
    bytes_.append(static_cast<const char*>(data), size);
    return location;
  }
  md::LocationDescriptor Append(const std::string& data) {
    return Append(data.data(), data.size());
  }
  void Stream(uint32_t type, md::LocationDescriptor location) {
    directory_.push_back({type, location});
  }
  // The report stream every crafted file carries.
  void ReportStream(const std::string& name) {
    ReportInfo info;
    info.process_id = 1;
    info.thread_id = 1;
    info.annotations = {{"crafted", name}};
    Stream(md::kMorvaneReportStream, Append(EncodeReportStream(info)));
  }
  // Call once, after the last Stream: the directory goes at the end, the header is then copied
  // over the reserved space, and bytes_ is moved out.
  std::string Finish() {
    md::Header header = {};
    header.signature = md::kSignature;
    header.version = md::kVersion;
    header.number_of_streams = static_cast<uint32_t>(directory_.size());
    header.stream_directory_rva =
        Append(directory_.data(), directory_.size() * sizeof(md::Directory)).rva;
    memcpy(bytes_.data(), &header, sizeof(header));
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  std::vector<md::Directory> directory_;
};

md::LocationDescriptor AppendContext(File* file) {
  crashkit::CONTEXT context = {};
  context.Rip = 0x401000;
  context.Rsp = 0x7ff000;
  return file->Append(&context, sizeof(context));
}

// A thread list of count threads that all share one context.
std::string ThreadList(uint32_t count, md::LocationDescriptor context) {
  std::string list(reinterpret_cast<const char*>(&count), sizeof(count));
  for (uint32_t i = 0; i < count; ++i) {
    md::Thread thread = {};
    thread.thread_id = i + 1;
    thread.stack.start_of_memory_range = 0x7ff000;
    thread.thread_context = context;
    list.append(reinterpret_cast<const char*>(&thread), sizeof(thread));
  }
  return list;
}

std::string RepeatedStreams(int scale) {
  File file;
  file.ReportStream("repeated-streams");
  const md::LocationDescriptor threads = file.Append(ThreadList(100, AppendContext(&file)));
  // Only the directory grows: at scale 1, 100,000 entries name the same 100 threads, so a reader
  // that follows each one visits 10 million.
  for (int i = 0; i < 100000 / scale; ++i) file.Stream(md::kThreadListStream, threads);
  return file.Finish();
}

std::string SharedNames(int scale) {
  File file;
  file.ReportStream("shared-names");
  // Length in bytes, not characters, and without the terminator: 1,048,576 at scale 1. Copying the
  // name for each of 2,000 modules would take about 2 GB.
  const uint32_t length = 2 * ((512 << 10) / scale);
  std::string name(reinterpret_cast<const char*>(&length), sizeof(length));
  name.append(length, 'a');
  // Starts at 5, the high byte of the first little-endian unit after the 4-byte length.
  for (size_t i = sizeof(length) + 1; i < name.size(); i += 2) name[i] = '\0';  // UTF-16 "aaa..."
  name.append(2, '\0');
  const uint32_t name_rva = file.Append(name).rva;
  const uint32_t count = 2000 / scale;
  std::string list(reinterpret_cast<const char*>(&count), sizeof(count));
  for (uint32_t i = 0; i < count; ++i) {
    md::Module module = {};
    module.base_of_image = 0x10000ull * (i + 1);
    module.size_of_image = 0x1000;
    module.module_name_rva = name_rva;
    list.append(reinterpret_cast<const char*>(&module), sizeof(module));
  }
  file.Stream(md::kModuleListStream, file.Append(list));
  return file.Finish();
}

std::string ManyThreads(int scale) {
  File file;
  file.ReportStream("many-threads");
  // The context is appended before the list, whose entries need its location.
  file.Stream(md::kThreadListStream, file.Append(ThreadList(200000 / scale, AppendContext(&file))));
  return file.Finish();
}

}  // namespace

// scale must be positive, since it is a divisor; above 2000 the module count rounds down to zero.
std::vector<CraftedReport> CraftedReports(int scale) {
  return {{"repeated-streams", RepeatedStreams(scale)},
          {"shared-names", SharedNames(scale)},
          {"many-threads", ManyThreads(scale)}};
}

}  // namespace crashkit::minidump
