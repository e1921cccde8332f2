/*
 * Decodes a minidump held in memory into a Report. ReadReport checks the header and the bounds of
 * the stream directory, then goes through the directory once and fills the part of the Report that
 * belongs to each stream type. The helpers ReadAt, Slice, ReadString and ReadList check each
 * offset and length against the bytes at hand before copying. Only a bad header or directory makes
 * the whole read fail; a stream that is damaged or out of bounds adds a line to report.problems,
 * and the others are still read. ModuleAt and MemoryAt then look up addresses in the finished
 * Report.
 */
#include "tools/crashview/report_reader.h"

#include <cstring>

namespace crashview {
namespace {

namespace md = minidump;

// Copies with memcpy because an offset in the file need not be aligned for T. On failure *value
// keeps what it held, which callers rely on when they initialize it first.
template <typename T>
bool ReadAt(std::string_view bytes, uint64_t offset, T* value) {
  // The offset is checked first, since otherwise the subtraction could wrap. With 10 bytes, offset
  // 8 and a 4-byte T, 4 > 2 fails the read.
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) return false;
  memcpy(value, bytes.data() + offset, sizeof(T));
  return true;
}

// The result is a view into bytes, not a copy, so it is valid only as long as they are. An empty
// range at the very end of the file is accepted.
bool Slice(std::string_view bytes, const md::LocationDescriptor& location, std::string_view* out) {
  if (location.rva > bytes.size() || location.data_size > bytes.size() - location.rva) return false;
  *out = bytes.substr(location.rva, location.data_size);
  return true;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8Of(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600, which is written below as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes hold 5 + 6 bits: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The length in front of the text counts bytes, not UTF-16 units, so an odd one is refused and 6
// means three units. On failure *out is left as it was.
bool ReadString(std::string_view bytes, uint32_t rva, std::string* out) {
  uint32_t length;
  if (!ReadAt(bytes, rva, &length) || length % 2 != 0 ||
      length > bytes.size() - rva - sizeof(length)) {
    return false;
  }
  std::u16string text(length / 2, u'\0');
  memcpy(text.data(), bytes.data() + rva + sizeof(length), length);
  *out = Utf8Of(text);
  return true;
}

// The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15 and not a
// negative one; 0xAB becomes "ab".
std::string Hex(std::string_view raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A stored context longer than CONTEXT is accepted and its first bytes are used; a shorter one is
// refused, leaving *context untouched.
bool ReadContext(std::string_view bytes, const md::LocationDescriptor& location,
                 crashkit::CONTEXT* context) {
  std::string_view raw;
  if (!Slice(bytes, location, &raw) || raw.size() < sizeof(crashkit::CONTEXT)) return false;
  memcpy(context, raw.data(), sizeof(*context));
  return true;
}

// A list stream: a 32-bit count, then count entries of T.
template <typename T>
bool ReadList(std::string_view stream, std::vector<T>* entries) {
  uint32_t count;
  if (!ReadAt(stream, 0, &count)) return false;
  // Dividing avoids an overflow in count * sizeof(T), and the check comes before resize so that a
  // false count cannot ask for more entries than the stream has bytes for.
  if (count > (stream.size() - sizeof(count)) / sizeof(T)) return false;
  entries->resize(count);
  if (count > 0) memcpy(entries->data(), stream.data() + sizeof(count), count * sizeof(T));
  return true;
}

// "Windows 7 6.1.7601 Service Pack 1": the release that the version and
// the product type (1 a workstation) name, the version, the service pack.
std::string WindowsVersionText(const md::SystemInfo& info, const std::string& service_pack) {
  const bool workstation = info.product_type == 1;
  // Puts major and minor version into one number to compare: 6.1 becomes 601 and 10.0 becomes
  // 1000. A version not listed below keeps the plain name "Windows".
  const uint32_t version = info.major_version * 100 + info.minor_version;
  std::string name = "Windows";
  if (version == 1000 && workstation) {
    name = info.build_number >= 22000 ? "Windows 11" : "Windows 10";
  } else if (version == 1000) {
    // The first match wins, so the build numbers must stay in descending order: build 20348 fails
    // the first test and is named by the second.
    name = info.build_number >= 26100   ? "Windows Server 2025"
           : info.build_number >= 20348 ? "Windows Server 2022"
           : info.build_number >= 17763 ? "Windows Server 2019"
                                        : "Windows Server 2016";
  } else if (version == 603) {
    name = workstation ? "Windows 8.1" : "Windows Server 2012 R2";
  } else if (version == 602) {
    name = workstation ? "Windows 8" : "Windows Server 2012";
  } else if (version == 601) {
    name = workstation ? "Windows 7" : "Windows Server 2008 R2";
  } else if (version == 600) {
    name = workstation ? "Windows Vista" : "Windows Server 2008";
  } else if (version == 502) {
    name = workstation ? "Windows XP Professional x64" : "Windows Server 2003";
  } else if (version == 501) {
    name = "Windows XP";
  }
  std::string text = name + " " + std::to_string(info.major_version) + "." +
                     std::to_string(info.minor_version) + "." + std::to_string(info.build_number);
  if (!service_pack.empty()) text += " " + service_pack;
  return text;
}

}  // namespace

// Subtracting the base avoids an overflow of base + size at the top of the address space. A module
// at 0x1000 with size 0x200 holds 0x11FF but not 0x1200. The pointer goes into modules and is
// invalid once that vector is changed.
const DumpModule* Report::ModuleAt(uint64_t address) const {
  for (const DumpModule& module : modules)
    if (address >= module.base && address - module.base < module.size) return &module;
  return nullptr;
}

// Finds a range only by its exact start, not by an address inside it.
const DumpMemory* Report::MemoryAt(uint64_t address) const {
  for (const DumpMemory& range : memory)
    if (range.start == address) return &range;
  return nullptr;
}

std::optional<Report> ReadReport(std::string_view bytes, std::string* error) {
  md::Header header;
  if (!ReadAt(bytes, 0, &header) || header.signature != md::kSignature) {
    *error = "not a minidump (no MDMP header)";
    return std::nullopt;
  }
  // Only the low 16 bits are the format's version; the high ones are left to the program that
  // wrote the dump.
  if ((header.version & 0xFFFF) != md::kVersion) {
    *error = "unknown minidump version";
    return std::nullopt;
  }
  // Once this holds, every directory entry in the loop below lies within bytes, which is why the
  // result of ReadAt there is not checked.
  if (header.stream_directory_rva > bytes.size() ||
      header.number_of_streams >
          (bytes.size() - header.stream_directory_rva) / sizeof(md::Directory)) {
    *error = "the stream directory lies outside the file";
    return std::nullopt;
  }
  Report report;
  for (uint32_t i = 0; i < header.number_of_streams; ++i) {
    md::Directory entry;
    ReadAt(bytes, header.stream_directory_rva + uint64_t{i} * sizeof(entry), &entry);
    std::string_view stream;
    if (!Slice(bytes, entry.location, &stream)) {
      report.problems.push_back("stream " + std::to_string(entry.stream_type) +
                                " lies outside the file");
      continue;
    }
    bool parsed = true;
    switch (entry.stream_type) {
      case md::kSystemInfoStream: {
        md::SystemInfo info;
        parsed = ReadAt(stream, 0, &info);
        if (parsed) {
          report.processor_architecture = info.processor_architecture;
          report.platform_id = info.platform_id;
          // An rva of 0 means that there is no string. An unreadable one is no problem entry; it
          // leaves system_version as it was.
          if (info.csd_version_rva != 0)
            ReadString(bytes, info.csd_version_rva, &report.system_version);
          // Windows names its service pack there; the name and version
          // come first.
          if (info.platform_id == md::kPlatformWin32Nt)
            report.system_version = WindowsVersionText(info, report.system_version);
        }
        break;
      }
      case md::kMiscInfoStream: {
        md::MiscInfo info;
        parsed = ReadAt(stream, 0, &info);
        // The flag tells whether the process id field was filled in at all.
        if (parsed && (info.flags1 & md::kMiscInfoProcessId) != 0)
          report.process_id = info.process_id;
        break;
      }
      case md::kExceptionStream: {
        md::ExceptionStream exception;
        parsed = ReadAt(stream, 0, &exception);
        if (parsed) {
          report.has_exception = true;
          report.exception_thread_id = exception.thread_id;
          report.exception = exception.exception_record;
          // The context is judged apart from the record: if it cannot be read, the exception is
          // still reported.
          report.has_exception_context =
              ReadContext(bytes, exception.thread_context, &report.exception_context);
        }
        break;
      }
      case md::kThreadListStream: {
        std::vector<md::Thread> threads;
        parsed = ReadList(stream, &threads);
        // When ReadList fails the vector is still empty, so the loop does nothing and only the
        // problem line below is added. The module and memory lists work the same way.
        for (const md::Thread& thread : threads) {
          DumpThread out;
          out.thread_id = thread.thread_id;
          out.stack_start = thread.stack.start_of_memory_range;
          out.stack_size = thread.stack.memory.data_size;
          out.has_context = ReadContext(bytes, thread.thread_context, &out.context);
          report.threads.push_back(out);
        }
        break;
      }
      case md::kModuleListStream: {
        std::vector<md::Module> modules;
        parsed = ReadList(stream, &modules);
        for (const md::Module& module : modules) {
          DumpModule out;
          out.base = module.base_of_image;
          out.size = module.size_of_image;
          ReadString(bytes, module.module_name_rva, &out.name);
          std::string_view cv;
          // Zeroed because the else branch below looks at the signature even when the record could
          // not be read; 0 then matches neither kind.
          md::CvElfHeader cv_header = {};
          if (Slice(bytes, module.cv_record, &cv) && ReadAt(cv, 0, &cv_header) &&
              cv_header.signature == md::kCvSignatureElfBuildId) {
            out.build_id = Hex(cv.substr(sizeof(cv_header)));
          } else if (cv_header.signature == md::kCvSignaturePdb70 && cv.size() >= 24) {
            // After the 4-byte signature come a 16-byte GUID and a 4-byte age, kept here as 40 hex
            // digits in file order. The path that follows is left out.
            out.build_id = Hex(cv.substr(4, 20));
          }
          report.modules.push_back(std::move(out));
        }
        break;
      }
      case md::kMemoryListStream: {
        std::vector<md::MemoryDescriptor> ranges;
        parsed = ReadList(stream, &ranges);
        for (const md::MemoryDescriptor& range : ranges) {
          // The size is the one the descriptor states, even when the content lies outside the
          // file; head is then empty. Otherwise head holds at most kMemoryHeadBytes.
          DumpMemory memory{range.start_of_memory_range, range.memory.data_size, {}};
          std::string_view content;
          if (Slice(bytes, range.memory, &content))
            memory.head.assign(content.substr(0, kMemoryHeadBytes));
          report.memory.push_back(std::move(memory));
        }
        break;
      }
      case md::kMorvaneReportStream:
        report.info = DecodeReportStream(stream);
        parsed = report.info.has_value();
        break;
      // An unknown stream type is passed over without a problem entry, as parsed stays true.
      default:
        break;
    }
    if (!parsed)
      report.problems.push_back("stream " + std::to_string(entry.stream_type) + " is damaged");
  }
  return report;
}

}  // namespace crashview
