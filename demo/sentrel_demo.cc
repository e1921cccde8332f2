// A host of libsentrel.so: registers the crash handler, sets annotations,
// a stack-trace text and a memory range, sends a simulated crash report,
// lets a child process attach to the same handler and crash, and prints
// the reports it finds and, once the handler has tried to upload them, the
// database's counts.
//
//   sentrel_demo        (the data folder is $XDG_DATA_HOME, else ~/.local/share)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "demo/demo_host.h"
#include "include/sentrel/sentrel.h"

namespace {

constexpr char kProduct[] = "SentrelDemo";
constexpr char kVersion[] = "1.0.0";

std::string ProductFolder() { return demo::DataFolder() + "/Vandrel/" + kProduct; }

// Waits (at most about 10 s) until the handler has tried to upload every
// report: one being uploaded counts neither as pending nor as uploaded.
// Uploads that succeed end the wait at once; reports that stay pending
// (no collector, a refusal) end it after two seconds, time enough for a
// report just written to reach the uploader.
void WaitForUploads(int reports) {
  constexpr int kPollMs = 50;
  constexpr int kUploadedWaitMs = 2000;
  constexpr int kSettledWaitMs = 8000;
  for (int waited = 0; waited < kUploadedWaitMs + kSettledWaitMs; waited += kPollMs) {
    int32_t pending = 0, uploaded = 0, skipped = 0;
    if (!dump_status(&pending, &uploaded, &skipped)) return;
    const bool settled = pending + uploaded + skipped >= reports;
    if (settled && (pending == 0 || waited >= kUploadedWaitMs)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void PrintStatus(const char* when) {
  int32_t pending = 0, uploaded = 0, skipped = 0;
  if (dump_status(&pending, &uploaded, &skipped)) {
    printf("dump_status %s: pending=%d uploaded=%d skipped=%d\n", when, pending, uploaded, skipped);
  } else {
    printf("dump_status %s: not available\n", when);
  }
}

void PrintAnnotations() {
  char** keys = nullptr;
  char** values = nullptr;
  const uint32_t count = get_annotations(&keys, &values);
  std::vector<std::pair<std::string, std::string>> sorted;
  for (uint32_t i = 0; i < count; ++i) {
    sorted.emplace_back(keys[i], values[i]);
    task_mem_free(keys[i]);
    task_mem_free(values[i]);
  }
  task_mem_free(keys);
  task_mem_free(values);
  std::sort(sorted.begin(), sorted.end());
  printf("annotations (%u):\n", count);
  for (const auto& [key, value] : sorted) printf("  %s = %s\n", key.c_str(), value.c_str());
}

int PrintReports() {
  const std::string folder = ProductFolder() + "/Sentrel/Crashkit/reports";
  std::vector<std::string> names;
  if (!demo::ListFiles(folder, ".dmp", &names)) {
    printf("no report folder at %s\n", folder.c_str());
    return 0;
  }
  std::sort(names.begin(), names.end());
  // Reports are minidumps: crashview (or a debugger) reads them.
  for (const std::string& name : names) {
    std::ifstream in(folder + "/" + name, std::ios::binary | std::ios::ate);
    printf("report %s/%s (%lld bytes)\n", folder.c_str(), name.c_str(),
           static_cast<long long>(in.tellg()));
  }
  return static_cast<int>(names.size());
}

// The child: attaches to the parent's handler program and crashes.
int CrashChild(const char* pipe_name) {
  redirect_stderr(kProduct, "sentrel_demo_child.log");
  if (!attach_existing_crash_handler_with_version(pipe_name, kProduct, kVersion)) return 3;
  update_annotation("demo_stage", "child about to crash");
  update_stack_traces("child frame 0: CrashChild\nchild frame 1: main");
  trigger_ud2_crash();
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  demo::SetProgram(argv[0]);
  if (argc == 3 && strcmp(argv[1], "--crash-child") == 0) return CrashChild(argv[2]);

  printf("sentrel demo: data folder %s\n", demo::DataFolder().c_str());
  // Keeps the library's log lines apart from what the demo prints.
  if (redirect_stderr(kProduct, "sentrel_demo.log"))
    printf("log lines go to %s/sentrel_demo.log\n", ProductFolder().c_str());

  const char16_t* keys[] = {u"build", u"channel"};
  const char16_t* values[] = {u"demo-build", u"stable"};
  const bool registered =
      register_crash_handler(u"SentrelDemo", u"1.0.0", keys, values, 2, nullptr, 0);
  printf("register_crash_handler: %s\n", registered ? "true" : "false");
  if (!registered) return 1;

  static char demo_memory[] = "memory the report carries";
  update_annotation("demo_stage", "annotations set");
  update_stack_traces("demo frame 0: main\ndemo frame 1: start");
  printf("add_memory_range: %s\n",
         add_memory_range(demo_memory, sizeof(demo_memory) - 1) ? "true" : "false");
  set_gpu_description("demo renderer on the default adapter");

  char client_id[64];
  get_client_id(client_id, sizeof(client_id));
  char pipe_name[300];
  get_ipc_pipe_name(pipe_name, sizeof(pipe_name));
  printf("client id: %s\npipe name: %s\n", client_id, pipe_name);
  PrintAnnotations();

  PrintStatus("before");
  send_simulated_crash_report();
  printf("send_simulated_crash_report: done\n");

  if (!demo::RunChild({"--crash-child", pipe_name})) {
    printf("the crashing child could not start\n");
    return 1;
  }

  const int reports = PrintReports();
  WaitForUploads(reports);
  PrintStatus("after");
  printf("\nsentrel demo: %d reports\n", reports);
  return reports >= 2 ? 0 : 1;
}
