// The command-line parser on arbitrary argument vectors: NUL-separated
// arguments, every action replaced by one that reads all its options.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/flags.h"

using shiftpost::cli::App;
using shiftpost::cli::Context;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process: every command's action is swapped for one that reads each flag it
  // declares, plus log-row-size and debug, then returns a default Error.
  static App app = [] {
    App a = shiftpost::cli::NewApp();
    for (auto& c : a.commands) {
      c.action = [&c](const Context& ctx) {
        for (const auto& f : c.flags) (void)ctx.String(f.name);
        (void)ctx.Int("log-row-size");
        (void)ctx.Bool("debug");
        return shiftpost::Error();
      };
    }
    return a;
  }();
  std::vector<std::string> args{"shiftpost"};
  std::string cur;
  // NUL bytes split arguments, so "a\0\0b" gives "a", "", "b".
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  // The last piece is always pushed, so empty input adds one empty argument.
  args.push_back(cur);
  // Opened once; both output streams are discarded.
  static FILE* sink = std::fopen("/dev/null", "w");
  shiftpost::cli::Run(app, args, sink, sink);
  return 0;
}
