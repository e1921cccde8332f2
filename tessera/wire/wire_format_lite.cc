/*
 * Writes single tagged fields to a CodedOutputStream, adds up the payload sizes of repeated
 * integers, and checks strings for valid UTF-8. The writers turn their value into a varint or a
 * fixed-width integer and share one pattern: take the stream's cursor, ensure space, write through
 * a raw pointer, store the cursor back. The size functions have to follow the same value
 * conversions as the writers. A failed UTF-8 check is logged through a shared rate limit and
 * reported to the caller, who decides what to do with the string.
 */
#include "tessera/wire/wire_format_lite.h"

#include <climits>
#include <cstring>
#include <string>

#include "keel/debugging/dump_stack_trace.h"
#include "keel/log/check.h"
#include "keel/log/conditions.h"
#include "keel/log/log_message.h"
#include "util/coding/utf8.h"

namespace tessera {
namespace internal {

namespace {

// Handed to the log calls together with literal line numbers, so the reported position does not
// follow edits to this code.
constexpr char kWireFormatLiteFile[] = "tessera/wire_format_lite.cc";

uint8_t* WriteTagAndVarint(int field_number, WireFormatLite::WireType type, uint64_t value,
                           io::CodedOutputStream* output) {
  // One reservation covers both parts, at most 5 bytes of tag and 10 of varint.
  uint8_t* target = output->EpsCopy()->EnsureSpace(output->Cur());
  target = WireFormatLite::WriteTagToArray(field_number, type, target);
  target = io::CodedOutputStream::WriteVarint64ToArray(value, target);
  // The raw pointer moves independently of the stream. Without this the next write would start at
  // the old cursor and overwrite the field.
  output->SetCur(target);
  return target;
}

// The verbose-logging level that applies to this file. The UTF-8 line is
// logged when level 0 is on and is not rate-limited when level 1 is; with
// no verbose configuration every file is at level 0.
int Utf8LogVerbosity() { return 0; }

std::string CurrentStackTraceText() {
  std::string text = "Stack trace:\n";
  // The callback captures nothing and gets the string through its void* argument. It adds a
  // newline only where a line lacks one, so frames stay on separate lines.
  keel::debugging_internal::DumpStackTrace(
      1, keel::debugging_internal::kMaxDumpFrames, true,
      [](const char* line, void* arg) {
        auto* out = static_cast<std::string*>(arg);
        out->append(line);
        if (out->empty() || out->back() != '\n') out->push_back('\n');
      },
      &text);
  return text;
}

// Adds up the encoded values alone, without tags or a length prefix. The lambdas passed in pick
// the single-value overload of a name that is also used for whole repeated fields.
template <typename T, typename Size>
size_t SumOfSizes(const RepeatedField<T>& value, Size size) {
  size_t out = 0;
  for (const T v : value) out += size(v);
  return out;
}

const char* OperationWord(WireFormatLite::Operation op) {
  switch (op) {
    case WireFormatLite::PARSE:
      return "parsing";
    case WireFormatLite::SERIALIZE:
      return "serializing";
  }
  // Reached only for a value outside the two enumerators.
  return "";
}

}  // namespace

uint8_t* WireFormatLite::WriteInt32(int field_number, int32_t value,
                                    io::CodedOutputStream* output) {
  // Sign-extends to 64 bits first, so -1 is written as ten bytes and reads back as -1 even as a
  // 64-bit integer. Casting straight to uint32_t would give five bytes and 4294967295. Int32Size
  // counts on the ten.
  return WriteTagAndVarint(field_number, WIRETYPE_VARINT,
                           static_cast<uint64_t>(static_cast<int64_t>(value)), output);
}
uint8_t* WireFormatLite::WriteInt64(int field_number, int64_t value,
                                    io::CodedOutputStream* output) {
  return WriteTagAndVarint(field_number, WIRETYPE_VARINT, static_cast<uint64_t>(value), output);
}
uint8_t* WireFormatLite::WriteUInt32(int field_number, uint32_t value,
                                     io::CodedOutputStream* output) {
  return WriteTagAndVarint(field_number, WIRETYPE_VARINT, value, output);
}
uint8_t* WireFormatLite::WriteUInt64(int field_number, uint64_t value,
                                     io::CodedOutputStream* output) {
  return WriteTagAndVarint(field_number, WIRETYPE_VARINT, value, output);
}
uint8_t* WireFormatLite::WriteSInt32(int field_number, int32_t value,
                                     io::CodedOutputStream* output) {
  // ZigZag maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negative numbers stay short: -1 takes one
  // byte instead of ten.
  return WriteTagAndVarint(field_number, WIRETYPE_VARINT, ZigZagEncode32(value), output);
}
uint8_t* WireFormatLite::WriteSInt64(int field_number, int64_t value,
                                     io::CodedOutputStream* output) {
  return WriteTagAndVarint(field_number, WIRETYPE_VARINT, ZigZagEncode64(value), output);
}
uint8_t* WireFormatLite::WriteBool(int field_number, bool value, io::CodedOutputStream* output) {
  return WriteTagAndVarint(field_number, WIRETYPE_VARINT, value ? 1 : 0, output);
}
uint8_t* WireFormatLite::WriteEnum(int field_number, int value, io::CodedOutputStream* output) {
  // Goes through the int32 form, so a negative enum value takes ten bytes as well.
  return WriteInt32(field_number, value, output);
}

uint8_t* WireFormatLite::WriteFixed32(int field_number, uint32_t value,
                                      io::CodedOutputStream* output) {
  // Same cursor handling as WriteTagAndVarint, with at most 5 + 4 bytes to reserve.
  uint8_t* target = output->EpsCopy()->EnsureSpace(output->Cur());
  target = WriteFixed32ToArray(field_number, value, target);
  output->SetCur(target);
  return target;
}
uint8_t* WireFormatLite::WriteFixed64(int field_number, uint64_t value,
                                      io::CodedOutputStream* output) {
  uint8_t* target = output->EpsCopy()->EnsureSpace(output->Cur());
  target = WriteFixed64ToArray(field_number, value, target);
  output->SetCur(target);
  return target;
}
uint8_t* WireFormatLite::WriteSFixed32(int field_number, int32_t value,
                                       io::CodedOutputStream* output) {
  return WriteFixed32(field_number, static_cast<uint32_t>(value), output);
}
uint8_t* WireFormatLite::WriteSFixed64(int field_number, int64_t value,
                                       io::CodedOutputStream* output) {
  return WriteFixed64(field_number, static_cast<uint64_t>(value), output);
}
uint8_t* WireFormatLite::WriteFloat(int field_number, float value, io::CodedOutputStream* output) {
  // Copies the bit pattern instead of converting the number: 1.0f is written as 0x3F800000, and
  // negative zero and NaN bits are kept.
  return WriteFixed32(field_number, std::bit_cast<uint32_t>(value), output);
}
uint8_t* WireFormatLite::WriteDouble(int field_number, double value,
                                     io::CodedOutputStream* output) {
  return WriteFixed64(field_number, std::bit_cast<uint64_t>(value), output);
}

uint8_t* WireFormatLite::WriteString(int field_number, std::string_view value,
                                     io::CodedOutputStream* output) {
  constexpr size_t kInt32MaxSize = INT_MAX;
  // WriteRaw below takes its length as an int, so a size above INT_MAX could not be passed on.
  // Such a string is a fatal error, not a truncated field.
  if (value.size() > kInt32MaxSize) {
    keel::log_internal::LogMessageFatal(kWireFormatLiteFile, 474, "value.size() <= kInt32MaxSize");
  }
  uint8_t* target = output->EpsCopy()->EnsureSpace(output->Cur());
  target = WriteTagToArray(field_number, WIRETYPE_LENGTH_DELIMITED, target);
  target = io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(value.size()), target);
  // The cursor must be stored before WriteRaw, which writes at the stream's own position and would
  // otherwise overwrite the tag and length. The space reserved above is for those two alone;
  // WriteRaw finds room for the data itself.
  output->SetCur(target);
  output->WriteRaw(value.data(), static_cast<int>(value.size()));
  return output->Cur();
}

size_t WireFormatLite::Int32Size(const RepeatedField<int32_t>& value) {
  size_t out = 0;
  for (const int32_t v : value) {
    const uint32_t u = static_cast<uint32_t>(v);
    // Counts without branches: one byte, plus one for each 7-bit limit passed, so 300 gives 2. A
    // negative value exceeds all four limits as unsigned and gets 5 more, which makes the ten
    // bytes that WriteInt32 produces.
    out += 1 + (u > 127) + (u > 16383) + (u > 2097151) + (u > 268435455) + 5 * (v < 0);
  }
  return out;
}
size_t WireFormatLite::Int64Size(const RepeatedField<int64_t>& value) {
  return SumOfSizes(value, [](int64_t v) { return Int64Size(v); });
}
size_t WireFormatLite::UInt32Size(const RepeatedField<uint32_t>& value) {
  return SumOfSizes(value, [](uint32_t v) { return UInt32Size(v); });
}
size_t WireFormatLite::UInt64Size(const RepeatedField<uint64_t>& value) {
  size_t out = 0;
  for (const uint64_t v : value) {
    const int log2 = 63 - __builtin_clzll(v | 1);
    // For 300 the highest bit is 8: (72 + 73) >> 6 = 2. For bit 63 it is 640 >> 6 = 10.
    out += static_cast<size_t>((log2 * 9 + 73) >> 6);
  }
  return out;
}
size_t WireFormatLite::SInt32Size(const RepeatedField<int32_t>& value) {
  return SumOfSizes(value, [](int32_t v) { return SInt32Size(v); });
}
size_t WireFormatLite::SInt64Size(const RepeatedField<int64_t>& value) {
  return SumOfSizes(value, [](int64_t v) { return SInt64Size(v); });
}

bool WireFormatLite::VerifyUtf8String(const char* data, int size, Operation op,
                                      const char* field_name) {
  // A negative size is checked as empty; cast directly, it would become a huge size_t.
  if (utf8::IsStructurallyValid(data, static_cast<size_t>(size < 0 ? 0 : size))) return true;
  // A null field name becomes an empty one, since a string_view must not be built from a null
  // pointer. The log then leaves the name out.
  PrintUTF8ErrorLog("", field_name == nullptr ? "" : field_name, OperationWord(op), false);
  return false;
}

bool WireFormatLite::VerifyUtf8Cord(const keel::Cord& data, Operation op, const char* field_name) {
  if (utf8::IsStructurallyValidCord(data)) return true;
  // Unlike the check for flat strings, this one asks for a stack trace.
  PrintUTF8ErrorLog("", field_name == nullptr ? "" : field_name, OperationWord(op), true);
  return false;
}

void PrintUTF8ErrorLog(std::string_view message_name, std::string_view field_name,
                       const char* operation_str, bool emit_stacktrace) {
  const int verbosity = Utf8LogVerbosity();
  if (verbosity < 0) return;
  // A line the rate limit drops costs no stack capture (slow on some systems).
  static keel::log_internal::LogEveryNSecState state;
  // The state is static, so one limit of a line per second is shared by all fields and both
  // operations: a second bad field within that second goes unlogged. At verbosity 1 or more the
  // limiter is not consulted.
  if (verbosity < 1 && !state.ShouldLog(1.0)) return;
  const std::string stacktrace = emit_stacktrace ? CurrentStackTraceText() : std::string();
  std::string quoted_field_name;
  // Message "M" and field "f" give " 'M.f'". The leading space belongs to the name, so that a
  // message without one has no double space. A message name without a field name is dropped.
  if (!field_name.empty()) {
    quoted_field_name = " '";
    if (!message_name.empty()) {
      quoted_field_name.append(message_name);
      quoted_field_name.push_back('.');
    }
    quoted_field_name.append(field_name);
    quoted_field_name.push_back('\'');
  }
  const std::string text =
      "String field" + quoted_field_name + " contains invalid UTF-8 data when " + operation_str +
      " a tessera message. Use the 'bytes' type if you intend to send raw bytes. " + stacktrace;
  // Both branches log the same text as an error and differ only in the line number they report.
  if (verbosity >= 1) {
    keel::log_internal::LogMessage(kWireFormatLiteFile, 649,
                                   keel::log_internal::LogMessage::ErrorTag{})
        << text;
    return;
  }
  keel::log_internal::LogMessage(kWireFormatLiteFile, 651,
                                 keel::log_internal::LogMessage::ErrorTag{})
      << text;
}

}  // namespace internal
}  // namespace tessera
