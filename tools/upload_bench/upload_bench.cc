// upload-bench: drives the upload engine for bench/upload.sh.
//
//   upload-bench upload --url URL --file PATH --key KEY [--workers N] [--part-size-mb N]
//       Uploads PATH under KEY the way the program's own road does (content
//       type application/octet-stream, automatic part size, one worker,
//       whole-file CRC-64 check) and prints "seconds bytes".
//       The store account comes from KOB_SECRET_ID and KOB_SECRET_KEY.
//   upload-bench crc --file PATH [--passes N]
//       Computes the whole-file CRC-64 the way an upload does, N times, and
//       prints the best "seconds bytes".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "kob/digest.h"
#include "tools/common/engine_driver.h"

namespace shiftpost::kob {
namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  return flags;
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int RunUpload(std::map<std::string, std::string> flags) {
  auto client = DriverClient("upload-bench", flags["--url"]);
  if (client == nullptr) return 2;
  FileUploadOptions opt = DriverUploadOptions(flags);

  auto start = Clock::now();
  UploadOutcome out = Upload(client->Object, Context::Background(), flags["--key"], flags["--file"], &opt);
  double seconds = Since(start);
  if (!out.err.ok()) {
    std::fprintf(stderr, "upload-bench: %s\n", out.err.message().c_str());
    return 1;
  }
  auto size = SplitFileIntoChunks(flags["--file"], 0).total;
  std::printf("%.6f %lld\n", seconds, static_cast<long long>(size));
  return 0;
}

int RunCrc(std::map<std::string, std::string> flags) {
  int passes = flags.count("--passes") ? std::atoi(flags["--passes"].c_str()) : 3;
  double best = 0;
  int64_t bytes = 0;
  for (int i = 0; i < passes; ++i) {
    auto file = FileReader::Open(flags["--file"]);
    if (!file.ok()) {
      std::fprintf(stderr, "upload-bench: %s\n", file.err.message().c_str());
      return 1;
    }
    auto start = Clock::now();
    auto crc = calCRC64(file.value.get());
    double seconds = Since(start);
    if (!crc.ok()) {
      std::fprintf(stderr, "upload-bench: %s\n", crc.err.message().c_str());
      return 1;
    }
    bytes = file.value->KindLength().value;
    if (i == 0 || seconds < best) best = seconds;
  }
  std::printf("%.6f %lld\n", best, static_cast<long long>(bytes));
  return 0;
}

}  // namespace
}  // namespace shiftpost::kob

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "upload") return shiftpost::kob::RunUpload(shiftpost::kob::Flags(argc, argv));
  if (mode == "crc") return shiftpost::kob::RunCrc(shiftpost::kob::Flags(argc, argv));
  std::fprintf(stderr, "usage: upload-bench upload|crc --file PATH ...\n");
  return 2;
}
