#!/usr/bin/env bash
# Builds in Release mode and runs every benchmark script in bench/. Each
# script measures shiftpost and a reference tool in the same run and prints
# its figures as a ratio against that reference.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build-bench} scripts/build.sh -DCMAKE_BUILD_TYPE=Release
export BUILD_DIR=$(cd "${BUILD_DIR:-build-bench}" && pwd)
status=0
for b in bench/*.sh; do
  [ -e "$b" ] || continue
  echo "== $(basename "$b" .sh)"
  bash "$b" || { echo "benchmark $b failed"; status=1; }
done
exit $status
