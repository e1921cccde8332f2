#include "yarl/base/port/log_entry_writer.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <new>

#include "yarl/base/logging_internal.h"
#include "yarl/base/mutex.h"
#include "yarl/base/static_deleter.h"
#include "yarl/base/static_deleter_internal.h"

namespace yarl::port {
namespace {

class CerrLogEntryWriter : public LogEntryWriter {
 public:
  void Write(LogSeverity severity, const std::string& text) override {
    // One write per entry; the standard error stream flushes after it and
    // flushes standard output first.
    std::string line = LogSeverityName(severity);
    line += ' ';
    line += text;
    line += '\n';
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
};

constinit std::atomic<LogEntryWriter*> default_writer{nullptr};
constinit std::atomic<LogEntryWriter*> test_writer{nullptr};
// Set, before default_writer is cleared, once the default writer has been
// destroyed at exit; no writer is made after that.
constinit std::atomic<bool> default_writer_destroyed{false};

// Takes the entries written after the default writer is gone. Built in
// place and never destroyed.
LogEntryWriter* FallbackWriter() {
  alignas(CerrLogEntryWriter) static unsigned char storage[sizeof(CerrLogEntryWriter)];
  static LogEntryWriter* const writer = new (storage) CerrLogEntryWriter;
  return writer;
}

// The list entry of the default writer. It clears the writer's pointer under
// the log mutex, so that an entry is written either by the writer or, once
// it is gone, by the fallback.
class DefaultWriterDeleter : public base::StaticDeleterBase {
 public:
  explicit DefaultWriterDeleter(LogEntryWriter* writer)
      : StaticDeleterBase("port::LogEntryWriter*"), writer_(writer) {}
  ~DefaultWriterDeleter() override {
    {
      base::MutexLock lock(&base::logging_internal::LogMutex());
      default_writer_destroyed.store(true, std::memory_order_seq_cst);
      default_writer.store(nullptr, std::memory_order_seq_cst);
    }
    delete writer_;
  }

 private:
  LogEntryWriter* const writer_;
};

}  // namespace

LogEntryWriter::~LogEntryWriter() = default;

const char* LogSeverityName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return "INFO";
    case LogSeverity::kWarning:
      return "WARNING";
    case LogSeverity::kError:
      return "ERROR";
    case LogSeverity::kFatal:
      return "FATAL";
    case LogSeverity::kDFatal:
      return "DFATAL";
  }
  return "<Unknown severity>";
}

LogEntryWriter* GetLogEntryWriter() {
  if (LogEntryWriter* writer = test_writer.load(std::memory_order_acquire)) return writer;
  if (LogEntryWriter* writer = default_writer.load(std::memory_order_acquire)) return writer;
  base::static_deleter_internal::EnsureDefaultLogEntryWriter();
  if (LogEntryWriter* writer = default_writer.load(std::memory_order_acquire)) return writer;
  return FallbackWriter();
}

LogEntryWriter* SetLogEntryWriterForTesting(LogEntryWriter* writer) {
  base::MutexLock lock(&base::logging_internal::LogMutex());
  return test_writer.exchange(writer, std::memory_order_acq_rel);
}

}  // namespace yarl::port

namespace yarl::base::static_deleter_internal {

void EnsureDefaultLogEntryWriter() {
  // The log mutex may be held here (an entry asking for its writer), so
  // nothing below takes it.
  if (port::default_writer.load(std::memory_order_seq_cst) != nullptr) return;
  if (port::default_writer_destroyed.load(std::memory_order_seq_cst)) return;
  std::lock_guard<std::recursive_mutex> lock(CreationMutex());
  if (port::default_writer.load(std::memory_order_acquire) != nullptr) return;
  if (port::default_writer_destroyed.load(std::memory_order_seq_cst)) return;
  auto* writer = new port::CerrLogEntryWriter;
  port::LogEntryWriter* expected = nullptr;
  if (!port::default_writer.compare_exchange_strong(expected, writer, std::memory_order_acq_rel)) {
    delete writer;
    return;
  }
  // No list exists yet (a list is only made together with the writer), so
  // this creates one with the writer as its first entry.
  StaticDeleterDeleter::GetInstance()->AddEntry(
      std::make_unique<port::DefaultWriterDeleter>(writer));
}

}  // namespace yarl::base::static_deleter_internal
