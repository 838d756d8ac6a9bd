#include "cli/application.h"

#include <cstdio>

namespace shiftpost::cli {

int Main(int argc, char** argv) {
  std::printf("shiftpost version v1.0.11\n");
  return 0;
}

}  // namespace shiftpost::cli
