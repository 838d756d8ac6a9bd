#!/usr/bin/env bash
# pipe-stdin throughput and memory, with the host-agent simulator draining
# the region, inside tools/sandbox/run.sh so nothing on the host is touched.
#
#   - Throughput on typical upgrade-log text (lines of about 130 bytes),
#     side by side with `gzip -6 -c > /dev/null` on the same input in the same
#     run: the ratio of the two rates (target: at least 1.5). Best of RUNS
#     for each, interleaved, so a busy moment hurts both alike. Batches the
#     agent refused are counted: a figure with refusals is not a clean one.
#   - Peak memory (max RSS) for 10 MB and for 1 GB of input: the ratio shows
#     that memory does not grow with the input.
#
#   BUILD_DIR=build-bench bench/pipe_stdin.sh [SIZE_MB (default 200)] [RUNS (default 3)]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$here/build-bench}" && pwd)
size_mb=${1:-200}
runs=${2:-3}
# SHIFTPOST names another shiftpost binary to measure (the release binary:
# SHIFTPOST=dist/shiftpost-VERSION-linux-x86_64); default: the build's.
shiftpost=$(realpath -m -- "${SHIFTPOST:-$build/shiftpost}")
for f in "$shiftpost" "$build/agent-sim"; do
  [ -x "$f" ] || { echo "missing $f: build targets shiftpost and agent-sim" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Deterministic log text in the shape the upgrade tool writes.
python3 - "$work/10m.txt" <<'PY'
import random, sys
r = random.Random(42)
levels = ["INFO", "DEBUG", "WARNING", "ERROR"]
actors = ["check_rpm_transaction", "target_userspace_creator", "dnf_package_download",
          "scan_installed_kernels", "persistentnetnames", "selinux_content_scanner",
          "repositories_blacklist", "checkbootavailspace"]
pkgs = ["kernel-core", "glibc-common", "openssl-libs", "systemd-udev", "python3-libs",
        "NetworkManager", "dnf-data", "rpm-build-libs"]
out, n = [], 0
while n < 10_000_000:
    line = ("2024-05-%02d %02d:%02d:%02d.%03d %-7s [leapp.workflow.actors.%s] "
            "Processing %s-%d.%d.%d-%d.el8.x86_64 (%d/5000)\n") % (
        r.randint(1, 28), r.randint(0, 23), r.randint(0, 59), r.randint(0, 59),
        r.randint(0, 999), r.choice(levels), r.choice(actors), r.choice(pkgs),
        r.randint(1, 9), r.randint(0, 40), r.randint(0, 200), r.randint(1, 30),
        r.randint(1, 5000))
    out.append(line)
    n += len(line)
open(sys.argv[1], "w").write("".join(out))
PY
reps=$(( (size_mb + 9) / 10 ))
for _ in $(seq "$reps"); do cat "$work/10m.txt"; done >"$work/input.txt"

"$here/tools/sandbox/run.sh" -- bash -c '
  set -euo pipefail
  build=$1; work=$2; runs=$3; shiftpost=$4
  "$build/agent-sim" --count-only --out /dev/null --ready-file "$work/ready" &
  sim=$!
  trap '"'"'kill -TERM "$sim" 2>/dev/null || true'"'"' EXIT
  for _ in $(seq 1000); do [ -e "$work/ready" ] && break; sleep 0.01; done
  args=(pipe-stdin --stage bench --status running --uuid bench)
  for i in $(seq "$runs"); do
    /usr/bin/time -f "%e" -o "$work/gzip.$i" gzip -6 -c <"$work/input.txt" >/dev/null
    /usr/bin/time -f "%e %M" -o "$work/ship.$i" "$shiftpost" "${args[@]}" \
      <"$work/input.txt" >/dev/null 2>"$work/ship-err.$i"
  done
  /usr/bin/time -f "%M" -o "$work/rss.small" "$shiftpost" "${args[@]}" \
    <"$work/10m.txt" >/dev/null 2>/dev/null
  for _ in $(seq 100); do cat "$work/10m.txt"; done |
    /usr/bin/time -f "%M" -o "$work/rss.large" "$shiftpost" "${args[@]}" >/dev/null 2>/dev/null
  kill -TERM "$sim"; wait "$sim"; trap - EXIT
' _ "$build" "$work" "$runs" "$shiftpost"

python3 - "$work" "$runs" <<'PY'
import os, sys
work, runs = sys.argv[1], int(sys.argv[2])
mb = os.path.getsize(os.path.join(work, "input.txt")) / 1e6
def first(name):
    return open(os.path.join(work, name)).read().split()
gzip_s = min(float(first("gzip.%d" % i)[0]) for i in range(1, runs + 1))
ship = [first("ship.%d" % i) for i in range(1, runs + 1)]
ship_s = min(float(s[0]) for s in ship)
refused = [open(os.path.join(work, "ship-err.%d" % i)).read().count("push log error:")
           for i in range(1, runs + 1)]
ratio = (mb / ship_s) / (mb / gzip_s)
print("pipe_stdin: %.0f MB of ~130-byte log lines: shiftpost %.1f MB/s, gzip -6 %.1f MB/s, "
      "ratio %.2f (target >= 1.5)" % (mb, mb / ship_s, mb / gzip_s, ratio))
print("pipe_stdin: batches refused by the agent per run: %s" % refused)
small, large = int(first("rss.small")[0]), int(first("rss.large")[0])
print("pipe_stdin: peak RSS 10 MB input %d KB, 1 GB input %d KB, ratio %.2f (flat is ~1)"
      % (small, large, large / small))
PY
