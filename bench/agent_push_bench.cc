// Cost of one agent push of a 10 KB log batch, split into its steps:
// identity lookup, serialisation, compression and the region append, plus
// the whole push and zlib's own compressor as the reference for ours.
//
//   agent_push_bench --sem NAME --shm NAME --cache FILE [benchmark flags]
//
// The semaphore and region must exist (bench/agent_push.sh runs the
// host-agent simulator for that); without them the append and push
// benchmarks report an error. The cache file holds a fresh address record,
// as it does on a host after the first push.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/identity.h"
#include "agent/ipc/vardin_ipc.h"
#include "agent/push.h"

namespace shiftpost::agent {
namespace {

namespace pb = velt::corvane::agent;

VardinTarget& Target() {
  static VardinTarget t;
  return t;
}

// About 10 KB of upgrade-log-like lines, the size of one default batch.
pb::LogEntry Batch() {
  static const char* kWords[] = {"Running", "actor",  "checking", "repository", "package", "kernel", "module", "done",
                                 "warning", "config", "migrate",  "service",    "target",  "stage",  "rpm"};
  std::mt19937 rng(42);
  std::string text;
  for (int line = 0; text.size() < 10240; ++line) {
    text +=
        "2026-05-20 10:" + std::to_string(10 + line % 50) + ":" + std::to_string(10 + line % 49) + " leapp.workflow:";
    for (int w = 0; w < 12; ++w) {
      text += ' ';
      text += kWords[rng() % 15];
      if (rng() % 4 == 0) text += std::to_string(rng() % 100000);
    }
    text += '\n';
  }
  pb::LogEntry e;
  e.set_ts_ns(123456789);
  e.set_seq(1);
  e.set_name("leapp");
  auto& tags = *e.mutable_tags();
  tags["shiftpost_ver"] = "v1.0.11";
  tags["uuid"] = "0d1e2f3a-task";
  tags["status"] = "running";
  tags["stage"] = "upgrade";
  tags["step"] = "3";
  tags["cost_time"] = "12";
  e.set_value(text);
  return e;
}

std::string Envelope(const pb::LogEntry& e) {
  pb::PluginData env;
  env.set_name("shiftpost");
  env.set_version("v1.0.11");
  (*env.mutable_attr())["ip"] = "10.1.2.3";
  (*env.mutable_attr())["uuid"] = "SN-1";
  env.set_ip("10.1.2.3");
  env.set_data_type(pb::CVLogsType);
  env.add_data(SerializeEntry(e));
  return env.SerializeAsString();
}

void BM_IdentityLookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getIpAndUUID(Target().identity));
}

void BM_Serialize(benchmark::State& state) {
  pb::LogEntry e = Batch();
  for (auto _ : state) benchmark::DoNotOptimize(Envelope(e));
  state.SetBytesProcessed(state.iterations() * e.value().size());
}

void BM_Compress(benchmark::State& state) {
  std::string raw = Envelope(Batch());
  for (auto _ : state) benchmark::DoNotOptimize(zlibCompress(raw));
  state.SetBytesProcessed(state.iterations() * raw.size());
}

// The reference: zlib itself at the same level, with one stream reused
// through deflateReset so that only compression is measured, not the set-up
// of a fresh 256 KiB state per call.
void BM_CompressZlibReference(benchmark::State& state) {
  std::string raw = Envelope(Batch());
  z_stream zs{};
  deflateInit(&zs, 6);
  std::string out(deflateBound(&zs, raw.size()), '\0');
  for (auto _ : state) {
    deflateReset(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
      state.SkipWithError("deflate did not finish");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&zs);
  state.SetBytesProcessed(state.iterations() * raw.size());
}

// Appends; a full region (the simulator drains on its own clock) is waited
// out with the clock stopped and counted.
void BM_RegionAppend(benchmark::State& state) {
  std::string payload = zlibCompress(Envelope(Batch())).value;
  const VardinTarget& t = Target();
  int64_t full = 0;
  for (auto _ : state) {
    int32_t rc =
        PushVardinData(t.sem_name.c_str(), t.shm_name.c_str(), payload.data(), static_cast<int32_t>(payload.size()));
    while (rc == kPushRegionFull) {
      state.PauseTiming();
      ++full;
      rc = PushVardinData(t.sem_name.c_str(), t.shm_name.c_str(), payload.data(), static_cast<int32_t>(payload.size()));
      state.ResumeTiming();
    }
    if (rc != 0) {
      state.SkipWithError("append failed: is the simulator running?");
      break;
    }
  }
  state.counters["region_full_waits"] = static_cast<double>(full);
}

void BM_PushLogsData(benchmark::State& state) {
  std::vector<pb::LogEntry> entries = {Batch()};
  int64_t refused = 0;
  for (auto _ : state) {
    std::map<std::string, std::string> attr;
    if (PushLogsData(Target(), "shiftpost", "v1.0.11", "", &attr, entries) != 0) ++refused;
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_IdentityLookup);
BENCHMARK(BM_Serialize);
BENCHMARK(BM_Compress);
BENCHMARK(BM_CompressZlibReference);
BENCHMARK(BM_RegionAppend);
BENCHMARK(BM_PushLogsData);

}  // namespace
}  // namespace shiftpost::agent

int main(int argc, char** argv) {
  auto& t = shiftpost::agent::Target();
  // Our flags are taken out before the benchmark library sees the rest.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--sem" || a == "--shm" || a == "--cache") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--sem") t.sem_name = v;
      if (a == "--shm") t.shm_name = v;
      if (a == "--cache") t.identity.cache_file = v;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (t.identity.cache_file == shiftpost::agent::IdentityPaths{}.cache_file) {
    std::fprintf(stderr, "usage: %s --sem NAME --shm NAME --cache FILE [benchmark flags]\n", argv[0]);
    return 2;
  }
  std::ofstream(t.identity.cache_file) << "10.1.2.3," << std::time(nullptr);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
