#!/usr/bin/env bash
# Agent push of a 10 KB log batch into the shared-memory region while the
# host-agent simulator drains it, with the cost split into identity lookup,
# serialisation, compression and the region append. Prints pushes per second
# and two ratios measured in the same run:
#   - (identity lookup + region append) / compression: must stay below 1;
#   - zlib's own compressor time / ours at level 6 (above 1: ours is faster).
# Figures are CPU time per operation (the machine is shared, so wall time
# mostly measures other people's load). Runs inside tools/sandbox/run.sh, so
# nothing on the host is touched.
#   BUILD_DIR=build-bench bench/agent_push.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$here/build-bench}" && pwd)
bench_bin="$build/bench/agent_push_bench"
sim_bin="$build/agent-sim"
for f in "$bench_bin" "$sim_bin"; do
  [ -x "$f" ] || { echo "missing $f: build targets agent_push_bench and agent-sim" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$here/tools/sandbox/run.sh" -- bash -c '
  set -euo pipefail
  sim_bin=$1; bench_bin=$2; work=$3
  "$sim_bin" --interval-ms 10 --out /dev/null --ready-file "$work/ready" &
  sim=$!
  for _ in $(seq 1000); do [ -e "$work/ready" ] && break; sleep 0.01; done
  # The writer prints one line per push; only the JSON report matters here.
  "$bench_bin" --sem norix-vardin-sem-2023 --shm norix-vardin-shm-2023 \
    --cache "$work/machine.ip" --benchmark_min_time=0.5 \
    --benchmark_out="$work/report.json" --benchmark_out_format=json \
    >/dev/null 2>"$work/bench.log" || { cat "$work/bench.log" >&2; exit 1; }
  kill -TERM "$sim"; wait "$sim"
' _ "$sim_bin" "$bench_bin" "$work"

python3 - "$work/report.json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ns(name):
    b = runs[name]
    if b.get("error_occurred"):
        sys.exit("%s failed: %s" % (name, b.get("error_message")))
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["cpu_time"] * scale
ident, ser, comp = ns("BM_IdentityLookup"), ns("BM_Serialize"), ns("BM_Compress")
ref, app, push = ns("BM_CompressZlibReference"), ns("BM_RegionAppend"), ns("BM_PushLogsData")
print("agent_push: one 10 KB batch, CPU time: identity %.1f us, serialise %.1f us, compress %.1f us, "
      "append %.1f us; whole push %.1f us = %.0f pushes/s"
      % (ident / 1e3, ser / 1e3, comp / 1e3, app / 1e3, push / 1e3, 1e9 / push))
ratio = (ident + app) / comp
print("agent_push: (identity + append) / compression = %.2f (%s, must be < 1)"
      % (ratio, "ok" if ratio < 1 else "TOO SLOW"))
print("agent_push: zlib reference compress time / ours = %.2fx" % (ref / comp))
sys.exit(0 if ratio < 1 else 1)
PY
