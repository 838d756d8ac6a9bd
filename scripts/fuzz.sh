#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a while.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# New interesting inputs are merged into tests/fuzz/corpus/<target>/ (kept in
# the repository, replayed by the normal test run); crashes and hangs are left
# in build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
seconds=${1:-600}
shift || true
BUILD_DIR=build-fuzz
CC=clang CXX=clang++ cmake -S . -B $BUILD_DIR -DSHIFTPOST_FUZZ=ON -DSHIFTPOST_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*_fuzz.cc; do
    n=$(basename "$src" _fuzz.cc)
    targets+=("$n")
  done
fi
for t in "${targets[@]}"; do
  cmake --build $BUILD_DIR -j"${JOBS:-2}" --target fuzz_$t
  mkdir -p $BUILD_DIR/findings/$t $BUILD_DIR/work/$t tests/fuzz/corpus/$t
  echo "== fuzz_$t for ${seconds}s"
  $BUILD_DIR/tests/fuzz/fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=$BUILD_DIR/findings/$t/ $BUILD_DIR/work/$t tests/fuzz/corpus/$t || true
  # Keep only the inputs that add coverage.
  $BUILD_DIR/tests/fuzz/fuzz_$t -merge=1 tests/fuzz/corpus/$t $BUILD_DIR/work/$t >/dev/null 2>&1 || true
  ls $BUILD_DIR/findings/$t
done
