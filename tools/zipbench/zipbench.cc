// Runs the zip stage of push-dir on its own, for the benchmark that sets it
// beside a reference archiver:  zipbench ARCHIVE SOURCE...
// Prints nothing of its own; exits 1 with the error on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "common/zip.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zipbench ARCHIVE SOURCE...\n");
    return 2;
  }
  std::vector<std::string> sources(argv + 2, argv + argc);
  shiftpost::Result<std::string> zipped = shiftpost::ZipFiles(argv[1], sources);
  if (!zipped.ok()) {
    std::fprintf(stderr, "%s\n", zipped.err.message().c_str());
    return 1;
  }
  return 0;
}
