/*
 * Writes a ReportInfo as a byte stream and reads it back. The stream is a magic number and a
 * version, then records of tag, body size and body, whose fields follow one another without names.
 * EncodeReportStream and DecodeRecord must therefore agree on the order and width of the fields,
 * and a change to one needs the same change in the other. As each record carries its size, the
 * decoder can step over tags it does not know. Numbers are copied in the machine's own byte order.
 */
#include "crashkit/minidump/report_stream.h"

#include <cstring>
#include <map>

namespace crashkit::minidump {
namespace {

constexpr uint32_t kMagic = 0x5243564D;  // "MVCR"
constexpr uint32_t kFormatVersion = 1;

// These numbers are stored in the stream, so giving one a new meaning would misread reports
// already written.
enum Tag : uint32_t {
  kTagHeader = 1,
  kTagAnnotation = 2,
  kTagMemoryRange = 3,
  kTagThreadStack = 4,
  kTagNote = 5,
};

enum AnnotationSource : uint32_t { kStart = 0, kSimple = 1, kList = 2 };

class Writer {
 public:
  void U32(uint32_t value) { Raw(&value, sizeof(value)); }
  void U64(uint64_t value) { Raw(&value, sizeof(value)); }
  void Text(std::string_view text) {
    U32(static_cast<uint32_t>(text.size()));
    out_.append(text);
  }
  void Raw(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
  // A record: its tag, its size, then what body wrote.
  template <typename Body>
  void Record(uint32_t tag, Body body) {
    U32(tag);
    const size_t size_at = out_.size();
    // A placeholder, filled in once body has run. An offset is kept, not a pointer, because
    // appending may move the string's buffer.
    U32(0);
    body();
    // The 4 leaves out the size field itself. For a note "abc" in an empty writer, size_at is 4,
    // the string ends at 15 and the size is 7: a 4-byte length and three letters.
    const uint32_t size = static_cast<uint32_t>(out_.size() - size_at - 4);
    memcpy(&out_[size_at], &size, sizeof(size));
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Keeps at_ <= bytes_.size(), so the subtraction in each length check cannot wrap. A read that
// does not fit returns false and does not move past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool U32(uint32_t* value) { return Raw(value, sizeof(*value)); }
  bool U64(uint64_t* value) { return Raw(value, sizeof(*value)); }
  bool Text(std::string* text) {
    uint32_t size;
    if (!U32(&size) || size > bytes_.size() - at_) return false;
    text->assign(bytes_.substr(at_, size));
    at_ += size;
    return true;
  }
  bool Raw(void* out, size_t size) {
    if (size > bytes_.size() - at_) return false;
    memcpy(out, bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  // The view points into the caller's bytes; nothing is copied.
  bool Bytes(size_t size, std::string_view* out) {
    if (size > bytes_.size() - at_) return false;
    *out = bytes_.substr(at_, size);
    at_ += size;
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

bool DecodeRecord(uint32_t tag, std::string_view body, ReportInfo* info) {
  Reader in(body);
  switch (tag) {
    case kTagHeader: {
      uint32_t crash, signal;
      uint64_t time;
      // Takes 48 bytes in the order EncodeReportStream writes them; bytes after these are ignored.
      // A failed read may leave info half filled, but DecodeReportStream then drops it whole.
      if (!in.U32(&crash) || !in.U32(&info->process_id) || !in.U32(&info->thread_id) ||
          !in.U32(&info->exception_code) || !in.U32(&info->exception_flags) ||
          !in.U64(&info->exception_address) || !in.U32(&signal) || !in.U64(&info->fault_address) ||
          !in.U64(&time)) {
        return false;
      }
      info->crash = crash != 0;
      info->signal_number = static_cast<int32_t>(signal);
      info->report_time = static_cast<int64_t>(time);
      return true;
    }
    case kTagAnnotation: {
      uint32_t source;
      std::string key, value;
      if (!in.U32(&source) || !in.Text(&key) || !in.Text(&value)) return false;
      // A source that is none of the three gives null, and its annotation is dropped without
      // failing the stream.
      Annotations* list = source == kStart    ? &info->annotations
                          : source == kSimple ? &info->simple_annotations
                          : source == kList   ? &info->list_annotations
                                              : nullptr;
      if (list != nullptr) list->emplace_back(std::move(key), std::move(value));
      return true;
    }
    case kTagMemoryRange: {
      MemoryRange range;
      if (!in.U64(&range.base) || !in.U64(&range.size) || !in.U64(&range.bytes_read)) return false;
      info->memory_ranges.push_back(range);
      return true;
    }
    case kTagThreadStack: {
      ThreadStack stack;
      uint32_t count;
      if (!in.U32(&stack.thread_id) || !in.U32(&count)) return false;
      // Nothing is reserved from count. A frame takes at least 40 bytes, so a count too large for
      // the body ends at the first frame that does not fit.
      for (uint32_t i = 0; i < count; ++i) {
        Frame frame;
        if (!in.U64(&frame.pc) || !in.Text(&frame.module) || !in.U64(&frame.module_offset) ||
            !in.Text(&frame.function) || !in.U64(&frame.function_offset) || !in.Text(&frame.file) ||
            !in.U32(&frame.line)) {
          return false;
        }
        stack.frames.push_back(std::move(frame));
      }
      info->stacks.push_back(std::move(stack));
      return true;
    }
    case kTagNote: {
      std::string note;
      if (!in.Text(&note)) return false;
      info->notes.push_back(std::move(note));
      return true;
    }
    default:
      return true;  // a later version's record
  }
}

}  // namespace

// The first entry with the key counts, where AllAnnotations would keep the last.
std::string ReportInfo::StackTraceText() const {
  for (const auto& [key, value] : list_annotations)
    if (key == kStackTraceAnnotation) return value;
  return {};
}

// The entries keep the prefix in their keys.
Annotations ReportInfo::GpuDescription() const {
  Annotations gpu;
  for (const auto& [key, value] : simple_annotations)
    if (key.compare(0, strlen(kGpuAnnotationPrefix), kGpuAnnotationPrefix) == 0)
      gpu.emplace_back(key, value);
  return gpu;
}

// Gives one value per key, sorted by key. Later writes replace earlier ones: a key with 1 in
// annotations and 2 in simple_annotations comes out as 2, and list_annotations wins over both.
Annotations ReportInfo::AllAnnotations() const {
  std::map<std::string, std::string> merged;
  for (const auto& [key, value] : annotations) merged[key] = value;
  for (const auto& [key, value] : simple_annotations) merged[key] = value;
  for (const auto& [key, value] : list_annotations) merged[key] = value;
  return Annotations(merged.begin(), merged.end());
}

std::string EncodeReportStream(const ReportInfo& info) {
  Writer out;
  out.U32(kMagic);
  out.U32(kFormatVersion);
  out.Record(kTagHeader, [&] {
    out.U32(info.crash ? 1 : 0);
    out.U32(info.process_id);
    out.U32(info.thread_id);
    out.U32(info.exception_code);
    out.U32(info.exception_flags);
    out.U64(info.exception_address);
    out.U32(static_cast<uint32_t>(info.signal_number));
    out.U64(info.fault_address);
    out.U64(static_cast<uint64_t>(info.report_time));
  });
  const std::pair<AnnotationSource, const Annotations*> lists[] = {
      {kStart, &info.annotations},
      {kSimple, &info.simple_annotations},
      {kList, &info.list_annotations}};
  for (const auto& [source, list] : lists) {
    for (const auto& [key, value] : *list) {
      // Structured bindings go in by name: clang 14 cannot capture them.
      out.Record(kTagAnnotation, [&out, source = source, &key = key, &value = value] {
        out.U32(source);
        out.Text(key);
        out.Text(value);
      });
    }
  }
  for (const MemoryRange& range : info.memory_ranges) {
    out.Record(kTagMemoryRange, [&] {
      out.U64(range.base);
      out.U64(range.size);
      out.U64(range.bytes_read);
    });
  }
  for (const ThreadStack& stack : info.stacks) {
    out.Record(kTagThreadStack, [&] {
      out.U32(stack.thread_id);
      out.U32(static_cast<uint32_t>(stack.frames.size()));
      for (const Frame& frame : stack.frames) {
        out.U64(frame.pc);
        out.Text(frame.module);
        out.U64(frame.module_offset);
        out.Text(frame.function);
        out.U64(frame.function_offset);
        out.Text(frame.file);
        out.U32(frame.line);
      }
    });
  }
  for (const std::string& note : info.notes) out.Record(kTagNote, [&] { out.Text(note); });
  return out.Take();
}

std::optional<ReportInfo> DecodeReportStream(std::string_view bytes) {
  Reader in(bytes);
  uint32_t magic, version;
  if (!in.U32(&magic) || magic != kMagic || !in.U32(&version) || version != kFormatVersion)
    return std::nullopt;
  ReportInfo info;
  // A record that is cut short or fails to decode rejects the whole stream, and so do one to seven
  // stray bytes at the end. A stream with no records gives a default ReportInfo.
  while (!in.AtEnd()) {
    uint32_t tag, size;
    std::string_view body;
    if (!in.U32(&tag) || !in.U32(&size) || !in.Bytes(size, &body) ||
        !DecodeRecord(tag, body, &info)) {
      return std::nullopt;
    }
  }
  return info;
}

}  // namespace crashkit::minidump
