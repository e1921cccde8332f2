/*
 * Fills protobuf session and record messages with made-up but repeatable values. A batch has one
 * generator, passed by reference through the helpers, and each draw moves its state on. The
 * session parts are drawn first; then a loop draws a time step and a kind for each record and
 * hands the new record to the helper of that kind. The order and number of draws therefore shape
 * the output: adding, dropping or moving one shifts the values drawn after it, so benchmarks and
 * tests would see a different batch for the same seed.
 */
#include "testing/record_batch_fixture.h"

#include <cstdint>
#include <string>

#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"
#include "protos/dist_proc/aggregation/proto/kll-quantiles.pb.h"

namespace mv_testing {
namespace {

namespace m = wireless_vistrel_drelm_morvane;

// A small deterministic generator (the fixture must not depend on the
// library's random source).
class Rng {
 public:
  // The product and the + 1 are computed in 32 bits and wrap. The multiplier is odd, so two
  // different seeds cannot end up with the same state; seed 0 gives state 1.
  explicit Rng(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  uint32_t Next() {
    // Unsigned 64-bit overflow wraps by definition, which is the modulus this linear congruential
    // step relies on.
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 31 bits, because the low bits of such a generator repeat after short periods.
    // Results run from 0 to 2147483647.
    return static_cast<uint32_t>(state_ >> 33);
  }
  // Gives 0 to n - 1. `n` must be positive: zero would divide by zero.
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }

 private:
  uint64_t state_;
};

// The helpers pick from these with a literal Below(6), so a change in the number of entries needs
// the same change there.
constexpr const char* kPackages[] = {"com.example.puzzle.adventure",
                                     "com.example.racing.street.pro",
                                     "org.sample.chess",
                                     "com.example.cards.solitaire.classic",
                                     "net.example.strategy.empires",
                                     "com.example.rpg.legends"};
// Text draws from these with a literal Below(15), which has to match the number of words.
constexpr const char* kWords[] = {"graphics", "device",  "lost",    "context", "timeout",
                                  "restart",  "surface", "swap",    "chain",   "vulkan",
                                  "memory",   "driver",  "adapter", "queue",   "present"};

// The length is drawn first, with both bounds included, then whole words are added until it is
// reached and the surplus is cut off. For a target of 10, "graphics" (8) grows to "graphics lost"
// (13) and ends as "graphics l". The number of draws depends on the words picked.
std::string Text(Rng& rng, int min_len, int max_len) {
  const int target = min_len + rng.Below(max_len - min_len + 1);
  std::string out;
  while (static_cast<int>(out.size()) < target) {
    if (!out.empty()) out += ' ';
    out += kWords[rng.Below(15)];
  }
  out.resize(static_cast<size_t>(target));
  return out;
}

std::string Version(Rng& rng) {
  return std::to_string(1 + rng.Below(30)) + "." + std::to_string(rng.Below(100)) + "." +
         std::to_string(rng.Below(10000)) + "." + std::to_string(rng.Below(1000));
}

// Event codes of the catalogue's blocks.
int64_t EventCode(Rng& rng) {
  // The two arrays pair up by index: a block's codes run from its base + 1 to its base + span, so
  // block 2 gives 30001 to 30232. A new block needs an entry in both and a larger bound in the
  // draw below.
  constexpr int64_t kBases[] = {10000, 20000, 30000, 40000, 50004, 70000, 80000};
  constexpr int64_t kSpans[] = {45, 13, 232, 22, 7, 7, 23};
  const int block = rng.Below(7);
  return kBases[block] + 1 + rng.Below(static_cast<int>(kSpans[block]));
}

// Picks one of three detail forms with equal chance, so that a parser meets small, large and
// nested payloads under the same timing form.
void Instant(Rng& rng, int64_t time, m::Record* r) {
  r->set_event_code(EventCode(rng));
  r->mutable_client_timing_info()->mutable_instant_timing()->set_client_time_usec(time);
  switch (rng.Below(3)) {
    case 0:
      r->mutable_event_details()->set_event_descriptor(rng.Below(1 << 20));
      break;
    case 1:
      // Widened before the multiplication: the product reaches 2147483647000, which 32 bits cannot
      // hold.
      r->mutable_event_details()->set_metric_value(static_cast<int64_t>(rng.Next()) * 1000);
      break;
    default: {
      auto* p = r->mutable_event_details()->mutable_package_details();
      p->set_package_name(kPackages[rng.Below(6)]);
      p->set_version_string(Version(rng));
      p->set_version_code(static_cast<int32_t>(rng.Next() % 900000000));
    }
  }
}

// Here `time` is the start, unlike in the counter, histogram and summary records, where it is the
// end. The end lies up to just under 5 seconds later, so it can pass the start of many following
// records, which are less than 20 ms apart. About half of these records carry a descriptor.
void Elapsed(Rng& rng, int64_t time, m::Record* r) {
  r->set_event_code(EventCode(rng));
  auto* t = r->mutable_client_timing_info()->mutable_elapsed_timing();
  t->set_start_client_time_usec(time);
  t->set_end_client_time_usec(time + rng.Below(5000000));
  if (rng.Below(2) == 0) r->mutable_event_details()->set_event_descriptor(rng.Below(64));
}

// Covers the 60 seconds (60000000 microseconds) up to `time`. The count is at least 1, so no
// counter record reports zero events.
void Counter(Rng& rng, int64_t time, m::Record* r) {
  r->set_event_code(EventCode(rng));
  auto* t = r->mutable_client_timing_info()->mutable_elapsed_timing();
  t->set_start_client_time_usec(time - 60000000);
  t->set_end_client_time_usec(time);
  auto* d = r->mutable_event_details();
  d->set_event_descriptor(rng.Below(256));
  d->set_high_frequency_count(1 + rng.Below(100000));
}

// Makes adjoining buckets from 0 upwards: each range starts where the one before it ended, without
// gaps or overlaps.
void Histogram(Rng& rng, int64_t time, m::Record* r) {
  r->set_event_code(10001 + rng.Below(8));
  auto* t = r->mutable_client_timing_info()->mutable_elapsed_timing();
  t->set_start_client_time_usec(time - 60000000);
  t->set_end_client_time_usec(time);
  const int buckets = 6 + rng.Below(15);
  int64_t start = 0;
  for (int i = 0; i < buckets; ++i) {
    auto* b = r->mutable_event_details()->add_histogram_buckets();
    // Widths grow by about a quarter of the start, so later buckets are coarser, and the 1 keeps
    // the first from being empty. If the first two draws are 10, the buckets are 0 to 11 and, with
    // 1 + 11 / 4 + 10 = 13, 11 to 24.
    const int64_t width = 1 + (start / 4) + rng.Below(50);
    b->set_range_start(start);
    b->set_range_end(start + width);
    b->set_count(1 + rng.Below(500));
    start += width;
  }
}

void Summary(Rng& rng, int64_t time, m::Record* r) {
  r->set_event_code(10013 + rng.Below(2));
  auto* t = r->mutable_client_timing_info()->mutable_elapsed_timing();
  t->set_start_client_time_usec(time - 60000000);
  t->set_end_client_time_usec(time);
  auto* d = r->mutable_event_details();
  d->mutable_emulator_child_process_details()->set_process_type(m::PROCESS_TYPE_GPU);
  d->mutable_emulator_child_process_details()->set_process_tag("gpu-" +
                                                               std::to_string(rng.Below(4)));
  auto* s = d->mutable_statistics();
  // Between 60 and 659. The statistics and the sketch both get this count, so the two agree; the
  // mean, variance and sketch contents are drawn independently of it.
  const int64_t n = 60 + rng.Below(600);
  s->set_num_values(n);
  s->set_mean(rng.Below(100000) / 7.0);
  s->set_scaled_variance(rng.Below(1000000) / 3.0);
  auto* sketch = s->mutable_kll_sketch();
  sketch->set_type(dist_proc::aggregation::KLL_QUANTILES);
  sketch->set_num_values(n);
  auto* kll = sketch->MutableExtension(dist_proc::aggregation::kll_quantiles_state);
  kll->set_k(200);
  kll->set_inv_eps(100);
  kll->set_min(std::string(8, '\x01'));
  kll->set_max(std::string(8, '\x7f'));
  for (int level = 0; level < 2; ++level) {
    std::string packed;
    // Bytes below 128 have a clear top bit, which makes each a complete one-byte varint. Read as
    // packed varints, a level therefore always splits into 40 numbers, whatever was drawn.
    for (int i = 0; i < 40; ++i) packed.push_back(static_cast<char>(rng.Below(128)));
    kll->add_compactors()->set_packed_values(packed);
  }
}

// Picks one of five text-rich detail messages with equal chance. The amount of text varies widely,
// from a package name in a crash to four test results in an audit.
void StringHeavy(Rng& rng, int64_t time, m::Record* r) {
  r->set_event_code(EventCode(rng));
  r->mutable_client_timing_info()->mutable_instant_timing()->set_client_time_usec(time);
  auto* d = r->mutable_event_details();
  switch (rng.Below(5)) {
    case 0: {
      auto* hw = d->mutable_hw_details();
      auto* gpu = hw->add_gpus();
      gpu->set_gpu_name("Example Graphics " + std::to_string(1000 + rng.Below(9000)) + " Ti");
      gpu->set_gpu_driver_version(Version(rng));
      // 1, 2, 4 or 8 GiB. The shift reaches 33, so the 1 has to be 64 bits wide.
      gpu->set_gpu_adapter_ram_bytes(uint64_t{1} << (30 + rng.Below(4)));
      auto* cpu = hw->add_cpus();
      cpu->set_cpu_manufacturer("GenuineExample");
      cpu->set_cpu_version("Example Core i" + std::to_string(3 + rng.Below(7)) + "-" +
                           std::to_string(10000 + rng.Below(4000)) + "K");
      cpu->set_num_cores(4 + rng.Below(12));
      auto* audio = hw->add_audio_devices();
      audio->set_device_name("Speakers (" + Text(rng, 10, 30) + ")");
      audio->set_driver_version(Version(rng));
      audio->set_driver_provider_name("Example Audio Inc.");
      break;
    }
    case 1: {
      auto* exit = d->mutable_emulator_exit_details();
      exit->set_emulator_uptime_ms(rng.Next());
      exit->set_pcs_foreground_package_name(kPackages[rng.Below(6)]);
      exit->set_stopping_reason(rng.Below(20));
      exit->set_misc_img_contents(Text(rng, 80, 200));
      // Zero or negative, down to -299, so the encoding of negative numbers is covered too.
      exit->set_exit_code(-static_cast<int64_t>(rng.Below(300)));
      break;
    }
    case 2: {
      auto* audit = d->mutable_self_audit_execution_details();
      audit->set_package_name(kPackages[rng.Below(6)]);
      audit->set_version_code(std::to_string(rng.Next()));
      for (int i = 0; i < 4; ++i) {
        auto* test = audit->add_test_results();
        test->set_test_id("audit." + Text(rng, 12, 28));
        test->set_did_pass(rng.Below(5) != 0);
      }
      break;
    }
    case 3: {
      auto* vulkan = d->mutable_vulkan_details();
      for (int i = 0; i < 3; ++i) {
        vulkan->add_implicit_instance_layers("VK_LAYER_EXAMPLE_" + Text(rng, 10, 24));
      }
      break;
    }
    default: {
      auto* crash = d->mutable_crash_details();
      // Up to just under a second before the record's own time, as a crash is reported after it
      // happened.
      crash->set_crash_timestamp_usec(time - rng.Below(1000000));
      crash->set_crash_package_name(kPackages[rng.Below(6)]);
      crash->set_is_platform_crash(rng.Below(10) == 0);
    }
  }
}

// Mostly fixed values; only the two versions and the flag names come from the generator. Those
// draws precede the first record's, so changing them changes the records as well.
void SessionParts(Rng& rng, m::MorvaneRecordBatch* batch) {
  auto* info = batch->mutable_session_info();
  info->set_session_id("qhzkbwmxtrplvaocnsyfejdgiuqhzkbwmxtr");
  // The same value from which MakeRecordBatch starts its clock; keep the two equal so that the
  // clock never runs before the session start.
  info->set_client_start_time_usec(1798380000000000);
  auto* inv = batch->mutable_session_invariants();
  inv->mutable_os()->set_os_version("10.0.22631");
  inv->mutable_os()->set_os_build("22631.4169");
  inv->mutable_release()->set_app_version(Version(rng));
  inv->mutable_release()->set_release_channel(m::RELEASE_CHANNEL_PROD);
  auto* cpu = inv->mutable_cpu();
  cpu->set_num_cores(8);
  cpu->set_num_logical_processors(16);
  cpu->set_cpu_manufacturer("GenuineExample");
  cpu->set_cpu_version("Example Core i7-12700K");
  auto* gpu = inv->mutable_gpu();
  gpu->set_gpu_name("Example Graphics 3070 Ti");
  gpu->set_gpu_driver_version(Version(rng));
  gpu->set_gpu_adapter_vram_bytes(int64_t{8} << 30);
  inv->mutable_disk()->set_interface_type(m::NVME);
  inv->mutable_disk()->set_disk_size_bytes(int64_t{1} << 40);
  inv->mutable_memory()->set_memory_size_bytes(int64_t{32} << 30);
  inv->mutable_locale()->set_country_code("US");
  inv->mutable_locale()->set_language_code("en-US");
  inv->mutable_hypervisor()->set_hypervisor_type(m::HypervisorInvariants::WHPX);
  inv->set_machine_tier(m::MACHINE_TIER_GOLD);
  for (int i = 0; i < 4; ++i) {
    inv->mutable_static_flags()->add_enabled_static_flag_names("StaticFlag" + Text(rng, 8, 20));
  }
}

}  // namespace

// With `records` zero or negative the batch holds the session parts alone. As draws are
// sequential, a longer batch with the same seed begins with the records of a shorter one.
wireless_vistrel_drelm_morvane::MorvaneRecordBatch MakeRecordBatch(int records, uint32_t seed) {
  Rng rng(seed);
  m::MorvaneRecordBatch batch;
  SessionParts(rng, &batch);
  int64_t time = 1798380000000000;
  for (int i = 0; i < records; ++i) {
    // Steps of 0 to 19999 microseconds: the clock never goes back, and two records may share a
    // time. At about 10 ms a step, 10000 records span some 100 seconds.
    time += rng.Below(20000);
    m::Record* r = batch.add_records();
    const int kind = rng.Below(100);
    // The limits are cumulative, so the order of the tests matters: a kind of 47 fails the first
    // and passes the second, which gives elapsed records 55 - 40 = 15 in 100.
    if (kind < 40) {
      Instant(rng, time, r);
    } else if (kind < 55) {
      Elapsed(rng, time, r);
    } else if (kind < 65) {
      Counter(rng, time, r);
    } else if (kind < 75) {
      Histogram(rng, time, r);
    } else if (kind < 80) {
      Summary(rng, time, r);
    } else {
      StringHeavy(rng, time, r);
    }
  }
  return batch;
}

// Protobuf returns an empty string here if serializing fails.
std::string SerializedRecordBatch(int records, uint32_t seed) {
  return MakeRecordBatch(records, seed).SerializeAsString();
}

}  // namespace mv_testing
