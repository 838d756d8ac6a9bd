// Throughput of the store client's CRC-64 beside two references measured in
// the same run: liblzma's CRC-64 of the same parameter set (loaded at run
// time, so the program itself does not depend on it) and a read pass over
// as much memory (what "memory speed" means on this machine).
//
//   crc64_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "kob/digest.h"

namespace shiftpost::kob {
namespace {

constexpr size_t kBytes = 64 << 20;  // larger than any cache

const std::string& Data() {
  static const std::string* data = [] {
    auto* s = new std::string(kBytes, '\0');
    std::mt19937_64 gen(1);
    for (size_t i = 0; i + 8 <= s->size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(s->data() + i, &v, 8);
    }
    return s;
  }();
  return *data;
}

using LzmaCrc64 = uint64_t (*)(const uint8_t*, size_t, uint64_t);

LzmaCrc64 Lzma() {
  static LzmaCrc64 fn = [] {
    void* lib = ::dlopen("liblzma.so.5", RTLD_NOW);
    return lib ? reinterpret_cast<LzmaCrc64>(::dlsym(lib, "lzma_crc64")) : nullptr;
  }();
  return fn;
}

void BM_Crc64(benchmark::State& state) {
  const std::string& d = Data();
  for (auto _ : state) benchmark::DoNotOptimize(Crc64::Update(0, d.data(), d.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_LzmaCrc64(benchmark::State& state) {
  LzmaCrc64 fn = Lzma();
  if (fn == nullptr) {
    state.SkipWithError("liblzma.so.5 not found");
    return;
  }
  const std::string& d = Data();
  if (fn(reinterpret_cast<const uint8_t*>(d.data()), d.size(), 0) != Crc64::Update(0, d.data(), d.size())) {
    state.SkipWithError("liblzma disagrees on the CRC");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(fn(reinterpret_cast<const uint8_t*>(d.data()), d.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

// glibc's vectorised memchr over as many bytes that never match: the rate
// at which this machine can stream memory through one core.
void BM_ReadPass(benchmark::State& state) {
  static const std::string* zeros = new std::string(kBytes, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(zeros->data(), 1, zeros->size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zeros->size()));
}

BENCHMARK(BM_Crc64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaCrc64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace shiftpost::kob

BENCHMARK_MAIN();
