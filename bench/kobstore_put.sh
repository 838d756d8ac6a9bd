#!/usr/bin/env bash
# Reference figure for upload benchmarks: how fast the local object store
# takes a 1 GiB object from curl -T over loopback (one signed PUT). The
# client upload benchmark divides its own rate by this one, so the store's
# ceiling is measured in the same run on the same machine.
#   bench/kobstore_put.sh [SIZE_MIB (default 1024)] [RUNS (default 3)]
# The object and the store's data directory sit on a private tmpfs (its own
# mount namespace), so the figure is the store's and not the disk's; it
# holds the source, the stored object and the next run's body.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${KOBSTORE_BENCH_NS:-}" != 1 ]; then
  KOBSTORE_BENCH_NS=1 exec unshare -m --propagation private -- \
    bash "$here/bench/kobstore_put.sh" "$@"
fi
size_mib=${1:-1024}
runs=${2:-3}
work=$(mktemp -d)
mount -t tmpfs -o size=$((size_mib * 3 + 256))m kobstore-bench "$work"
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

secret_id=AKIDbench
(umask 077 && head -c 24 /dev/urandom | base64 > "$work/secret")
python3 "$here/tools/kobstore/kobstore.py" --port 0 \
  --port-file "$work/port" --data-dir "$work/data" \
  --secret-id "$secret_id" --secret-key-file "$work/secret" &
store_pid=$!
for _ in $(seq 600); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
port=$(cat "$work/port")

head -c "$((size_mib * 1048576))" /dev/urandom > "$work/object"
bytes=$(stat -c %s "$work/object")

# The Authorization value for PUT /bench-object with the headers curl
# sends that take part in the signature (Host and Content-Length).
auth=$(python3 - "$secret_id" "$work/secret" "127.0.0.1:$port" "$bytes" \
  <<'EOF'
import hashlib, hmac, sys, time
sid, key_file, host, length = sys.argv[1:]
secret_key = open(key_file).readline().rstrip("\n")
now = int(time.time())
window = "%d;%d" % (now, now + 3600)
headers = "content-length=%s&host=%s" % (length, host.replace(":", "%3A"))
formatted = "put\n/bench-object\n\n%s\n" % headers
key = hmac.new(secret_key.encode(), window.encode(),
               hashlib.sha1).hexdigest()
to_sign = "sha1\n%s\n%s\n" % (window,
                              hashlib.sha1(formatted.encode()).hexdigest())
sig = hmac.new(key.encode(), to_sign.encode(), hashlib.sha1).hexdigest()
print("q-sign-algorithm=sha1&q-ak=%s&q-sign-time=%s&q-key-time=%s"
      "&q-header-list=content-length;host&q-url-param-list=&q-signature=%s"
      % (sid, window, window, sig))
EOF
)

rates=()
for run in $(seq "$runs"); do
  out=$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' \
    -H "Authorization: $auth" -T "$work/object" \
    "http://127.0.0.1:$port/bench-object")
  read -r code seconds <<<"$out"
  if [ "$code" != 200 ]; then
    echo "kobstore_put: run $run answered $code" >&2
    exit 1
  fi
  rate=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.1f", b / s / 1e6 }')
  echo "  run $run: ${seconds}s, $rate MB/s"
  rates+=("$rate")
done
best=$(printf '%s\n' "${rates[@]}" | sort -g | tail -1)
median=$(printf '%s\n' "${rates[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "kobstore_put: curl -T ${size_mib} MiB to the local store: median $median MB/s, best $best MB/s (reference)"
