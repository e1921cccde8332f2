/*
 * Renders a parsed crash report in two forms, lines for people and one JSON object. Each rendering
 * builds a ReportIndex over the report and takes the crashing thread's id from the report's info
 * when present, else from the exception record; that id selects the registers, the stack and the
 * crash site, and puts its thread ahead of the others. The JSON goes through a writer that places
 * commas and escapes strings itself, so callers only pair their calls in document order. No state
 * outlives a call, and the index points into the report, which must stay unchanged meanwhile.
 */
#include "tools/crashview/report_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crashkit/client/registration_protocol.h"

namespace crashview {

using crashkit::minidump::Annotations;
using crashkit::minidump::DumpMemory;
using crashkit::minidump::DumpModule;
using crashkit::minidump::DumpThread;
using crashkit::minidump::Frame;
using crashkit::minidump::MemoryRange;
using crashkit::minidump::ReadReport;
using crashkit::minidump::ReportInfo;
using crashkit::minidump::ThreadStack;
namespace {

constexpr size_t kRangeBytesShown = 64;

// The buffer fits the longest result: "0x", 16 digits and the terminator take 19 of 24 bytes.
std::string Hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

std::string Padded(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%016" PRIx64, value);
  return text;
}

// Lookups by thread id and by address over one report, made once for a
// text or a JSON rendering (reports may list hundreds of thousands of
// threads). Where ids repeat, the first entry counts.
class ReportIndex {
 public:
  // emplace leaves an existing key alone, which is what makes the first entry win when a thread id
  // or a range start repeats.
  explicit ReportIndex(const Report& report) : report_(report) {
    for (const DumpThread& thread : report.threads) threads_.emplace(thread.thread_id, &thread);
    if (report.info)
      for (const ThreadStack& stack : report.info->stacks) stacks_.emplace(stack.thread_id, &stack);
    for (const DumpModule& module : report.modules) modules_.push_back(&module);
    // ModuleAt's binary search needs this order. Being stable, the sort keeps modules with equal
    // bases in report order, and ModuleAt then picks the last of them.
    std::stable_sort(modules_.begin(), modules_.end(),
                     [](const DumpModule* a, const DumpModule* b) { return a->base < b->base; });
    for (const DumpMemory& range : report.memory) memory_.emplace(range.start, &range);
  }

  const DumpThread* Thread(uint32_t id) const { return Find(threads_, id); }
  const ThreadStack* Stack(uint32_t id) const { return Find(stacks_, id); }
  const DumpMemory* MemoryAt(uint64_t start) const { return Find(memory_, start); }
  // The module with the highest base at or below address, when it holds
  // address.
  const DumpModule* ModuleAt(uint64_t address) const {
    // Finds the first module that starts above address, so the one before it is the only
    // candidate. If address lies below each base, or there are no modules, nothing comes before it
    // and stepping back would be invalid.
    auto after = std::upper_bound(modules_.begin(), modules_.end(), address,
                                  [](uint64_t a, const DumpModule* m) { return a < m->base; });
    if (after == modules_.begin()) return nullptr;
    const DumpModule* module = *(after - 1);
    // The subtraction can't wrap since base is at most address, whereas base + size could overflow
    // near the top of the address space. With base 0x1000 and size 0x500, 0x1400 gives 0x400 and
    // is inside; 0x1500 gives 0x500 and is outside.
    return address - module->base < module->size ? module : nullptr;
  }
  // The registers of a thread as the report shows them: for the crashing
  // thread those the exception left.
  const crashkit::CONTEXT* ContextOf(uint32_t thread_id) const {
    if (report_.has_exception_context && report_.exception_thread_id == thread_id)
      return &report_.exception_context;
    const DumpThread* thread = Thread(thread_id);
    return thread != nullptr && thread->has_context ? &thread->context : nullptr;
  }

 private:
  template <typename Map>
  static typename Map::mapped_type Find(const Map& map, typename Map::key_type key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
  }

  const Report& report_;
  std::unordered_map<uint32_t, const DumpThread*> threads_;
  std::unordered_map<uint32_t, const ThreadStack*> stacks_;
  std::vector<const DumpModule*> modules_;  // by base
  std::unordered_map<uint64_t, const DumpMemory*> memory_;
};

// "#1 0x... function+0x10 [module +0x...] at file:line"
std::string FrameLine(size_t index, const Frame& frame) {
  std::string text = "#" + std::to_string(index) + " " + Padded(frame.pc) + " ";
  text += frame.function.empty() ? "??" : frame.function + "+" + Hex(frame.function_offset);
  if (!frame.module.empty()) text += " [" + frame.module + " +" + Hex(frame.module_offset) + "]";
  if (!frame.file.empty()) text += " at " + frame.file + ":" + std::to_string(frame.line);
  return text;
}

std::string FrameText(size_t index, const Frame& frame) {
  return "  " + FrameLine(index, frame) + "\n";
}

// abort, or a name the C runtime or a sanitizer gives it or its wrapper
// (__GI_abort, __interceptor_abort): names with two leading underscores
// belong to the implementation.
bool IsAbort(const std::string& function) {
  constexpr std::string_view kAbort = "abort";
  // The shortest name the second test takes has nine characters: two underscores, one more
  // character, then "_abort". So "__GI_abort" passes, while "__abort" is too short and "my_abort"
  // lacks the prefix. The size test runs first so that the suffix position can't wrap below zero.
  return function == kAbort ||
         (function.size() > kAbort.size() + 3 && function.compare(0, 2, "__") == 0 &&
          function.compare(function.size() - kAbort.size() - 1, std::string::npos, "_abort") == 0);
}

// The frame of the crashing thread's stack where the crash happened, or
// nothing. The client's abort hook captures its own context, so an abort's
// stack starts in the hook (the hook, the signal trampoline, raise, abort):
// there the crash site is abort's caller. Elsewhere it is the first frame.
std::optional<size_t> CrashSiteFrame(const ReportInfo& info, const ThreadStack* stack) {
  // A dump taken on request has no crash site. Ruling out a missing or empty stack here makes each
  // returned value a valid index into stack->frames.
  if (!info.crash || stack == nullptr || stack->frames.empty()) return std::nullopt;
  if (info.exception_code != crashkit::kExceptionFatalAppExit) return 0;
  const std::vector<Frame>& frames = stack->frames;
  // The first loop finds the first abort frame, the second passes the adjacent ones, since a
  // wrapper and the real abort may sit next to each other. For hook, trampoline, raise,
  // __GI_abort, abort, Run the loops stop at 3 and then at 5, which is Run.
  size_t i = 0;
  while (i < frames.size() && !IsAbort(frames[i].function)) ++i;
  while (i < frames.size() && IsAbort(frames[i].function)) ++i;
  // Either no frame has an abort name, as in a stack without symbols, or no caller follows it.
  if (i >= frames.size()) return std::nullopt;
  return i;
}

void AppendThread(const ReportIndex& index, uint32_t thread_id, const char* title,
                  std::string* out) {
  *out += std::string(title) + " " + std::to_string(thread_id) + ":\n";
  if (const ThreadStack* stack = index.Stack(thread_id); stack && !stack->frames.empty()) {
    for (size_t i = 0; i < stack->frames.size(); ++i) *out += FrameText(i, stack->frames[i]);
    return;
  }
  // No symbolized stack: where the thread stood.
  const crashkit::CONTEXT* context = index.ContextOf(thread_id);
  if (context == nullptr) {
    *out += "  (no registers)\n";
    return;
  }
  Frame frame;
  frame.pc = context->Rip;
  if (const DumpModule* module = index.ModuleAt(frame.pc)) {
    frame.module = module->name;
    frame.module_offset = frame.pc - module->base;
  }
  *out += FrameText(0, frame);
}

std::vector<uint64_t> ExceptionParameters(const minidump::Exception& exception) {
  // The count comes from the report and may exceed the array, which has 15 entries in the minidump
  // format; the cap keeps the copy inside it.
  const uint32_t count = std::min<uint32_t>(exception.number_parameters, 15);
  return std::vector<uint64_t>(exception.exception_information,
                               exception.exception_information + count);
}

// The access of a memory fault the system reported with its parameters
// (an access violation or a failed page-in: the access, then the address).
const char* MemoryAccessOf(const minidump::Exception& exception) {
  // Two parameters are required because ReportText reads exception_information[1] as the address
  // once this returns non-null.
  if ((exception.exception_code != crashkit::kExceptionAccessViolation &&
       exception.exception_code != crashkit::kExceptionInPageError) ||
      exception.number_parameters < 2) {
    return nullptr;
  }
  switch (exception.exception_information[0]) {
    case 0:
      return "read";
    case 1:
      return "write";
    case 8:
      return "execute";
    default:
      return "access";
  }
}

std::string HexBytes(const std::string& bytes) {
  std::string text;
  char pair[3];
  // Unsigned matters: a signed char holding 0x80 would be widened to ffffff80 and cut to "ff" by
  // the three-byte buffer.
  for (unsigned char c : bytes) {
    snprintf(pair, sizeof(pair), "%02x", c);
    text += pair;
  }
  return text;
}

// JSON output, with every string made valid: bytes that are not UTF-8 are
// given as U+FFFD.
class Json {
 public:
  // An opened container is itself an item of the outer one, so its comma is settled before the
  // bracket is written. first_ then lets the first item inside go without one.
  void Open(char c) {
    Separate();
    out_ += c;
    first_ = true;
  }
  void Close(char c) {
    out_ += c;
    // One flag is enough for nested containers: what was just closed is an item of the outer
    // container, so the next item there needs a comma. This also clears the flag an empty
    // container leaves set.
    first_ = false;
  }
  void Key(const std::string& key) {
    Separate();
    String(key);
    out_ += ':';
    after_key_ = true;
  }
  void Value(const std::string& text) {
    Separate();
    String(text);
  }
  void Number(uint64_t value) {
    Separate();
    out_ += std::to_string(value);
  }
  // For values that may be negative; passed to Number, -1 would come out as 18446744073709551615.
  void Signed(int64_t value) {
    Separate();
    out_ += std::to_string(value);
  }
  void Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
  }
  void Field(const std::string& key, const std::string& value) {
    Key(key);
    Value(value);
  }
  void Field(const std::string& key, uint64_t value) {
    Key(key);
    Number(value);
  }
  std::string Take() { return std::move(out_); }

 private:
  // Runs before each key, value and opening bracket. A value right after its key takes no comma;
  // other items take one unless they come first in their container. Key "a", Number 1, Key "b",
  // Open '[' and Close ']' inside an object give {"a":1,"b":[]}.
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }
  void String(const std::string& text) {
    out_ += '"';
    for (size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
        ++i;
      } else if (c < 0x20) {
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\u%04x", c);
        out_ += escaped;
        ++i;
      } else if (c < 0x80) {
        out_ += static_cast<char>(c);
        ++i;
      } else {
        const size_t length = Utf8Length(text, i);
        if (length == 0) {
          // Only one byte is skipped, so a valid character right after a bad byte survives. A
          // three-byte sequence cut to two bytes gives two replacements.
          out_ += "\\ufffd";
          ++i;
        } else {
          out_.append(text, i, length);
          i += length;
        }
      }
    }
    out_ += '"';
  }
  // The length of the well-formed UTF-8 sequence at i, or 0.
  static size_t Utf8Length(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t code;
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards codes beyond U+10FFFF; these
    // and stray continuation bytes fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return 0;
    }
    // Must come before the loop, which reads up to text[i + length - 1].
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return 0;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects what the lead byte alone can't rule out: overlong forms (E0 80 80 gives 0),
    // surrogates (ED A0 80 gives 0xD800) and codes above the Unicode range (F4 90 80 80 gives
    // 0x110000).
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
      return 0;
    }
    return length;
  }

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

void JsonAnnotations(Json* json, const std::string& key, const Annotations& annotations) {
  json->Key(key);
  json->Open('{');
  for (const auto& [name, value] : annotations) json->Field(name, value);
  json->Close('}');
}

void JsonFrames(Json* json, const ThreadStack* stack) {
  json->Key("frames");
  json->Open('[');
  if (stack != nullptr) {
    for (const Frame& frame : stack->frames) {
      json->Open('{');
      json->Field("pc", frame.pc);
      json->Field("module", frame.module);
      json->Field("module_offset", frame.module_offset);
      json->Field("function", frame.function);
      json->Field("function_offset", frame.function_offset);
      json->Field("file", frame.file);
      json->Field("line", frame.line);
      json->Close('}');
    }
  }
  json->Close(']');
}

}  // namespace

// The numbers are Linux's, written out rather than taken from <csignal>, so a report reads the
// same on whichever system renders it.
std::string SignalName(int signal_number) {
  switch (signal_number) {
    case 4:
      return "SIGILL";
    case 5:
      return "SIGTRAP";
    case 6:
      return "SIGABRT";
    case 7:
      return "SIGBUS";
    case 8:
      return "SIGFPE";
    case 11:
      return "SIGSEGV";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

std::string ReportText(const Report& report) {
  std::string text = "crashkit_handler report\n";
  const ReportInfo* info = report.info ? &*report.info : nullptr;
  const uint32_t crashing = info ? info->thread_id : report.exception_thread_id;
  if (info) {
    text += std::string("kind: ") + (info->crash ? "crash" : "dump without crash") + "\n";
    text += "process id: " + std::to_string(info->process_id) + "\n";
    text += "thread id: " + std::to_string(info->thread_id) + "\n";
    text += "exception code: " + Hex(info->exception_code) + "\n";
    text += "exception flags: " + Hex(info->exception_flags) + "\n";
    text += "exception address: " + Hex(info->exception_address) + "\n";
    if (info->signal_number != 0) {
      text += "signal: " + SignalName(info->signal_number) + " (" +
              std::to_string(info->signal_number) + ")\n";
      text += "fault address: " + Hex(info->fault_address) + "\n";
    }
  } else if (report.has_exception) {
    text += "thread id: " + std::to_string(report.exception_thread_id) + "\n";
    text += "exception code: " + Hex(report.exception.exception_code) + "\n";
    text += "exception address: " + Hex(report.exception.exception_address) + "\n";
  }
  // The system's own parameters (Windows): for a memory fault the access
  // and the address.
  if (report.has_exception && report.exception.number_parameters > 0) {
    const minidump::Exception& exception = report.exception;
    text += "exception parameters:";
    for (uint64_t parameter : ExceptionParameters(exception)) text += " " + Hex(parameter);
    text += "\n";
    if (const char* access = MemoryAccessOf(exception))
      text += "fault address: " + Hex(exception.exception_information[1]) + " (" + access + ")\n";
  }
  const ReportIndex index(report);
  if (const crashkit::CONTEXT* context = index.ContextOf(crashing)) {
    const crashkit::CONTEXT& c = *context;
    text += "context: rip=" + Hex(c.Rip) + " rsp=" + Hex(c.Rsp) + " rbp=" + Hex(c.Rbp) +
            " rax=" + Hex(c.Rax) + " rdi=" + Hex(c.Rdi) + " eflags=" + Hex(c.EFlags) + "\n";
  }
  if (!report.system_version.empty()) text += "system: " + report.system_version + "\n";
  text += "threads: " + std::to_string(report.threads.size()) + "\n";

  const ThreadStack* crashing_stack = index.Stack(crashing);
  if (info) {
    // A site is returned only for a non-null stack, so crashing_stack may be dereferenced here.
    if (const std::optional<size_t> site = CrashSiteFrame(*info, crashing_stack))
      text += "crash site: " + FrameLine(*site, crashing_stack->frames[*site]) + "\n";
  }
  // The crashing thread is printed even when the thread list lacks it, as long as a stack for it
  // exists; with neither, the section is left out.
  if (index.Thread(crashing) != nullptr || crashing_stack != nullptr)
    AppendThread(index, crashing, info && !info->crash ? "requesting thread" : "crashing thread",
                 &text);
  for (const DumpThread& thread : report.threads)
    if (thread.thread_id != crashing) AppendThread(index, thread.thread_id, "thread", &text);

  text += "modules:\n";
  for (const DumpModule& module : report.modules) {
    text += "  " + Padded(module.base) + " " + Hex(module.size) + " " + module.name;
    text += module.build_id.empty() ? " (no build id)\n" : " build id " + module.build_id + "\n";
  }
  if (info) {
    for (const auto& [key, value] : info->annotations)
      text += "annotation " + key + "=" + value + "\n";
    for (const auto& [key, value] : info->simple_annotations)
      text += "simple annotation " + key + "=" + value + "\n";
    for (const auto& [key, value] : info->list_annotations)
      text += "list annotation " + key + "=" + value + "\n";
    for (const auto& [key, value] : info->GpuDescription())
      text += "gpu " + key + "=" + value + "\n";
    for (const MemoryRange& range : info->memory_ranges) {
      text += "memory range " + Hex(range.base) + " size " + std::to_string(range.size) + " read " +
              std::to_string(range.bytes_read) + ": ";
      // Bytes are shown only if a memory block of the dump starts exactly at the range's base. Of
      // 100 bytes read, 64 are shown as 128 hex digits; substr shortens this further when head
      // holds less.
      const DumpMemory* memory = range.bytes_read > 0 ? index.MemoryAt(range.base) : nullptr;
      if (memory != nullptr)
        text += HexBytes(
            memory->head.substr(0, std::min<uint64_t>(range.bytes_read, kRangeBytesShown)));
      text += "\n";
    }
    for (const std::string& note : info->notes) text += "note: " + note + "\n";
  } else {
    text += "note: the report has no report stream\n";
  }
  for (const std::string& problem : report.problems) text += "problem: " + problem + "\n";
  return text;
}

std::string ReportJson(const Report& report) {
  const ReportIndex index(report);
  Json json;
  json.Open('{');
  const ReportInfo* info = report.info ? &*report.info : nullptr;
  const uint32_t crashing = info ? info->thread_id : report.exception_thread_id;
  // Without info these keys are absent, while exception_parameters, system, threads, modules and
  // problems are written for every report.
  if (info) {
    json.Field("kind", info->crash ? "crash" : "dump without crash");
    json.Field("process_id", info->process_id);
    json.Field("thread_id", info->thread_id);
    json.Field("exception_code", info->exception_code);
    json.Field("exception_address", info->exception_address);
    json.Key("signal");
    json.Signed(info->signal_number);
    json.Field("signal_name", info->signal_number ? SignalName(info->signal_number) : "");
    json.Field("fault_address", info->fault_address);
    json.Key("report_time");
    json.Signed(info->report_time);
    // The crash site's index among the crashing thread's frames; -1 for none.
    const std::optional<size_t> site = CrashSiteFrame(*info, index.Stack(crashing));
    json.Key("crash_site_frame");
    json.Signed(site ? static_cast<int64_t>(*site) : -1);
  }
  json.Key("exception_parameters");
  json.Open('[');
  if (report.has_exception)
    for (uint64_t parameter : ExceptionParameters(report.exception)) json.Number(parameter);
  json.Close(']');
  json.Field("system", report.system_version);
  json.Key("threads");
  json.Open('[');
  // The crashing thread goes first and is skipped in the loop, so it isn't listed twice even if
  // its id repeats in the thread list.
  std::vector<uint32_t> order;
  if (index.Thread(crashing) != nullptr) order.push_back(crashing);
  for (const DumpThread& thread : report.threads)
    if (thread.thread_id != crashing) order.push_back(thread.thread_id);
  for (uint32_t id : order) {
    json.Open('{');
    json.Field("thread_id", id);
    json.Key("crashing");
    json.Bool(id == crashing);
    const crashkit::CONTEXT* context = index.ContextOf(id);
    json.Field("rip", context != nullptr ? context->Rip : 0);
    json.Field("rsp", context != nullptr ? context->Rsp : 0);
    JsonFrames(&json, index.Stack(id));
    json.Close('}');
  }
  json.Close(']');
  json.Key("modules");
  json.Open('[');
  for (const DumpModule& module : report.modules) {
    json.Open('{');
    json.Field("base", module.base);
    json.Field("size", module.size);
    json.Field("name", module.name);
    json.Field("build_id", module.build_id);
    json.Close('}');
  }
  json.Close(']');
  if (info) {
    JsonAnnotations(&json, "annotations", info->annotations);
    JsonAnnotations(&json, "simple_annotations", info->simple_annotations);
    JsonAnnotations(&json, "list_annotations", info->list_annotations);
    json.Field("stack_trace_text", info->StackTraceText());
    JsonAnnotations(&json, "gpu", info->GpuDescription());
    json.Key("memory_ranges");
    json.Open('[');
    for (const MemoryRange& range : info->memory_ranges) {
      json.Open('{');
      json.Field("base", range.base);
      json.Field("size", range.size);
      json.Field("bytes_read", range.bytes_read);
      json.Close('}');
    }
    json.Close(']');
    json.Key("notes");
    json.Open('[');
    for (const std::string& note : info->notes) json.Value(note);
    json.Close(']');
  }
  json.Key("problems");
  json.Open('[');
  for (const std::string& problem : report.problems) json.Value(problem);
  json.Close(']');
  json.Close('}');
  return json.Take() + "\n";
}

std::string ReportTextOfFile(const std::string& path) {
  // Binary mode, since text mode on Windows would alter line-ending bytes inside the dump.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "unreadable report " + path + ": cannot open it\n";
  std::stringstream bytes;
  // An empty file makes this insertion set the stringstream's failbit, but str() still returns the
  // empty text, and ReadReport decides what to make of it.
  bytes << in.rdbuf();
  std::string error;
  const std::optional<Report> report = ReadReport(bytes.str(), &error);
  if (!report) return "unreadable report " + path + ": " + error + "\n";
  return ReportText(*report);
}

}  // namespace crashview
