// collector: the loopback log collector as a program, for the demo and for
// tests that run the uploading host in another process.
//
//   collector --make-certificates DIR [--port N] [--port-file FILE]
//             [--wait-millis N] [--status N] [--save-dir DIR] [--crash-dir DIR]
//             [--quiet | --summary] [--misbehave MODE]
//   collector --certificate FILE --key FILE ...
//   collector --plain ...
//   collector --help | --version
//
// It listens on 127.0.0.1, prints one line "collector: listening on
// https://127.0.0.1:<port>/log" (and, with --make-certificates, the CA file
// to trust), then the text of every request it receives (with --summary
// one line each: status, bytes, time), until it gets SIGINT or SIGTERM. --port-file gets the port
// number once listening;
// --save-dir gets every request body as request-NNNNNN.bin. Crash reports
// uploaded to /cr/report are kept in --crash-dir (report-NNNNNN.dmp with
// their fields in report-NNNNNN.txt) and printed. --misbehave answers log
// uploads as a hostile or broken collector does (misbehaving_replies.h):
// endless, endless-chunked, large:BYTES, drip:MILLIS, echo:STATUS or
// refuse-above:BYTES.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "tools/collector/collector.h"
#include "tools/collector/misbehaving_replies.h"
#include "tools/collector/test_certificates.h"

namespace {

std::atomic<bool> stop_requested{false};

void OnStopSignal(int) { stop_requested.store(true); }

constexpr char kUsage[] =
    "usage: collector (--make-certificates DIR | --certificate FILE --key FILE | --plain)\n"
    "                 [--port N] [--port-file FILE] [--wait-millis N] [--status N]\n"
    "                 [--save-dir DIR] [--crash-dir DIR] [--quiet | --summary]\n"
    "                 [--misbehave MODE]\n"
    "       collector --help | --version\n";

int Usage(const char* message) {
  std::fprintf(stderr, "collector: %s\n%s", message, kUsage);
  return 2;
}

// The flags that take a value (the next argument).
bool TakesValue(const std::string& flag) {
  for (const char* name :
       {"--make-certificates", "--certificate", "--key", "--port", "--port-file", "--wait-millis",
        "--status", "--save-dir", "--crash-dir", "--misbehave"}) {
    if (flag == name) return true;
  }
  return false;
}

bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  collector::LogCollector::Options options;
  std::string make_certificates;
  std::string port_file;
  std::string save_dir;
  std::string crash_dir;
  std::string misbehave;
  std::optional<int64_t> wait_millis;
  long long status = 200;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    long long number = 0;
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("collector %s\n", MV_VERSION);
      return 0;
    } else if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--summary") {
      options.summary = true;
    } else if (!TakesValue(arg)) {
      return Usage(("unknown argument " + arg).c_str());
    } else if (!has_value) {
      return Usage(("missing value after " + arg).c_str());
    } else if (arg == "--make-certificates") {
      make_certificates = argv[++i];
    } else if (arg == "--certificate") {
      options.certificates.certificate_file = argv[++i];
    } else if (arg == "--key") {
      options.certificates.key_file = argv[++i];
    } else if (arg == "--port") {
      if (!ParseNumber(argv[++i], 0, 65535, &number)) return Usage("bad --port");
      options.port = static_cast<uint16_t>(number);
    } else if (arg == "--port-file") {
      port_file = argv[++i];
    } else if (arg == "--wait-millis") {
      if (!ParseNumber(argv[++i], INT64_MIN, INT64_MAX, &number)) return Usage("bad --wait-millis");
      wait_millis = number;
    } else if (arg == "--status") {
      if (!ParseNumber(argv[++i], 100, 599, &status)) return Usage("bad --status");
    } else if (arg == "--save-dir") {
      save_dir = argv[++i];
    } else if (arg == "--crash-dir") {
      crash_dir = argv[++i];
    } else if (arg == "--misbehave") {
      misbehave = argv[++i];
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
  std::string error;
  if (!make_certificates.empty()) {
    if (!collector::MakeLoopbackCertificates(make_certificates, "collector", &options.certificates,
                                             &error)) {
      std::fprintf(stderr, "collector: %s\n", error.c_str());
      return 1;
    }
  } else if (options.tls && (options.certificates.certificate_file.empty() ||
                             options.certificates.key_file.empty())) {
    return Usage("TLS needs --make-certificates or --certificate and --key");
  }
  if (!quiet) options.print = &std::cout;

  auto log_collector = collector::LogCollector::Start(options, &error);
  if (log_collector == nullptr) {
    std::fprintf(stderr, "collector: %s\n", error.c_str());
    return 1;
  }
  collector::CrashReportRoute crash_route({crash_dir, quiet ? nullptr : &std::cout});
  log_collector->SetCrashRoute(&crash_route);
  log_collector->SetStatus(static_cast<int>(status));
  log_collector->SetNextRequestWaitMillis(wait_millis);
  if (!misbehave.empty()) {
    collector::LogCollector::Script script;
    if (!collector::MisbehavingScript(misbehave, log_collector.get(), &script)) {
      return Usage(("bad --misbehave mode " + misbehave).c_str());
    }
    if (!save_dir.empty()) return Usage("--misbehave and --save-dir do not go together");
    log_collector->SetScript(std::move(script));
  } else if (!save_dir.empty()) {
    auto counter = std::make_shared<std::atomic<int>>(0);
    log_collector->SetScript([save_dir, counter](const collector::LogCollector::Received& received)
                                 -> std::optional<collector::HttpReply> {
      char name[32];
      std::snprintf(name, sizeof(name), "/request-%06d.bin", counter->fetch_add(1) + 1);
      std::ofstream out(save_dir + name, std::ios::binary);
      out << received.http.body;
      return std::nullopt;
    });
  }
  const std::string scheme = options.tls ? "https" : "http";
  std::cout << "collector: listening on " << scheme << "://127.0.0.1:" << log_collector->port()
            << "/log" << std::endl;
  if (!make_certificates.empty()) {
    std::cout << "collector: trust " << options.certificates.ca_file << std::endl;
  }
  if (!port_file.empty()) {
    const std::string temporary = port_file + ".part";
    {
      std::ofstream out(temporary);
      out << log_collector->port() << "\n";
    }
    std::rename(temporary.c_str(), port_file.c_str());
  }

  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  while (!stop_requested.load()) usleep(100 * 1000);
  log_collector->Stop();
  std::cout << "collector: stopped after " << log_collector->RequestCount() << " requests"
            << std::endl;
  log_collector.reset();
  return 0;
}
