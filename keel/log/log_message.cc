#include "keel/log/log_message.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "keel/base/call_once.h"
#include "keel/base/raw_logging.h"
#include "keel/base/sysinfo.h"
#include "keel/debugging/dump_stack_trace.h"
#include "keel/log/globals.h"
#include "keel/log/log_format.h"
#include "keel/log/log_sink_set.h"
#include "keel/log/proto.h"
#include "platform/thread/thread_object.h"

namespace keel {
namespace log_internal {
namespace {

// Field numbers of the encoded message text.
constexpr std::uint64_t kValueField = 7;
constexpr std::uint64_t kStringField = 1;
constexpr std::uint64_t kStringLiteralField = 6;

constexpr std::size_t kBufferSize = 15000;
constexpr std::size_t kMaxExtraSinksInline = 16;

// Set by the first FATAL message of the process.
std::atomic<bool> g_seen_fatal{false};

// A copy of the first FATAL line; nothing reads it but tests.
char g_fatal_message[512];

void RecordFatalMessage(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::size_t n = std::min<std::size_t>(line.size(), 510);
  std::memcpy(g_fatal_message, line.data(), n);
  std::size_t end = n;
  if (n == 0 || g_fatal_message[n - 1] != '\n') g_fatal_message[end++] = '\n';
  g_fatal_message[end] = '\0';
}

void AppendToString(const char* text, void* arg) { static_cast<std::string*>(arg)->append(text); }

// Lengths and spaces stay below 16384 here: their varints take one byte or
// two.
static_assert(kBufferSize < 16384);
inline std::size_t Width(std::uint64_t value) { return value < 128 ? 1 : 2; }

// `value` as a varint of exactly `size` (1 or 2) bytes, as EncodeRawVarint
// writes it.
inline void WritePaddedVarint(std::uint64_t value, std::size_t size, char* p) {
  if (size == 1) {
    p[0] = static_cast<char>(value & 0x7f);
  } else {
    p[0] = static_cast<char>((value & 0x7f) | 0x80);
    p[1] = static_cast<char>((value >> 7) & 0x7f);
  }
}

}  // namespace

// The record of one message: the state every streamed piece touches first,
// then the entry, flags, extra sinks, stream, and the two buffers. A thread
// reuses its record for line after line (Reset makes it new).
//
// The prefix is written when the message is made, and each piece's text
// goes straight behind it into the line store: the line needs no decoding.
// The encoded buffer gets each piece's header at once, and its text only
// when a sink asks for the encoding (CompleteEncoding, which finds each
// piece's place from the headers); once the line must be decoded after all
// (its prefix changed under streamed text), every piece is copied into it
// at once.
struct LogMessageData final {
  LogMessageData() = default;
  LogMessageData(const LogMessageData&) = delete;
  LogMessageData& operator=(const LogMessageData&) = delete;

  void Reset(std::string_view file, std::string_view basename, int line, LogSeverity severity,
             keel::Time timestamp);
  void AddExtraSink(LogSink* sink);
  std::span<LogSink*> extra_sinks();
  void FormatPrefix();
  // Where the next piece's text goes in the line store.
  char* TextEnd() { return line_buf + prefix_size + text_size; }
  // Takes the piece of `size` bytes now at TextEnd(), whose text belongs at
  // `encoded_text` in the encoded buffer.
  void CommitPiece(char* encoded_text, std::size_t size);
  // Copies every piece's text into the encoded buffer.
  void CompleteEncoding();
  // The prefix or the file changed: from here on the line is decoded.
  void PrefixChanged();
  void FinalizeEncodingAndFormat();

  // What every piece reads and writes, together at the front.
  std::span<char> encoded_remaining;
  // The line store: the prefix, then every piece's text as the encoding
  // keeps it; the line shows the first `line_text` bytes of that text.
  std::size_t prefix_size = 0;
  std::size_t text_size = 0;
  std::size_t line_text = 0;
  std::size_t num_pieces = 0;
  bool line_done = false;
  // Every piece's text stands in the encoded buffer.
  bool encoding_complete = false;
  bool decode_line = false;

  LogEntry entry;
  bool first_fatal = false;
  bool fail_quietly = false;
  bool is_perror = false;
  bool flushed = false;

  // Extra sinks live inline until there are more than 16.
  std::array<LogSink*, kMaxExtraSinksInline> inline_sinks{};
  std::size_t num_inline_sinks = 0;
  std::vector<LogSink*> heap_sinks;
  bool extra_sinks_only = false;

  // Formats non-string values; it has no buffer of its own (an OstreamView
  // lends it one). Built on first use: integers and booleans are printed
  // without it (to the same text) until a manipulator changes its flags.
  std::optional<std::ostream> manipulated;
  std::ostream& stream();

  // The two bytes of stored text that the line's newline and NUL cover.
  bool line_formatted = false;
  std::size_t covered_at = 0;
  char covered[2] = {};
  // Kept from line to line.
  PrefixCache prefix_cache;

  char encoded_buf[kBufferSize];
  // A prefix takes at most the line's room and the text at most the
  // encoded buffer's.
  char line_buf[2 * kBufferSize];
};
static_assert(2 * kBufferSize <= 0xFFFF, "piece offsets are 16 bits");

void LogMessageData::Reset(std::string_view file, std::string_view basename, int line,
                           LogSeverity severity, LogEntry::Time timestamp) {
  entry.full_filename_ = file;
  entry.base_filename_ = basename;
  entry.line_ = line;
  entry.prefix_ = ShouldPrependLogPrefix();
  entry.severity_ = NormalizeLogSeverity(severity);
  entry.verbose_level_ = LogEntry::kNoVerbosityLevel;
  entry.timestamp_ = timestamp;
  entry.tid_ = static_cast<std::uint32_t>(base_internal::GetCachedTID());
  entry.text_message_with_prefix_and_newline_and_nul_ = "";
  entry.line_size_ = 0;
  entry.encoding_ = std::string_view();
  entry.pending_encoding_ = nullptr;
  entry.stack_trace_.clear();
  first_fatal = false;
  fail_quietly = false;
  is_perror = false;
  flushed = false;
  num_inline_sinks = 0;
  heap_sinks.clear();
  extra_sinks_only = false;
  // A stream whose flags a manipulator changed must not carry them over.
  manipulated.reset();
  num_pieces = 0;
  encoding_complete = false;
  decode_line = false;
  text_size = 0;
  line_text = 0;
  line_done = false;
  line_formatted = false;
  encoded_remaining = std::span<char>(encoded_buf, kBufferSize);
  FormatPrefix();
}

void LogMessageData::FormatPrefix() {
  prefix_size = 0;
  if (entry.prefix()) {
    // Two bytes of the line stay free for the newline and the NUL.
    std::span<char> room(line_buf, kBufferSize - 2);
    prefix_size = FormatLogPrefix(entry.log_severity(), entry.timestamp(), entry.tid(),
                                  entry.source_basename(), entry.source_line(),
                                  PrefixFormat::kNotRaw, &room, &prefix_cache);
  }
  entry.prefix_len_ = prefix_size;
}

std::ostream& LogMessageData::stream() {
  if (!manipulated.has_value()) {
    manipulated.emplace(nullptr);
    manipulated->setf(std::ios_base::boolalpha | std::ios_base::showbase);
  }
  return *manipulated;
}

void LogMessageData::AddExtraSink(LogSink* sink) {
  if (heap_sinks.empty() && num_inline_sinks < kMaxExtraSinksInline) {
    inline_sinks[num_inline_sinks++] = sink;
    return;
  }
  if (heap_sinks.empty()) {
    heap_sinks.reserve(2 * kMaxExtraSinksInline);
    heap_sinks.assign(inline_sinks.begin(), inline_sinks.begin() + num_inline_sinks);
    num_inline_sinks = 0;
  }
  heap_sinks.push_back(sink);
}

std::span<LogSink*> LogMessageData::extra_sinks() {
  if (!heap_sinks.empty()) return std::span<LogSink*>(heap_sinks);
  return std::span<LogSink*>(inline_sinks.data(), num_inline_sinks);
}

inline void LogMessageData::CommitPiece(char* encoded_text, std::size_t size) {
  // The line takes each piece cut to its room; a piece that had to be cut,
  // or one that meets at most one free byte, ends the line's text.
  if (!line_done) {
    const std::size_t room = kBufferSize - 2 - prefix_size - line_text;
    if (room <= 1) {
      line_done = true;
    } else if (size <= room) {
      line_text += size;
    } else {
      line_text += room;
      line_done = true;
    }
  }
  if (encoding_complete) CopyBytes(encoded_text, TextEnd(), size);
  ++num_pieces;
  text_size += size;
}

namespace {

// A varint of one or two (padded) bytes at *p, as the headers hold them.
inline std::size_t ReadHeaderLength(char** p) {
  const auto b0 = static_cast<unsigned char>((*p)[0]);
  if (b0 < 0x80) {
    *p += 1;
    return b0;
  }
  const auto b1 = static_cast<unsigned char>((*p)[1]);
  *p += 2;
  return (b0 & 0x7fu) | std::size_t{b1} << 7;
}

}  // namespace

void LogMessageData::CompleteEncoding() {
  if (encoding_complete) return;
  encoding_complete = true;
  // Give the stored text back the bytes the newline and NUL cover, for the
  // time of the copy.
  const bool covers = line_formatted;
  char line_end[2];
  if (covers) {
    std::memcpy(line_end, line_buf + covered_at, 2);
    std::memcpy(line_buf + covered_at, covered, 2);
  }
  // Each piece: field 7 with its length, field 1 or 6 with the text's
  // length, then the text, which the line store holds in the same order.
  const char* text = line_buf + prefix_size;
  char* pos = encoded_buf;
  char* const end = encoded_remaining.data();
  while (pos < end) {
    char* p = pos + 1;
    const std::size_t outer = ReadHeaderLength(&p);
    char* const next = p + outer;
    p += 1;
    const std::size_t size = ReadHeaderLength(&p);
    CopyBytes(p, text, size);
    text += size;
    pos = next;
  }
  if (covers) std::memcpy(line_buf + covered_at, line_end, 2);
}

void LogMessageData::PrefixChanged() {
  if (num_pieces == 0 && !decode_line) {
    FormatPrefix();
    return;
  }
  CompleteEncoding();
  decode_line = true;
}

void LogMessageData::FinalizeEncodingAndFormat() {
  std::size_t written;
  if (!decode_line) {
    written = prefix_size + line_text;
    covered_at = written;
    std::memcpy(covered, line_buf + written, 2);
    line_formatted = true;
  } else {
    // The encoding is complete: decode it behind a fresh prefix.
    std::span<char> remaining(line_buf, kBufferSize - 2);
    entry.prefix_len_ = 0;
    if (entry.prefix()) {
      entry.prefix_len_ = FormatLogPrefix(entry.log_severity(), entry.timestamp(), entry.tid(),
                                          entry.source_basename(), entry.source_line(),
                                          PrefixFormat::kNotRaw, &remaining, &prefix_cache);
    }
    std::string_view encoded(encoded_buf,
                             static_cast<std::size_t>(encoded_remaining.data() - encoded_buf));
    ProtoField field;
    bool done = false;
    while (!done && field.DecodeFrom(&encoded)) {
      if (field.tag() != kValueField) break;
      if (field.type() != WireType::kLengthDelimited) continue;
      if (remaining.size() <= 1) break;
      std::string_view value = field.bytes_value();
      ProtoField piece;
      while (piece.DecodeFrom(&value)) {
        if ((piece.tag() != kStringField && piece.tag() != kStringLiteralField) ||
            piece.type() != WireType::kLengthDelimited) {
          continue;
        }
        const std::string_view text = piece.string_value();
        if (AppendTruncated(text, &remaining) < text.size()) {
          done = true;
          break;
        }
      }
    }
    written = static_cast<std::size_t>(remaining.data() - line_buf);
  }
  if (written == 0 || line_buf[written - 1] != '\n') {
    line_buf[written++] = '\n';
  }
  line_buf[written++] = '\0';
  entry.text_message_with_prefix_and_newline_and_nul_ = line_buf;
  entry.line_size_ = written;
}

void CompleteEncoding(LogMessageData* data) { data->CompleteEncoding(); }

namespace {

// The thread's spare record. A message takes it (or allocates a new one when
// it is taken, or after the thread's exit began) and puts its record back
// when the slot is empty.
struct SpareRecord {
  LogMessageData* record = nullptr;
  bool closed = false;
  ~SpareRecord() {
    delete record;
    record = nullptr;
    closed = true;
  }
};

LogMessageData* AcquireRecord() {
  SpareRecord& spare = platform::ThisThreadObject<SpareRecord>();
  if (LogMessageData* record = spare.record) {
    spare.record = nullptr;
    return record;
  }
  return new LogMessageData;
}

void ReleaseRecord(LogMessageData* record) {
  SpareRecord& spare = platform::ThisThreadObject<SpareRecord>();
  if (spare.record == nullptr && !spare.closed) {
    spare.record = record;
    return;
  }
  delete record;
}

}  // namespace

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : errno_saver_(errno), data_(AcquireRecord()) {
  data_->Reset(file, Basename(file), line, severity, LogClockNow());
}

LogMessage::LogMessage(SourceFile file, int line, LogSeverity severity)
    : errno_saver_(errno), data_(AcquireRecord()) {
  const std::string_view path(file.path, file.size);
  data_->Reset(path, path.substr(file.base), line, severity, LogClockNow());
}
LogMessage::LogMessage(SourceFile file, int line, InfoTag)
    : LogMessage(file, line, LogSeverity::kInfo) {}
LogMessage::LogMessage(SourceFile file, int line, WarningTag)
    : LogMessage(file, line, LogSeverity::kWarning) {}
LogMessage::LogMessage(SourceFile file, int line, ErrorTag)
    : LogMessage(file, line, LogSeverity::kError) {}

LogMessage::LogMessage(const char* file, int line, InfoTag)
    : LogMessage(file, line, LogSeverity::kInfo) {}
LogMessage::LogMessage(const char* file, int line, WarningTag)
    : LogMessage(file, line, LogSeverity::kWarning) {}
LogMessage::LogMessage(const char* file, int line, ErrorTag)
    : LogMessage(file, line, LogSeverity::kError) {}

LogMessage::~LogMessage() {
  Flush();
  ReleaseRecord(data_);
  errno = errno_saver_;
}

LogMessage& LogMessage::AtLocation(std::string_view file, int line) {
  data_->entry.full_filename_ = file;
  data_->entry.base_filename_ = Basename(file);
  data_->entry.line_ = line;
  data_->PrefixChanged();
  return *this;
}

LogMessage& LogMessage::NoPrefix() {
  data_->entry.prefix_ = false;
  data_->PrefixChanged();
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbose_level) {
  if (verbose_level != LogEntry::kNoVerbosityLevel) {
    verbose_level = std::max(0, verbose_level);
  }
  data_->entry.verbose_level_ = verbose_level;
  return *this;
}

LogMessage& LogMessage::ToSink(LogSink* sink, bool also) {
  if (sink == nullptr) return *this;
  if (!also) {
    data_->num_inline_sinks = 0;
    data_->heap_sinks.clear();
    data_->extra_sinks_only = true;
  }
  data_->AddExtraSink(sink);
  return *this;
}

LogMessage& LogMessage::operator<<(const std::string& v) {
  CopyToEncodedBuffer<StringType::kNotLiteral>(v);
  return *this;
}
LogMessage& LogMessage::operator<<(std::string_view v) {
  CopyToEncodedBuffer<StringType::kNotLiteral>(v);
  return *this;
}
LogMessage& LogMessage::AppendCString(const char* literal) {
  CopyToEncodedBuffer<StringType::kLiteral>(literal == nullptr ? std::string_view("(null)")
                                                               : std::string_view(literal));
  return *this;
}
LogMessage& LogMessage::AppendCharPointer(const char* v) {
  OstreamView view(*data_);
  view.stream() << (v != nullptr ? v : "(null)");
  return *this;
}

#define KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(type) \
  LogMessage& LogMessage::operator<<(type v) {     \
    OstreamView view(*data_);                      \
    view.stream() << v;                            \
    return *this;                                  \
  }
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(char)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(signed char)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(unsigned char)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(float)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(double)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(long double)
KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM(const void*)
#undef KEEL_LOG_INTERNAL_STREAM_VIA_OSTREAM

// Decimal integers print as the stream would print them while its flags are
// the initial ones, without building the stream.
#define KEEL_LOG_INTERNAL_STREAM_INTEGER(type, negative)                     \
  LogMessage& LogMessage::operator<<(type v) {                               \
    if (data_->manipulated.has_value()) {                                    \
      OstreamView view(*data_);                                              \
      view.stream() << v;                                                    \
    } else {                                                                 \
      const auto magnitude = static_cast<std::uint64_t>(v);                  \
      AppendStreamedDecimal(negative ? 0 - magnitude : magnitude, negative); \
    }                                                                        \
    return *this;                                                            \
  }
KEEL_LOG_INTERNAL_STREAM_INTEGER(short, v < 0)
KEEL_LOG_INTERNAL_STREAM_INTEGER(unsigned short, false)
KEEL_LOG_INTERNAL_STREAM_INTEGER(int, v < 0)
KEEL_LOG_INTERNAL_STREAM_INTEGER(unsigned int, false)
KEEL_LOG_INTERNAL_STREAM_INTEGER(long, v < 0)
KEEL_LOG_INTERNAL_STREAM_INTEGER(unsigned long, false)
KEEL_LOG_INTERNAL_STREAM_INTEGER(long long, v < 0)
KEEL_LOG_INTERNAL_STREAM_INTEGER(unsigned long long, false)
#undef KEEL_LOG_INTERNAL_STREAM_INTEGER

// As CopyToEncodedBufferAsStreamed of the number's text, the digits written
// where they belong.
void LogMessage::AppendStreamedDecimal(std::uint64_t magnitude, bool negative) {
  char text[24];
  char* end = text;
  if (negative) *end++ = '-';
  end = PutDecimal(magnitude, end);
  CopyToEncodedBufferAsStreamed(std::string_view(text, static_cast<std::size_t>(end - text)));
}

LogMessage& LogMessage::operator<<(bool v) {
  if (data_->manipulated.has_value()) {
    OstreamView view(*data_);
    view.stream() << v;
  } else {
    CopyToEncodedBufferAsStreamed(v ? "true" : "false");
  }
  return *this;
}

// The same bytes an OstreamView leaves for `text`: both lengths reserved for
// all the space left.
void LogMessage::CopyToEncodedBufferAsStreamed(std::string_view text) {
  LogMessageData& data = *data_;
  char* const p = data.encoded_remaining.data();
  const std::size_t space = data.encoded_remaining.size();
  const std::size_t outer = Width(space);
  if (1 + outer > space) {
    data.encoded_remaining = data.encoded_remaining.first(0);
    return;
  }
  const std::size_t inner_space = space - 1 - outer;
  const std::size_t inner = Width(inner_space);
  if (1 + inner > inner_space) {
    data.encoded_remaining = data.encoded_remaining.first(0);
    return;
  }
  if (text.empty()) return;
  const std::size_t n = std::min(text.size(), inner_space - 1 - inner);
  CopyBytes(data.TextEnd(), text.data(), n);
  p[0] = static_cast<char>(MakeTagType(kValueField, WireType::kLengthDelimited));
  WritePaddedVarint(1 + inner + n, outer, p + 1);
  p[1 + outer] = static_cast<char>(MakeTagType(kStringField, WireType::kLengthDelimited));
  WritePaddedVarint(n, inner, p + 2 + outer);
  data.CommitPiece(p + 2 + outer + inner, n);
  data.encoded_remaining = data.encoded_remaining.subspan(2 + outer + inner + n);
}

LogMessage& LogMessage::operator<<(std::ostream& (*m)(std::ostream& os)) {
  OstreamView view(*data_);
  view.stream() << m;
  return *this;
}
LogMessage& LogMessage::operator<<(std::ios_base& (*m)(std::ios_base& os)) {
  OstreamView view(*data_);
  view.stream() << m;
  return *this;
}

// Field 7 around field 6 (literal) or field 1: the outer length reserved
// for min(text + 20, space), the inner one as wide as min(space, text) needs,
// the text cut to what is left. When a header does not fit, the buffer is
// full from then on, so that no later piece appears after a gap.
template <LogMessage::StringType str_type>
void LogMessage::CopyToEncodedBuffer(std::string_view str) {
  LogMessageData& data = *data_;
  char* const p = data.encoded_remaining.data();
  const std::size_t space = data.encoded_remaining.size();
  const std::size_t outer = Width(std::min<std::uint64_t>(str.size() + 20, space));
  if (1 + outer > space) {
    data.encoded_remaining = data.encoded_remaining.first(0);
    return;
  }
  const std::size_t inner_space = space - 1 - outer;
  const std::size_t inner = Width(std::min<std::uint64_t>(inner_space, str.size()));
  if (1 + inner > inner_space) {
    data.encoded_remaining = data.encoded_remaining.first(0);
    return;
  }
  const std::uint64_t field = str_type == StringType::kLiteral ? kStringLiteralField : kStringField;
  const std::size_t n = std::min(str.size(), inner_space - 1 - inner);
  CopyBytes(data.TextEnd(), str.data(), n);
  p[0] = static_cast<char>(MakeTagType(kValueField, WireType::kLengthDelimited));
  WritePaddedVarint(1 + inner + n, outer, p + 1);
  p[1 + outer] = static_cast<char>(MakeTagType(field, WireType::kLengthDelimited));
  WritePaddedVarint(n, inner, p + 2 + outer);
  data.CommitPiece(p + 2 + outer + inner, n);
  data.encoded_remaining = data.encoded_remaining.subspan(2 + outer + inner + n);
}
template void LogMessage::CopyToEncodedBuffer<LogMessage::StringType::kLiteral>(
    std::string_view str);
template void LogMessage::CopyToEncodedBuffer<LogMessage::StringType::kNotLiteral>(
    std::string_view str);

LogMessage::OstreamView::OstreamView(LogMessageData& data)
    : data_(data), encoded_remaining_copy_(data.encoded_remaining) {
  message_start_ =
      EncodeMessageStart(kValueField, encoded_remaining_copy_.size(), &encoded_remaining_copy_);
  string_start_ =
      EncodeMessageStart(kStringField, encoded_remaining_copy_.size(), &encoded_remaining_copy_);
  // The text goes to the line store; the encoded buffer keeps its place.
  setp(data_.TextEnd(), data_.TextEnd() + encoded_remaining_copy_.size());
  data_.stream().rdbuf(this);
}

LogMessage::OstreamView::~OstreamView() {
  data_.manipulated->rdbuf(nullptr);
  if (message_start_.data() == nullptr || string_start_.data() == nullptr) {
    data_.encoded_remaining = data_.encoded_remaining.first(0);
    return;
  }
  const std::size_t written = static_cast<std::size_t>(pptr() - pbase());
  if (written == 0) return;
  data_.CommitPiece(encoded_remaining_copy_.data(), written);
  encoded_remaining_copy_ = encoded_remaining_copy_.subspan(written);
  EncodeMessageLength(string_start_, &encoded_remaining_copy_);
  EncodeMessageLength(message_start_, &encoded_remaining_copy_);
  data_.encoded_remaining = encoded_remaining_copy_;
}

std::ostream& LogMessage::OstreamView::stream() { return *data_.manipulated; }

void LogMessage::Flush() {
  if (data_->flushed) return;
  data_->flushed = true;
  const LogSeverity severity = data_->entry.log_severity();
  if (severity < MinLogLevel()) return;
  if (severity == LogSeverity::kFatal && ExitOnFatal()) {
    bool expected = false;
    if (g_seen_fatal.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
      data_->first_fatal = true;
    }
  }
  data_->FinalizeEncodingAndFormat();
  data_->entry.encoding_ = std::string_view(
      data_->encoded_buf,
      static_cast<std::size_t>(data_->encoded_remaining.data() - data_->encoded_buf));
  if (!data_->encoding_complete) data_->entry.pending_encoding_ = data_;
  SendToLog();
}

void LogMessage::SetFailQuietly() { data_->fail_quietly = true; }

void LogMessage::PrepareToDie() {
  if (data_->first_fatal) {
    RecordFatalMessage(data_->entry.text_message_with_prefix_and_newline());
  }
  if (data_->fail_quietly) return;
  LogToSinks(data_->entry, data_->extra_sinks(), data_->extra_sinks_only);
  data_->entry.stack_trace_ = "*** Check failure stack trace: ***\n";
  debugging_internal::DumpStackTrace(0, MaxFramesInLogStackTrace(), ShouldSymbolizeLogStackTrace(),
                                     &AppendToString, &data_->entry.stack_trace_);
}

void LogMessage::SendToLog() {
  const bool fatal = data_->entry.log_severity() == LogSeverity::kFatal && ExitOnFatal();
  if (fatal) PrepareToDie();
  LogToSinks(data_->entry, data_->extra_sinks(), data_->extra_sinks_only);
  if (fatal) {
    FlushLogSinks();
    if (data_->fail_quietly) FailQuietly();
    FailWithoutStackTrace();
  }
}

void LogMessage::FailWithoutStackTrace() { std::abort(); }

void LogMessage::FailQuietly() { _exit(1); }

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string_view failure_msg)
    : LogMessage(file, line, LogSeverity::kFatal) {
  *this << "Check failed: " << failure_msg << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  FailWithoutStackTrace();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line,
                                               std::string_view failure_msg)
    : LogMessageQuietlyFatal(file, line) {
  *this << "Check failed: " << failure_msg << " ";
}

LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  Flush();
  FailQuietly();
}

const char* FirstFatalMessageForTesting() { return g_fatal_message; }

}  // namespace log_internal
}  // namespace keel

// Raw lines take the log prefix and dump the stack before aborting once this
// library is loaded.
namespace keel {
namespace log_internal {
namespace {

bool RawLogFilterAndPrefix(LogSeverity severity, const char* file, int line, char** buf,
                           int* buf_size) {
  if (StderrThreshold() > severity && severity <= LogSeverity::kWarning) return false;
  if (MinLogLevel() > severity) return false;
  if (*buf_size <= 0) return true;
  std::span<char> out(*buf, static_cast<std::size_t>(*buf_size));
  const std::size_t n = FormatLogPrefix(severity, LogClockNow(),
                                        static_cast<std::uint32_t>(base_internal::GetCachedTID()),
                                        Basename(file), line, PrefixFormat::kRaw, &out);
  *buf += n;
  *buf_size -= static_cast<int>(n);
  return true;
}

void WriteToStderrRaw(const char* text, void*) {
  raw_log_internal::SafeWriteToStderr(text, std::strlen(text));
}

void RawLogAbortHook(const char*, int, const char*, const char*, const char*) {
  debugging_internal::DumpStackTrace(1, MaxFramesInLogStackTrace(), ShouldSymbolizeLogStackTrace(),
                                     &WriteToStderrRaw, nullptr);
  std::abort();
}

void InstallRawLogHooks() {
  raw_log_internal::RegisterLogFilterAndPrefixHook(&RawLogFilterAndPrefix);
  raw_log_internal::RegisterAbortHook(&RawLogAbortHook);
}

keel::once_flag g_raw_log_hooks_once;

// Runs while the library loads.
const bool g_raw_log_hooks_installed = [] {
  keel::call_once(g_raw_log_hooks_once, &InstallRawLogHooks);
  return true;
}();

}  // namespace
}  // namespace log_internal
}  // namespace keel
