#!/usr/bin/env bash
# Upload engine against curl -T, in the same run, to the same local object
# store over loopback:
#   1. throughput: a 1 GiB file stored by the engine (the program's own road:
#      whole-file CRC-64 pass, then 64 parts of 16 MiB through one worker,
#      then the finish; and the same with two workers) and by one curl -T PUT
#      of the same file, alternating; the ratios of the medians. The store's
#      joining of the parts at the finish is part of the engine's time and
#      has no counterpart in a single PUT;
#   2. peak memory (maximum resident set) of an engine upload of 64 MiB and
#      of 1 GiB: it must not grow with the file;
#   3. the whole-file CRC-64 pass alone on the cached file, in GB/s.
#   bench/upload.sh [SIZE_MIB (default 1024)] [RUNS (default 3)]
# Everything sits on a private tmpfs in a mount namespace of its own, so the
# figures are the programs' and not the disk's. BUILD_DIR names the build
# holding upload-bench (default build-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${UPLOAD_BENCH_NS:-}" != 1 ]; then
  UPLOAD_BENCH_NS=1 exec unshare -m --propagation private -- bash "$here/bench/upload.sh" "$@"
fi
size_mib=${1:-1024}
runs=${2:-3}
build=${BUILD_DIR:-$here/build-bench}
tool="$build/upload-bench"
if [ ! -x "$tool" ]; then
  cmake --build "$build" --target upload-bench -j2 >/dev/null
fi

work=$(mktemp -d)
mount -t tmpfs -o size=$((size_mib * 3 + 512))m upload-bench "$work"
store_pid=""
cleanup() {
  if [ -n "$store_pid" ]; then
    kill "$store_pid" 2>/dev/null || true
    wait "$store_pid" 2>/dev/null || true
  fi
  umount "$work" 2>/dev/null || true
  rmdir "$work"
}
trap cleanup EXIT

export KOB_SECRET_ID=AKIDbench
KOB_SECRET_KEY=$(head -c 24 /dev/urandom | base64)
export KOB_SECRET_KEY
python3 "$here/tools/kobstore/kobstore.py" --port 0 --port-file "$work/port" --data-dir "$work/data" \
  --secret-id "$KOB_SECRET_ID" --secret-key "$KOB_SECRET_KEY" &
store_pid=$!
for _ in $(seq 600); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
port=$(cat "$work/port")
url="http://127.0.0.1:$port"
reset() { curl -sS -o /dev/null -X POST "$url/_admin/reset"; }

head -c "$((size_mib * 1048576))" /dev/urandom > "$work/object"
bytes=$(stat -c %s "$work/object")

# The Authorization value of curl's PUT /curl-object (Host and
# Content-Length are the signed headers it sends).
auth=$(python3 - "$KOB_SECRET_ID" "127.0.0.1:$port" "$bytes" <<'EOF'
import hashlib, hmac, os, sys, time
sid, host, length = sys.argv[1:]
now = int(time.time())
window = "%d;%d" % (now, now + 3600)
headers = "content-length=%s&host=%s" % (length, host.replace(":", "%3A"))
formatted = "put\n/curl-object\n\n%s\n" % headers
key = hmac.new(os.environ["KOB_SECRET_KEY"].encode(), window.encode(), hashlib.sha1).hexdigest()
to_sign = "sha1\n%s\n%s\n" % (window, hashlib.sha1(formatted.encode()).hexdigest())
sig = hmac.new(key.encode(), to_sign.encode(), hashlib.sha1).hexdigest()
print("q-sign-algorithm=sha1&q-ak=%s&q-sign-time=%s&q-key-time=%s"
      "&q-header-list=content-length;host&q-url-param-list=&q-signature=%s" % (sid, window, window, sig))
EOF
)

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

engine_rates=()
engine2_rates=()
curl_rates=()
for run in $(seq "$runs"); do
  reset
  read -r seconds _ < <("$tool" upload --url "$url" --file "$work/object" --key /engine-object)
  engine_rates+=("$(mbps "$bytes" "$seconds")")
  reset
  read -r seconds2 _ < <("$tool" upload --url "$url" --file "$work/object" --key /engine-object --workers 2)
  engine2_rates+=("$(mbps "$bytes" "$seconds2")")
  reset
  out=$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' -H "Authorization: $auth" \
    -T "$work/object" "$url/curl-object")
  read -r code cseconds <<<"$out"
  if [ "$code" != 200 ]; then
    echo "upload: curl run $run answered $code" >&2
    exit 1
  fi
  curl_rates+=("$(mbps "$bytes" "$cseconds")")
  echo "  run $run: engine ${seconds}s (${engine_rates[-1]} MB/s), engine with 2 workers ${seconds2}s" \
    "(${engine2_rates[-1]} MB/s), curl -T ${cseconds}s (${curl_rates[-1]} MB/s)"
done
engine=$(printf '%s\n' "${engine_rates[@]}" | median)
engine2=$(printf '%s\n' "${engine2_rates[@]}" | median)
ref=$(printf '%s\n' "${curl_rates[@]}" | median)
ratio=$(awk -v a="$engine" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')
ratio2=$(awk -v a="$engine2" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')
echo "upload: ${size_mib} MiB, curl -T $ref MB/s; engine, one worker as the program runs it: $engine MB/s," \
  "ratio $ratio; two workers: $engine2 MB/s, ratio $ratio2 (CRC-64 pass included; goal >= 0.80)"

# Peak memory: the same engine upload of a small and of the large file.
head -c $((64 * 1048576)) "$work/object" > "$work/small"
peak() {
  reset
  /usr/bin/time -f '%M' -o "$work/rss" "$tool" upload --url "$url" --file "$1" --key /peak >/dev/null
  cat "$work/rss"
}
small_kib=$(peak "$work/small")
large_kib=$(peak "$work/object")
echo "upload: peak memory $((small_kib / 1024)) MiB for 64 MiB, $((large_kib / 1024)) MiB for ${size_mib} MiB" \
  "(ratio $(awk -v a="$large_kib" -v b="$small_kib" 'BEGIN { printf "%.2f", a / b }'))"

# The CRC-64 pass alone on the cached file.
read -r cseconds cbytes < <("$tool" crc --file "$work/object" --passes 5)
echo "upload: whole-file CRC-64 pass $(awk -v b="$cbytes" -v s="$cseconds" 'BEGIN { printf "%.2f", b / s / 1e9 }') GB/s (goal >= 4)"
