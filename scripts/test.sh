#!/usr/bin/env bash
# Installs dependencies, builds with warnings as errors and runs the tests.
#   scripts/test.sh              every suite: the release binary and the normal
#                                suite with its tests, then ASan+UBSan, then TSan
#   scripts/test.sh --quick      the normal suite
#   scripts/test.sh --release    the release binary (scripts/release.sh --verify:
#                                built twice, same bytes), then
#                                the normal suite with the release binary's tests
#   scripts/test.sh --sanitize   the whole suite under AddressSanitizer + UBSan
#   scripts/test.sh --tsan       the threaded units under ThreadSanitizer
# Exits non-zero when any suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# The end-to-end tests make private mount namespaces and mount in them, which
# only root may do; say so before installing or building anything rather than
# after a long build.
if [[ "$(id -u)" -ne 0 ]]; then
  echo "$0: the tests need root (they mount in private namespaces); run them as root, e.g. sudo $0${*:+ $*}" >&2
  exit 1
fi

# End-to-end tests bind their own folders over /tmp inside a private mount
# namespace, which would hide a checkout (and its build) that lives under
# /tmp. Such a checkout is tested from a copy outside /tmp.
if [[ "$(pwd)" == /tmp/* && -z "${SHIFTPOST_TEST_COPY:-}" ]]; then
  copy=/var/tmp/shiftpost-test/$(basename "$(pwd)")
  echo "checkout under /tmp: testing a copy in $copy"
  rm -rf "$copy"
  mkdir -p "$copy"
  tar --exclude='./build*' -cf - . | tar -xf - -C "$copy"
  SHIFTPOST_TEST_COPY=1 exec "$copy/scripts/test.sh" "$@"
fi

scripts/deps.sh
export JOBS=${JOBS:-2}

# The release binary the normal suite checks as well (tests/release); none
# for the quick run.
RELEASE_BINARY=""
release() {
  echo "== release binary"
  local version
  version=$(sed -n 's/^project(shiftpost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  scripts/release.sh --verify && RELEASE_BINARY=$PWD/dist/shiftpost-$version-linux-x86_64
}

normal() {
  echo "== normal suite"
  scripts/format.sh --check || { echo "not laid out by clang-format: run scripts/format.sh" >&2; return 1; }
  BUILD_DIR=build scripts/build.sh -DSHIFTPOST_WERROR=ON -DSHIFTPOST_RELEASE_BINARY="$RELEASE_BINARY" &&
    (cd build && ctest --output-on-failure -j"$JOBS" --timeout 900)
}

asan() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer suite"
  # -O1, as the sanitizers advise: full stack traces, and a build that takes
  # far less time than -O2 for the same findings.
  BUILD_DIR=build-asan scripts/build.sh -DSHIFTPOST_WERROR=ON -DSHIFTPOST_SANITIZE=ON -DSHIFTPOST_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" &&
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/../tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j"$JOBS" --timeout 1200)
}

# The units that run threads: the bounded queue (common), pusher, follower
# (logship), upload workers and connection pools (kob), concurrent region
# writers (agent).
tsan() {
  echo "== ThreadSanitizer suite (threaded units)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHIFTPOST_WERROR=ON -DSHIFTPOST_TSAN=ON \
    -DSHIFTPOST_BENCH=OFF >/dev/null &&
    cmake --build build-tsan -j"$JOBS" --target common_tests logship_tests kob_tests agent_tests agent-sim || return 1
  local status=0
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  build-tsan/tests/common/common_tests --gtest_brief=1 --gtest_filter='BoundedQueueTest.*' || status=1
  for t in logship agent kob; do
    build-tsan/tests/$t/${t}_tests --gtest_brief=1 || status=1
  done
  return $status
}

# Every suite runs even when one fails, so one run shows all findings. The
# suites are called in `||` lists, where `set -e` does not act, so each one
# chains its own steps.
all() {
  local status=0
  release || status=1
  normal || status=1
  asan || status=1
  tsan || status=1
  return $status
}

case "${1:-}" in
  "" | --all) all ;;
  --quick) normal ;;
  --release) release && normal ;;
  --sanitize) asan ;;
  --tsan) tsan ;;
  *) echo "usage: $0 [--all|--quick|--release|--sanitize|--tsan]" >&2; exit 2 ;;
esac
