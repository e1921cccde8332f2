// The upload client's hot paths: the in-memory log store and the building of
// one upload request, each beside a plain peer in the same run.
//
// Workloads:
//   BM_StoreFillAndDrain          add 100,000 events (1 KiB batches), then take
//                                 and remove sets of 1000 until empty
//   BM_DequeFillAndDrain          peer: std::mutex + std::deque, the same
//                                 events moved in, sets of 1000 copied out
//   BM_StoreTakeSet/threads:N     take a set of the 1000 oldest of 100,000
//                                 stored events (1 KiB each) from 1 and 8
//                                 threads at once (the store's shared lock)
//   BM_CopySetBytes/threads:N        peer: copies of the same 1000 events' bytes (strings)
//                                 under a std::shared_mutex reader lock
//   BM_BuildAndSerializeRequest   BuildLogRequest of 1000 events of 10 KiB each
//                                 plus SerializeAsString (about 10 MB)
//   BM_BuildRequest               BuildLogRequest alone (the copies of the events)
//   BM_SerializeRequestReused     SerializeToString of the built request into a
//                                 string reused across iterations (no fresh
//                                 memory: the serializer's own cost)
//   BM_MemcpyRequestBytes         peer: memcpy of the serialized request's bytes
//                                 into a buffer reused across iterations
//   BM_CopyRequestBytes           peer: the same bytes copied into a new string
//                                 each iteration (fresh memory, like the build)
// Counters: items (events) per second, bytes per second.

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "drelmlog/cplusplus/portable_mirrox_uploader.h"
#include "drelmlog/cplusplus/proto/log_context_util.h"
#include "drelmlog/cplusplus/scripted_http_client.h"
#include "drelmlog/cplusplus/store/in_memory_log_store.h"

namespace wireless_vistrel_drelm_drelmlog {
namespace {

constexpr int kStored = 100000;
constexpr int kSetSize = 1000;

LogContext Context() {
  LogContext context = cplusplus::proto::LogContextForLogSource(LogSourceEnum::MORVANE_RECORDER);
  context.mutable_client_info()->mutable_morvane_client_info()->set_build_version("5.21.0.1");
  return context;
}

std::unique_ptr<LogEvent> Event(int64_t time_ms, size_t batch_bytes) {
  auto event = std::make_unique<LogEvent>();
  event->set_event_time_ms(time_ms);
  event->set_source_extension(std::string(batch_bytes, static_cast<char>('a' + time_ms % 26)));
  return event;
}

void BM_StoreFillAndDrain(benchmark::State& state) {
  std::vector<std::unique_ptr<LogEvent>> events;
  for (auto _ : state) {
    state.PauseTiming();
    events.clear();
    for (int i = 0; i < kStored; ++i) events.push_back(Event(i, 1024));
    InMemoryLogStore store({Context(), kSetSize});
    state.ResumeTiming();
    for (auto& event : events) store.AddLogEvent(std::move(event)).IgnoreError();
    for (;;) {
      auto set = store.GetNextLogEventSet();
      if (*set == nullptr) break;
      benchmark::DoNotOptimize((*set)->log_events().data());
      store.RemoveLogEventSet(std::move(*set));
    }
  }
  state.SetItemsProcessed(state.iterations() * kStored);
}
BENCHMARK(BM_StoreFillAndDrain)->Unit(benchmark::kMillisecond);

void BM_DequeFillAndDrain(benchmark::State& state) {
  std::vector<std::unique_ptr<LogEvent>> events;
  for (auto _ : state) {
    state.PauseTiming();
    events.clear();
    for (int i = 0; i < kStored; ++i) events.push_back(Event(i, 1024));
    std::mutex mu;
    std::deque<std::unique_ptr<LogEvent>> queue;
    state.ResumeTiming();
    for (auto& event : events) {
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(std::move(event));
    }
    for (;;) {
      std::vector<LogEvent> set;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (queue.empty()) break;
        const size_t n = std::min<size_t>(kSetSize, queue.size());
        set.reserve(n);
        for (size_t i = 0; i < n; ++i) set.push_back(*queue[i]);
      }
      benchmark::DoNotOptimize(set.data());
      std::lock_guard<std::mutex> lock(mu);
      for (size_t i = 0; i < set.size(); ++i) queue.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations() * kStored);
}
BENCHMARK(BM_DequeFillAndDrain)->Unit(benchmark::kMillisecond);

InMemoryLogStore* FullStore() {
  static InMemoryLogStore* const store = [] {
    auto* s = new InMemoryLogStore({Context(), kSetSize});
    for (int i = 0; i < kStored; ++i) s->AddLogEvent(Event(i, 1024)).IgnoreError();
    return s;
  }();
  return store;
}

void BM_StoreTakeSet(benchmark::State& state) {
  InMemoryLogStore* store = FullStore();
  for (auto _ : state) {
    auto set = store->GetNextLogEventSet();
    benchmark::DoNotOptimize((*set)->log_events().data());
  }
  state.SetItemsProcessed(state.iterations() * kSetSize);
}
BENCHMARK(BM_StoreTakeSet)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CopySetBytes(benchmark::State& state) {
  static std::shared_mutex mu;
  static const std::vector<std::string>* const source = [] {
    auto* v = new std::vector<std::string>;
    for (int i = 0; i < kSetSize; ++i) v->push_back(Event(i, 1024)->SerializeAsString());
    return v;
  }();
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> lock(mu);
    std::vector<std::string> copy(*source);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * kSetSize);
}
BENCHMARK(BM_CopySetBytes)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

class ThousandBigEvents : public LogEventSet {
 public:
  ThousandBigEvents() {
    for (int i = 0; i < kSetSize; ++i) events_.push_back(*Event(i, 10 * 1024));
  }
  const std::vector<LogEvent>& log_events() const override { return events_; }
  const std::vector<std::string>& serialized_log_events() const override { return none_; }

 private:
  std::vector<LogEvent> events_;
  std::vector<std::string> none_;
};

void BM_BuildAndSerializeRequest(benchmark::State& state) {
  ThousandBigEvents set;
  const LogContext context = Context();
  PortableMirroxUploader uploader(
      std::make_unique<ScriptedHttpClient>(), [] { return ""; },
      "https://log.morvane.example/log?hasfast=true");
  size_t bytes = 0;
  for (auto _ : state) {
    LogRequest request;
    uploader.BuildLogRequest(context, &set, &request);
    std::string body = request.SerializeAsString();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["request_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndSerializeRequest)->Unit(benchmark::kMillisecond);

void BM_BuildRequest(benchmark::State& state) {
  ThousandBigEvents set;
  const LogContext context = Context();
  PortableMirroxUploader uploader(
      std::make_unique<ScriptedHttpClient>(), [] { return ""; },
      "https://log.morvane.example/log?hasfast=true");
  for (auto _ : state) {
    LogRequest request;
    uploader.BuildLogRequest(context, &set, &request);
    benchmark::DoNotOptimize(request.log_event_size());
  }
  state.SetItemsProcessed(state.iterations() * kSetSize);
}
BENCHMARK(BM_BuildRequest)->Unit(benchmark::kMillisecond);

void BM_SerializeRequestReused(benchmark::State& state) {
  ThousandBigEvents set;
  PortableMirroxUploader uploader(
      std::make_unique<ScriptedHttpClient>(), [] { return ""; },
      "https://log.morvane.example/log?hasfast=true");
  LogRequest request;
  uploader.BuildLogRequest(Context(), &set, &request);
  std::string body;
  for (auto _ : state) {
    request.SerializeToString(&body);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SerializeRequestReused)->Unit(benchmark::kMillisecond);

void BM_MemcpyRequestBytes(benchmark::State& state) {
  ThousandBigEvents set;
  PortableMirroxUploader uploader(
      std::make_unique<ScriptedHttpClient>(), [] { return ""; },
      "https://log.morvane.example/log?hasfast=true");
  LogRequest request;
  uploader.BuildLogRequest(Context(), &set, &request);
  const std::string in = request.SerializeAsString();
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MemcpyRequestBytes)->Unit(benchmark::kMillisecond);

void BM_CopyRequestBytes(benchmark::State& state) {
  ThousandBigEvents set;
  PortableMirroxUploader uploader(
      std::make_unique<ScriptedHttpClient>(), [] { return ""; },
      "https://log.morvane.example/log?hasfast=true");
  LogRequest request;
  uploader.BuildLogRequest(Context(), &set, &request);
  const std::string in = request.SerializeAsString();
  for (auto _ : state) {
    std::string out(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CopyRequestBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wireless_vistrel_drelm_drelmlog

BENCHMARK_MAIN();
