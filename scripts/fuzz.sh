#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a while.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# With 0 seconds nothing is fuzzed: the kept corpus is only merged again.
# The kept corpus is tests/fuzz/corpus/<target>/ (replayed by the normal test
# run). Files there with a hand-given name (seeds, inputs that once crashed)
# are kept as they are; the files named by content hash are what earlier
# merges found, and each run replaces them with a fresh minimal set that
# covers everything the old set, the new finds and the named files cover.
# A dictionary tests/fuzz/<target>.dict, when present, is handed to the fuzzer.
# Crashes, leaks, UB reports and hangs are left in
# build-fuzz/findings/<target>/; the run's log is build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
seconds=${1:-600}
shift || true
BUILD_DIR=build-fuzz
MAX_KEPT=${MAX_KEPT:-250}  # merged files kept per target before edges-only merging
CC=clang CXX=clang++ cmake -S . -B $BUILD_DIR -DSHIFTPOST_FUZZ=ON -DSHIFTPOST_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*_fuzz.cc; do
    targets+=("$(basename "$src" _fuzz.cc)")
  done
fi

is_hash_name() { [[ "$1" =~ ^[0-9a-f]{40}$ ]]; }

# Replaces the hash-named files of corpus dir $2 with a minimal set covering
# them, the named files and the new finds in $3.
merge_corpus() {
  local bin=$1 corpus=$2 finds=$3 keep all f
  keep=$(mktemp -d)
  all=$(mktemp -d)
  for f in "$corpus"/* "$finds"/*; do
    [ -f "$f" ] || continue
    if is_hash_name "$(basename "$f")"; then
      cp "$f" "$all/"
    elif [ "$(dirname "$f")" = "$corpus" ]; then
      cp "$f" "$keep/"
    fi
  done
  local log=$BUILD_DIR/logs/$(basename "$corpus").merge.log
  local named
  named=$(find "$keep" -type f | wc -l)
  local ok=1
  "$bin" -merge=1 "$keep" "$all" >"$log" 2>&1 || ok=0
  # Hit-count features can keep far more files than the repository should
  # hold; then keep a set that covers the edges alone.
  if [ $ok = 1 ] && [ "$(find "$keep" -type f | wc -l)" -gt $((MAX_KEPT + named)) ]; then
    find "$keep" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    "$bin" -merge=1 -use_counters=0 "$keep" "$all" >>"$log" 2>&1 || ok=0
  fi
  if [ $ok = 1 ]; then
    for f in "$corpus"/*; do
      if [ -f "$f" ] && is_hash_name "$(basename "$f")"; then rm "$f"; fi
    done
    for f in "$keep"/*; do
      if [ -f "$f" ] && is_hash_name "$(basename "$f")"; then cp "$f" "$corpus/"; fi
    done
  else
    echo "merge failed, corpus left as it was (see $BUILD_DIR/logs/)"
  fi
  rm -rf "$keep" "$all"
}

mkdir -p $BUILD_DIR/logs
for t in "${targets[@]}"; do
  cmake --build $BUILD_DIR -j"${JOBS:-2}" --target fuzz_$t
  bin=$BUILD_DIR/tests/fuzz/fuzz_$t
  corpus=tests/fuzz/corpus/$t
  work=$BUILD_DIR/work/$t
  mkdir -p $BUILD_DIR/findings/$t "$work" "$corpus"
  if [ "$seconds" -gt 0 ]; then
    echo "== fuzz_$t for ${seconds}s"
    # New finds go to the first folder ($work); the kept corpus is only read.
    flags=()
    if [ -f tests/fuzz/$t.dict ]; then flags+=(-dict=tests/fuzz/$t.dict); fi
    # FUZZ_FLAGS adds libFuzzer options, e.g. -len_control=0 for slow
    # targets whose inputs would otherwise stay short for the whole run.
    # shellcheck disable=SC2206
    flags+=(${FUZZ_FLAGS:-})
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${flags[@]}" \
      -artifact_prefix=$BUILD_DIR/findings/$t/ "$work" "$corpus" >$BUILD_DIR/logs/$t.log 2>&1 || true
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' $BUILD_DIR/logs/$t.log || true
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' $BUILD_DIR/logs/$t.log || true
    grep -E '^==[0-9]+==|^SUMMARY|runtime error' $BUILD_DIR/logs/$t.log | head -n 5 || true
  else
    echo "== fuzz_$t: merge only"
  fi
  merge_corpus "$bin" "$corpus" "$work"
  echo "corpus: $(find "$corpus" -type f | wc -l) files, $(du -sk "$corpus" | cut -f1) KiB"
  echo "findings: $(ls $BUILD_DIR/findings/$t | tr '\n' ' ')"
done
