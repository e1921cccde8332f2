// A host of libdravolk.so: describes the machine as session invariants,
// records a game launch with its package, a timed launch step, a finished
// duration, a counter, frame times into their histogram and read rates into
// a summarized metric, then shuts the recorder down, which cuts the batch
// and prints it through the debug transport on standard output, and ends
// with a summary of that batch for people.
//
//   dravolk_demo        (reads the registry store at $DRAVOLK_REGISTRY_ROOT;
//                        with no LogSource there, batches are printed)
//
// Nothing is uploaded: without a log source the recorder keeps its debug
// transport.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo/batch_summary.h"
#include "include/dravolk/dravolk.h"

namespace {

// Event codes of the catalogue.
constexpr int64_t kLaunchGameStart = 30004;
constexpr int64_t kLaunchGameSucceeded = 30005;
constexpr int64_t kEmulatorFrameTime = 10008;      // histogram, milliseconds
constexpr int64_t kEmulatorProcessIoRead = 10013;  // summarized, bytes per second
constexpr int64_t kEmulatorGraphicsFreeze = 10009;

void SleepMillis(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

}  // namespace

int main() {
  set_os_invariants("Windows 11 Pro", "22631.3007");
  set_release_invariants("10.1.2024.1");
  set_cpu_invariants("GenuineDemo", "Family 6 Model 154", 8, 16, 16);
  set_memory_invariants(int64_t{32} << 30, 4800, "DEMO-DDR5");
  set_disk_invariants("NVME", int64_t{1} << 40);
  set_hypervisor_invariants("WHPX", "10.0.22631");
  set_locale_invariants("NZ", "en");

  add_instant_event_with_package_details(kLaunchGameStart, "com.example.puzzle", "1.4.2", 142);
  const int64_t launch = start_duration_event(kLaunchGameSucceeded);
  SleepMillis(25);
  end_duration_event(launch);
  add_duration_event(kEmulatorGraphicsFreeze, 1500);
  increment_high_frequency_event_step(kEmulatorGraphicsFreeze, 3);

  for (int64_t frame_ms : {16, 16, 17, 33, 16, 48, 120, 16, 17, 2500}) {
    increment_histogram_metric(kEmulatorFrameTime, frame_ms);
  }
  for (int64_t rate = 1000; rate <= 100000; rate += 1000) {
    increment_summarized_metric(kEmulatorProcessIoRead, rate);
  }
  set_dorrick_cookie("demo-device-cookie");

  // Cuts the last batch at once and prints it.
  shutdown_recorder();
  fflush(stdout);

  const int64_t invariants = get_session_invariants(nullptr, 0);
  std::vector<char> text(1 << 16);
  get_last_batch_debug_string(text.data(), static_cast<int32_t>(text.size()));
  std::printf("\n%s", demo::SummarizeBatchText(text.data()).c_str());
  std::printf("dravolk demo: one batch of %zu characters, %lld bytes of session invariants\n",
              std::string(text.data()).size(), static_cast<long long>(invariants));
  return 0;
}
