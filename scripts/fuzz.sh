#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a while.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# The kept corpus is tests/fuzz/corpus/<target>/ (replayed by the normal test
# run). Files there with a hand-given name (seeds, inputs that once crashed)
# are kept as they are; the files named by content hash are what earlier
# merges found, and each run replaces them with a fresh minimal set that
# covers everything the old set, the new finds and the named files cover.
# Crashes, leaks, UB reports and hangs are left in
# build-fuzz/findings/<target>/; the run's log is build-fuzz/logs/<target>.log.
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
  if "$bin" -merge=1 "$keep" "$all" >"$BUILD_DIR/logs/$(basename "$corpus").merge.log" 2>&1; then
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
  echo "== fuzz_$t for ${seconds}s"
  # New finds go to the first folder ($work); the kept corpus is only read.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=$BUILD_DIR/findings/$t/ "$work" "$corpus" >$BUILD_DIR/logs/$t.log 2>&1 || true
  grep -E '^#[0-9]+ +(DONE|INITED)' $BUILD_DIR/logs/$t.log | tail -n 2 || true
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' $BUILD_DIR/logs/$t.log || true
  grep -E '^==[0-9]+==|^SUMMARY|runtime error' $BUILD_DIR/logs/$t.log | head -n 5 || true
  merge_corpus "$bin" "$corpus" "$work"
  echo "corpus: $(find "$corpus" -type f | wc -l) files, $(du -sk "$corpus" | cut -f1) KiB"
  echo "findings: $(ls $BUILD_DIR/findings/$t | tr '\n' ' ')"
done
