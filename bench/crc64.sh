#!/usr/bin/env bash
# CRC-64 of 64 MiB in memory: the store client's digest against liblzma's
# CRC-64 (same parameter set) and against a read pass (glibc memchr) over as
# many bytes, all measured in one run. Prints GB/s and the two ratios
# (ours / liblzma: above 1 means faster; ours / read pass: 1 means the CRC
# runs at memory speed).
#   BUILD_DIR=build-bench bench/crc64.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD_DIR:-$here/build-bench}" && pwd)
bin="$build/bench/crc64_bench"
[ -x "$bin" ] || { echo "missing $bin: build target crc64_bench" >&2; exit 1; }
"$bin" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true |
python3 -c '
import json, sys
runs = {b["run_name"]: b["bytes_per_second"] for b in json.load(sys.stdin)["benchmarks"]
        if b.get("aggregate_name") == "median" and "bytes_per_second" in b}
ours, lzma, read = runs.get("BM_Crc64"), runs.get("BM_LzmaCrc64"), runs.get("BM_ReadPass")
print("crc64 ours:      %6.2f GB/s" % (ours / 1e9))
if lzma: print("crc64 liblzma:   %6.2f GB/s   ours/liblzma   = %.2f" % (lzma / 1e9, ours / lzma))
print("read pass:       %6.2f GB/s   ours/read pass = %.2f" % (read / 1e9, ours / read))
'
