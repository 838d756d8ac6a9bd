#!/usr/bin/env bash
# Installs dependencies, builds with warnings as errors and runs every test.
#   scripts/test.sh              the normal suite
#   scripts/test.sh --sanitize   the same suite under AddressSanitizer + UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

mode=${1:-}
case "$mode" in
  "") BUILD_DIR=build; flags=(-DSHIFTPOST_WERROR=ON) ;;
  --sanitize) BUILD_DIR=build-asan; flags=(-DSHIFTPOST_WERROR=ON -DSHIFTPOST_SANITIZE=ON -DSHIFTPOST_BENCH=OFF) ;;
  *) echo "usage: $0 [--sanitize]" >&2; exit 2 ;;
esac

BUILD_DIR=$BUILD_DIR scripts/build.sh "${flags[@]}"
cd "$BUILD_DIR"
ctest --output-on-failure -j"${JOBS:-2}" --timeout 900
