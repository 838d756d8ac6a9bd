#!/usr/bin/env bash
# log-file, with the host-agent simulator draining the region, inside
# tools/sandbox/run.sh so nothing on the host is touched.
#
#   - Idle cost: CPU time the follower uses over IDLE_S seconds while the
#     followed file does not change (it must not spin), beside `tail -f` on
#     the same file in the same window as the reference.
#   - Throughput: following a SIZE_MB log file to its end, beside
#     `gzip -6 -c > /dev/null` on the same file in the same run (ratio of
#     the rates).
#
#   BUILD_DIR=build-bench bench/log_file.sh [SIZE_MB (default 100)] [IDLE_S (default 10)]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$here/build-bench}" && pwd)
size_mb=${1:-100}
idle_s=${2:-10}
# SHIFTPOST names another shiftpost binary to measure (the release binary:
# SHIFTPOST=dist/shiftpost-VERSION-linux-x86_64); default: the build's.
shiftpost=$(realpath -m -- "${SHIFTPOST:-$build/shiftpost}")
for f in "$shiftpost" "$build/agent-sim"; do
  [ -x "$f" ] || { echo "missing $f: build targets shiftpost and agent-sim" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/big.log" "$size_mb" <<'PY'
import random, sys
r = random.Random(7)
words = ["Processing", "Downloading", "Verifying", "Installing", "Skipping", "package",
         "repository", "kernel", "transaction", "scriptlet", "dependency", "resolved"]
target = int(sys.argv[2]) * 1_000_000
with open(sys.argv[1], "w") as f:
    n = 0
    while n < target:
        chunk = "".join(
            "2024-05-%02d %02d:%02d:%02d INFO [leapp.actors.%s] %s\n" % (
                r.randint(1, 28), r.randint(0, 23), r.randint(0, 59), r.randint(0, 59),
                r.choice(words), " ".join(r.choice(words) for _ in range(12)))
            for _ in range(10000))
        f.write(chunk)
        n += len(chunk)
PY
head -c 100000 "$work/big.log" >"$work/idle.log"

"$here/tools/sandbox/run.sh" -- bash -c '
  set -euo pipefail
  build=$1; work=$2; idle_s=$3; shiftpost=$4
  "$build/agent-sim" --count-only --out /dev/null --ready-file "$work/ready" &
  sim=$!
  trap '"'"'kill -TERM "$sim" 2>/dev/null || true'"'"' EXIT
  for _ in $(seq 1000); do [ -e "$work/ready" ] && break; sleep 0.01; done
  ticks() { awk "{print \$14 + \$15}" "/proc/$1/stat"; }

  # Idle: both followers get an input that stays open, then are left alone.
  mkfifo "$work/in"
  "$shiftpost" log-file --filepath "$work/idle.log" --stage bench --status idle \
    --uuid bench <"$work/in" >/dev/null 2>&1 &
  ship=$!
  exec 3>"$work/in"
  tail -f "$work/idle.log" >/dev/null 3>&- &
  tailpid=$!
  sleep 3  # the file is shipped and both are idle
  s0=$(ticks "$ship"); t0=$(ticks "$tailpid")
  sleep "$idle_s"
  s1=$(ticks "$ship"); t1=$(ticks "$tailpid")
  exec 3>&-
  wait "$ship"
  kill "$tailpid" || true; wait "$tailpid" || true
  echo "$((s1 - s0)) $((t1 - t0)) $(getconf CLK_TCK)" >"$work/idle"

  /usr/bin/time -f "%e" -o "$work/gzip" gzip -6 -c <"$work/big.log" >/dev/null
  /usr/bin/time -f "%e %M" -o "$work/ship" "$shiftpost" log-file \
    --filepath "$work/big.log" --stage bench --status big --uuid bench </dev/null \
    >/dev/null 2>"$work/ship-err"
  kill -TERM "$sim"; wait "$sim"; trap - EXIT
' _ "$build" "$work" "$idle_s" "$shiftpost"

python3 - "$work" "$idle_s" <<'PY'
import os, sys
work, idle_s = sys.argv[1], float(sys.argv[2])
ship_ticks, tail_ticks, hz = map(int, open(os.path.join(work, "idle")).read().split())
print("log_file: idle for %.0f s: shiftpost used %.2f s CPU (%.2f%%), tail -f %.2f s (%.2f%%)"
      % (idle_s, ship_ticks / hz, 100 * ship_ticks / hz / idle_s, tail_ticks / hz,
         100 * tail_ticks / hz / idle_s))
mb = os.path.getsize(os.path.join(work, "big.log")) / 1e6
gzip_s = float(open(os.path.join(work, "gzip")).read().split()[0])
ship_s, rss = open(os.path.join(work, "ship")).read().split()
refused = open(os.path.join(work, "ship-err")).read().count("push log error:")
print("log_file: following %.0f MB to its end: shiftpost %.1f MB/s, gzip -6 %.1f MB/s, ratio %.2f; "
      "peak RSS %s KB; batches refused %d" % (mb, mb / float(ship_s), mb / gzip_s,
                                             gzip_s / float(ship_s), rss, refused))
PY
