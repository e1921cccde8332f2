/*
 * Turns the bytes of a minidump into a Report, or takes out the report stream alone. ReadDirectory
 * checks the header and leaves one entry per stream type; ReadReport walks these in directory
 * order and copies what it needs from each stream. One Budget and one Problems object serve the
 * whole walk, so a list that uses up the allowance leaves later ones short. Once the directory is
 * accepted, a bad stream costs only its own part of the result and adds a problem line.
 */
#include "crashkit/minidump/report_reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "crashkit/minidump/minidump_bytes.h"

namespace crashkit::minidump {
namespace {

namespace md = minidump;
using md::ReadAt;
using md::ReadContext;
using md::Slice;

// What decoding may still allocate (see kDecodedBytesPerFileByte); once
// something does not fit, nothing more does.
class Budget {
 public:
  explicit Budget(size_t file_size)
      : left_(file_size * kDecodedBytesPerFileByte + kDecodedBytesSlack) {}
  bool Take(size_t bytes) {
    if (bytes > left_) {
      // Dropping the rest to zero makes every later non-empty request fail too, so a small entry
      // cannot slip in after a large one was refused. It also lets the module reader see from
      // left() that the budget ran out.
      left_ = 0;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  size_t left() const { return left_; }

 private:
  size_t left_;
};

// The report's problems, at most kMaxProblems of them; the rest are
// counted.
class Problems {
 public:
  explicit Problems(std::vector<std::string>* out) : out_(out) {}
  void Add(std::string problem) {
    if (out_->size() < kMaxProblems) {
      out_->push_back(std::move(problem));
    } else {
      ++dropped_;
    }
  }
  // Call once, after the last Add. The line goes past the limit: 70 problems end as 64 lines and
  // "6 more problems".
  void Finish() {
    if (dropped_ > 0) out_->push_back(std::to_string(dropped_) + " more problems");
  }

 private:
  std::vector<std::string>* out_;
  size_t dropped_ = 0;
};

// Expects a code point up to 0x10FFFF that is no surrogate; ReadString sees to both. The lead byte
// holds the top bits and each later byte six more: 0x20AC gives E2 82 AC.
void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A string of the file, UTF-16 turned into UTF-8 (unpaired surrogates
// become U+FFFD). False when it lies outside the file or its text would
// not fit the budget.
bool ReadString(std::string_view bytes, uint32_t rva, Budget* budget, std::string* out) {
  uint32_t length;
  // The order matters: the subtraction could wrap had ReadAt not found the length field inside the
  // file first. On a false return *out is left as it was, so a module's name stays empty.
  if (!ReadAt(bytes, rva, &length) || length % 2 != 0 ||
      length > bytes.size() - rva - sizeof(length)) {
    return false;
  }
  // A unit gives at most three bytes of UTF-8.
  const size_t units = length / 2;
  // Paid before any text is built. A surrogate pair is two units and gives four bytes, within the
  // six charged.
  if (!budget->Take(units * 3)) return false;
  const char* text = bytes.data() + rva + sizeof(length);
  auto unit = [text](size_t i) {
    uint16_t value;
    // A string may start at an odd offset, so the unit is copied out, not read through a uint16_t
    // pointer.
    memcpy(&value, text + 2 * i, sizeof(value));
    return value;
  };
  out->clear();
  out->reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // Joins the pair and steps over its second unit: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(++i) - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(c, out);
  }
  return true;
}

std::string Hex(std::string_view raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Appends what make gives for each entry of a list stream of T while the
// budget lasts; make returns false when its entry no longer fits. False
// when the stream is no such list.
template <typename T, typename Out, typename Make>
bool ReadEntries(const md::Directory& entry, std::string_view stream, Budget* budget,
                 Problems* problems, std::vector<Out>* out, Make make) {
  md::List<T> list;
  if (!list.Open(stream)) return false;
  // The count comes from the file, so the reservation is held to what the budget could still pay
  // for.
  out->reserve(std::min<size_t>(list.size(), budget->left() / sizeof(Out)));
  for (uint32_t i = 0; i < list.size(); ++i) {
    Out decoded;
    // The fixed size of an entry is paid first, then make pays for its strings. The failing entry
    // counts as left out: stopping at i = 7 of 10 reports 3. Returning true keeps the entries
    // already read and does not mark the stream as damaged.
    if (!budget->Take(sizeof(Out)) || !make(list[i], &decoded)) {
      problems->Add("stream " + std::to_string(entry.stream_type) + ": " +
                    std::to_string(list.size() - i) + " of its " + std::to_string(list.size()) +
                    " entries are left out (they would decode to more than the file's size "
                    "allows)");
      return true;
    }
    out->push_back(std::move(decoded));
  }
  return true;
}

// The first directory entry of each stream type (in directory order);
// later entries of a type are not read again, and noted. False, with
// *error, when the header or the directory is unusable.
bool ReadDirectory(std::string_view bytes, std::vector<md::Directory>* streams, Problems* problems,
                   std::string* error) {
  md::Header header;
  if (!ReadAt(bytes, 0, &header) || header.signature != md::kSignature) {
    *error = "not a minidump (no MDMP header)";
    return false;
  }
  if ((header.version & 0xFFFF) != md::kVersion) {
    *error = "unknown minidump version";
    return false;
  }
  if (!md::DirectoryFits(bytes, header)) {
    *error = "the stream directory lies outside the file";
    return false;
  }
  std::unordered_map<uint32_t, uint32_t> repeats;  // by stream type
  for (uint32_t i = 0; i < header.number_of_streams; ++i) {
    md::Directory entry;
    // DirectoryFits has already checked the whole directory, so the result is not looked at. The
    // 64-bit index keeps the offset from wrapping at 32 bits.
    ReadAt(bytes, header.stream_directory_rva + uint64_t{i} * sizeof(entry), &entry);
    if (repeats[entry.stream_type]++ == 0) streams->push_back(entry);
  }
  // A second pass, so a type listed five times gives one line with the full count, not four lines.
  for (const md::Directory& entry : *streams) {
    // Writers pad the directory with unused entries.
    if (entry.stream_type == md::kUnusedStream) continue;
    if (const uint32_t count = repeats[entry.stream_type]; count > 1) {
      problems->Add("stream " + std::to_string(entry.stream_type) + " is listed " +
                    std::to_string(count) + " times; only the first is read");
    }
  }
  return true;
}

// "Windows 7 6.1.7601 Service Pack 1": the release that the version and
// the product type (1 a workstation) name, the version, the service pack.
std::string WindowsVersionText(const md::SystemInfo& info, const std::string& service_pack) {
  const bool workstation = info.product_type == 1;
  // Major and minor in one number: 6.1 becomes 601, 10.0 becomes 1000. A pair not listed below
  // keeps the bare "Windows" before its numbers.
  const uint32_t version = info.major_version * 100 + info.minor_version;
  std::string name = "Windows";
  if (version == 1000 && workstation) {
    name = info.build_number >= 22000 ? "Windows 11" : "Windows 10";
  } else if (version == 1000) {
    // The thresholds run from high to low and the first one reached wins: build 20400 is below
    // 26100 but not below 20348, so it is Windows Server 2022.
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

// Testing address >= base first keeps the subtraction from wrapping, and comparing offsets avoids
// base + size, which could overflow. Where modules overlap, the first in the list is returned. The
// pointer lasts until modules changes.
const DumpModule* Report::ModuleAt(uint64_t address) const {
  for (const DumpModule& module : modules)
    if (address >= module.base && address - module.base < module.size) return &module;
  return nullptr;
}

const DumpMemory* Report::MemoryAt(uint64_t address) const {
  for (const DumpMemory& range : memory)
    if (range.start == address) return &range;
  return nullptr;
}

std::optional<Report> ReadReport(std::string_view bytes, std::string* error) {
  Report report;
  Problems problems(&report.problems);
  std::vector<md::Directory> streams;
  if (!ReadDirectory(bytes, &streams, &problems, error)) return std::nullopt;
  Budget budget(bytes.size());
  for (const md::Directory& entry : streams) {
    std::string_view stream;
    // The fixed structures below are read from offset 0 of this view, while the locations inside
    // them (strings, contexts, CodeView records) count from the start of the file and are looked
    // up in bytes.
    if (!Slice(bytes, entry.location, &stream)) {
      problems.Add("stream " + std::to_string(entry.stream_type) + " lies outside the file");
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
          // Zero means no string. If the read fails, system_version stays empty and
          // WindowsVersionText leaves out the service pack.
          if (info.csd_version_rva != 0)
            ReadString(bytes, info.csd_version_rva, &budget, &report.system_version);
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
          // A context that cannot be read clears only this flag; the exception is kept and the
          // stream does not count as damaged.
          report.has_exception_context =
              ReadContext(bytes, exception.thread_context, &report.exception_context);
        }
        break;
      }
      case md::kThreadListStream: {
        parsed = ReadEntries<md::Thread>(entry, stream, &budget, &problems, &report.threads,
                                         [&](const md::Thread& thread, DumpThread* out) {
                                           out->thread_id = thread.thread_id;
                                           // Only the stack's range is noted, not its bytes. The
                                           // context is part of DumpThread, so ReadEntries has
                                           // already paid for it.
                                           out->stack_start = thread.stack.start_of_memory_range;
                                           out->stack_size = thread.stack.memory.data_size;
                                           out->has_context = ReadContext(
                                               bytes, thread.thread_context, &out->context);
                                           return true;
                                         });
        break;
      }
      case md::kModuleListStream: {
        parsed = ReadEntries<md::Module>(
            entry, stream, &budget, &problems, &report.modules,
            [&](const md::Module& module, DumpModule* out) {
              out->base = module.base_of_image;
              out->size = module.size_of_image;
              std::string_view cv;
              // Zeroed so that a record that cannot be read matches neither signature and gives an
              // empty build id.
              md::CvElfHeader cv_header = {};
              if (Slice(bytes, module.cv_record, &cv) && ReadAt(cv, 0, &cv_header) &&
                  cv_header.signature == md::kCvSignatureElfBuildId) {
                cv.remove_prefix(sizeof(cv_header));
              } else if (cv_header.signature == md::kCvSignaturePdb70 && cv.size() >= 24) {
                // Skips the 4-byte signature and keeps the 16-byte GUID and the 4-byte age: 40
                // hexadecimal digits, in the order the bytes are stored. The PDB path after them
                // is not used.
                cv = cv.substr(4, 20);
              } else {
                cv = {};
              }
              // Two digits per byte, paid before Hex builds them. Several modules may point at the
              // same record, so the text could otherwise outgrow the file.
              if (!budget.Take(2 * cv.size())) return false;
              out->build_id = Hex(cv);
              // A name outside the file stays empty.
              return ReadString(bytes, module.module_name_rva, &budget, &out->name) ||
                     budget.left() > 0;
            });
        break;
      }
      case md::kMemoryListStream: {
        parsed = ReadEntries<md::MemoryDescriptor>(
            entry, stream, &budget, &problems, &report.memory,
            [&](const md::MemoryDescriptor& range, DumpMemory* out) {
              out->start = range.start_of_memory_range;
              out->size = range.memory.data_size;
              std::string_view content;
              // A range whose bytes lie outside the file is still listed, with its address and
              // size and an empty head.
              if (Slice(bytes, range.memory, &content)) {
                content = content.substr(0, kMemoryHeadBytes);
                if (!budget.Take(content.size())) return false;
                out->head.assign(content);
              }
              return true;
            });
        break;
      }
      case md::kMorvaneReportStream:
        report.info = DecodeReportStream(stream);
        parsed = report.info.has_value();
        break;
      default:
        break;
    }
    if (!parsed) problems.Add("stream " + std::to_string(entry.stream_type) + " is damaged");
  }
  problems.Finish();
  return report;
}

std::optional<ReportInfo> ReadReportInfo(std::string_view bytes, std::string* error) {
  std::vector<std::string> ignored;
  Problems problems(&ignored);
  std::vector<md::Directory> streams;
  if (!ReadDirectory(bytes, &streams, &problems, error)) return std::nullopt;
  for (const md::Directory& entry : streams) {
    if (entry.stream_type != md::kMorvaneReportStream) continue;
    std::string_view stream;
    std::optional<ReportInfo> info;
    if (Slice(bytes, entry.location, &stream)) info = DecodeReportStream(stream);
    // info is empty both when the stream lies outside the file and when it does not decode.
    // ReadDirectory leaves at most one entry of this type, so the search can end here.
    if (!info) *error = "its report stream is damaged";
    return info;
  }
  *error = "it has no report stream";
  return std::nullopt;
}

}  // namespace crashkit::minidump
