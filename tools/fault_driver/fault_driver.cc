// fault-driver: one upload through the upload engine, for the fault tests.
//
//   fault-driver --url URL --file PATH --key KEY [--part-size-mb N]
//                [--workers N] [--resume] [--timeout-ms N]
//
// Stores PATH under KEY the way the program's own road does (content type
// application/octet-stream, whole-file CRC-64 check), with the given part
// size, worker count and resumption; --timeout-ms replaces the 100 s limit
// of each exchange. The store account comes from
// KOB_SECRET_ID and KOB_SECRET_KEY, so the key never shows in the process
// list. Prints "stored KEY" and exits 0 on success; prints the error on
// standard error and exits 1 on failure; 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tools/common/engine_driver.h"

namespace shiftpost::kob {
namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fault-driver --url URL --file PATH --key KEY [--part-size-mb N] "
               "[--workers N] [--resume] [--timeout-ms N]\n");
  return 2;
}

int Run(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  bool resume = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--resume") {
      resume = true;
    } else if (a.starts_with("--") && i + 1 < argc) {
      flags[a] = argv[++i];
    } else {
      return Usage();
    }
  }
  if (!flags.count("--url") || !flags.count("--file") || !flags.count("--key")) return Usage();
  std::chrono::milliseconds timeout = std::chrono::seconds(100);
  if (flags.count("--timeout-ms")) timeout = std::chrono::milliseconds(std::atoll(flags["--timeout-ms"].c_str()));
  auto client = DriverClient("fault-driver", flags["--url"], timeout);
  if (client == nullptr) return 2;
  FileUploadOptions opt = DriverUploadOptions(flags);
  opt.Resume = resume;

  UploadOutcome out = Upload(client->Object, Context::Background(), flags["--key"], flags["--file"], &opt);
  if (!out.err.ok()) {
    std::fprintf(stderr, "fault-driver: %s\n", out.err.message().c_str());
    return 1;
  }
  std::printf("stored %s\n", out.result->Key.c_str());
  return 0;
}

}  // namespace
}  // namespace shiftpost::kob

int main(int argc, char** argv) { return shiftpost::kob::Run(argc, argv); }
