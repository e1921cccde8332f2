// The minidump file layout that crash reports use: a header ("MDMP"), a
// directory of streams and the streams themselves, all little-endian and
// packed as the format's published structure definitions give them; every
// location is a byte offset from the start of the file (an RVA). The
// x86-64 thread context is crashkit::CONTEXT (crashkit/client/
// capture_context.h). doc/crash_reports.md describes the streams a
// report holds, with the stream of this system's own (report_stream.h).
#ifndef CRASHKIT_MINIDUMP_MINIDUMP_FORMAT_H_
#define CRASHKIT_MINIDUMP_MINIDUMP_FORMAT_H_

#include <cstdint>

namespace crashkit::minidump {

inline constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
inline constexpr uint32_t kVersion = 0xA793;        // the low word; the high word is ours

// Stream types.
inline constexpr uint32_t kUnusedStream = 0;
inline constexpr uint32_t kThreadListStream = 3;
inline constexpr uint32_t kModuleListStream = 4;
inline constexpr uint32_t kMemoryListStream = 5;
inline constexpr uint32_t kExceptionStream = 6;
inline constexpr uint32_t kSystemInfoStream = 7;
inline constexpr uint32_t kMiscInfoStream = 15;
inline constexpr uint32_t kMemoryInfoListStream = 16;
// Above the reserved range: the report stream of this system.
inline constexpr uint32_t kMorvaneReportStream = 0x4D560001;

// System information.
inline constexpr uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr uint32_t kPlatformWin32Nt = 2;
// The platform value debuggers read as Linux.
inline constexpr uint32_t kPlatformLinux = 0x8201;

// The CodeView signatures of a module's debug record: a PDB 7.0 record
// ("RSDS") on Windows, and the record that carries an ELF build id.
inline constexpr uint32_t kCvSignaturePdb70 = 0x53445352;
inline constexpr uint32_t kCvSignatureElfBuildId = 0x4270454C;

// Memory information: states, protections and types.
inline constexpr uint32_t kMemCommit = 0x1000;
inline constexpr uint32_t kMemImage = 0x1000000;
inline constexpr uint32_t kMemMapped = 0x40000;
inline constexpr uint32_t kMemPrivate = 0x20000;
inline constexpr uint32_t kPageNoAccess = 0x01;
inline constexpr uint32_t kPageReadOnly = 0x02;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kPageWriteCopy = 0x08;
inline constexpr uint32_t kPageExecute = 0x10;
inline constexpr uint32_t kPageExecuteRead = 0x20;
inline constexpr uint32_t kPageExecuteReadWrite = 0x40;

#pragma pack(push, 1)

struct LocationDescriptor {
  uint32_t data_size;
  uint32_t rva;
};
static_assert(sizeof(LocationDescriptor) == 8);

struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t number_of_streams;
  uint32_t stream_directory_rva;
  uint32_t checksum;
  uint32_t time_date_stamp;
  uint64_t flags;
};
static_assert(sizeof(Header) == 32);

struct Directory {
  uint32_t stream_type;
  LocationDescriptor location;
};
static_assert(sizeof(Directory) == 12);

// A string: its length in bytes (without the terminator), then UTF-16 code
// units and a NUL unit.
struct StringHeader {
  uint32_t length;
};

struct MemoryDescriptor {
  uint64_t start_of_memory_range;
  LocationDescriptor memory;
};
static_assert(sizeof(MemoryDescriptor) == 16);

struct Thread {
  uint32_t thread_id;
  uint32_t suspend_count;
  uint32_t priority_class;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  LocationDescriptor thread_context;
};
static_assert(sizeof(Thread) == 48);

struct FixedFileInfo {
  uint32_t signature;
  uint32_t struct_version;
  uint32_t file_version_hi;
  uint32_t file_version_lo;
  uint32_t product_version_hi;
  uint32_t product_version_lo;
  uint32_t file_flags_mask;
  uint32_t file_flags;
  uint32_t file_os;
  uint32_t file_type;
  uint32_t file_subtype;
  uint32_t file_date_hi;
  uint32_t file_date_lo;
};
static_assert(sizeof(FixedFileInfo) == 52);

struct Module {
  uint64_t base_of_image;
  uint32_t size_of_image;
  uint32_t checksum;
  uint32_t time_date_stamp;
  uint32_t module_name_rva;
  FixedFileInfo version_info;
  LocationDescriptor cv_record;
  LocationDescriptor misc_record;
  uint64_t reserved0;
  uint64_t reserved1;
};
static_assert(sizeof(Module) == 108);

struct Exception {
  uint32_t exception_code;
  uint32_t exception_flags;
  uint64_t exception_record;
  uint64_t exception_address;
  uint32_t number_parameters;
  uint32_t unused_alignment;
  uint64_t exception_information[15];
};
static_assert(sizeof(Exception) == 152);

struct ExceptionStream {
  uint32_t thread_id;
  uint32_t alignment;
  Exception exception_record;
  LocationDescriptor thread_context;
};
static_assert(sizeof(ExceptionStream) == 168);

struct CpuInformation {
  uint32_t vendor_id[3];
  uint32_t version_information;
  uint32_t feature_information;
  uint32_t amd_extended_cpu_features;
};

struct SystemInfo {
  uint16_t processor_architecture;
  uint16_t processor_level;
  uint16_t processor_revision;
  uint8_t number_of_processors;
  uint8_t product_type;
  uint32_t major_version;
  uint32_t minor_version;
  uint32_t build_number;
  uint32_t platform_id;
  uint32_t csd_version_rva;
  uint16_t suite_mask;
  uint16_t reserved2;
  CpuInformation cpu;
};
static_assert(sizeof(SystemInfo) == 56);

// The first fields of the miscellaneous information: the process id.
struct MiscInfo {
  uint32_t size_of_info;
  uint32_t flags1;
  uint32_t process_id;
  uint32_t process_create_time;
  uint32_t process_user_time;
  uint32_t process_kernel_time;
};
static_assert(sizeof(MiscInfo) == 24);
inline constexpr uint32_t kMiscInfoProcessId = 0x1;

struct MemoryInfoListHeader {
  uint32_t size_of_header;
  uint32_t size_of_entry;
  uint64_t number_of_entries;
};
static_assert(sizeof(MemoryInfoListHeader) == 16);

struct MemoryInfo {
  uint64_t base_address;
  uint64_t allocation_base;
  uint32_t allocation_protect;
  uint32_t alignment1;
  uint64_t region_size;
  uint32_t state;
  uint32_t protect;
  uint32_t type;
  uint32_t alignment2;
};
static_assert(sizeof(MemoryInfo) == 48);

// A CodeView record with an ELF build id: the signature, then the id's
// bytes.
struct CvElfHeader {
  uint32_t signature;
};

#pragma pack(pop)

}  // namespace crashkit::minidump

#endif  // CRASHKIT_MINIDUMP_MINIDUMP_FORMAT_H_
