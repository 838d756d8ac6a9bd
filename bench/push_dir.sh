#!/usr/bin/env bash
# The whole push-dir command on a tree of about 200 MB of mixed log files,
# against the local object store over loopback, and where its time goes:
#   - the command as the operator runs it (sandboxed, debug off), best of a
#     few rounds;
#   - its zip stage alone (zipbench: the same archiver on the same tree) and,
#     in the same rounds, Info-ZIP's `zip -r -6` as the reference archiver;
#   - the upload share: the command's time less its zip stage.
#   bench/push_dir.sh [TREE_MB (default 200)] [ROUNDS (default 3)]
# Everything sits on a private tmpfs in a mount namespace of its own, so the
# figures are the programs' and not the disk's. BUILD_DIR names the build
# holding shiftpost and zipbench (default build-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${PUSH_DIR_BENCH_NS:-}" != 1 ]; then
  PUSH_DIR_BENCH_NS=1 exec unshare -m --propagation private -- bash "$here/bench/push_dir.sh" "$@"
fi
mb=${1:-200}
rounds=${2:-3}
build=${BUILD_DIR:-$here/build-bench}
# SHIFTPOST names another shiftpost binary to measure (the release binary:
# SHIFTPOST=dist/shiftpost-VERSION-linux-x86_64); default: the build's.
for target in shiftpost zipbench; do
  [ -x "$build/$target" ] || cmake --build "$build" --target "$target" -j2 >/dev/null
done
shiftpost=$(realpath -m -- "${SHIFTPOST:-$build/shiftpost}")
command -v zip >/dev/null || { echo "zip (Info-ZIP) is not installed" >&2; exit 1; }

work=$(mktemp -d)
mount -t tmpfs -o size=$((mb * 6 + 512))m push-dir-bench "$work"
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
# The tree sits in what the sandbox shows as /tmp, so the command sees it.
tree="$work/tmp/tree"
mkdir -p "$work/vardin/var" "$tree"
printf '10.0.0.1,%s' "$(date +%s)" > "$work/vardin/var/machine.ip"

# Upgrade-style logs with a fixed seed: large main logs, many small actor
# logs, some JSON reports and rotated logs that are already compressed.
python3 - "$tree/leapp" "$mb" <<'PY'
import gzip, json, os, random, sys
root, target = sys.argv[1], int(sys.argv[2]) * 10**6
rng = random.Random(7)
vocab = ("rpm dnf kernel initramfs repo mirror verify install conflict resolve target source "
         "actor report inhibitor selinux grub network service unit config skipped done").split()
def line(t):
    return "2024-05-01 %02d:%02d:%02d.%03d %s %s: %s 0x%08x\n" % (
        t // 3600 % 24, t // 60 % 60, t % 60, rng.randrange(1000),
        rng.choice(["INFO", "INFO", "DEBUG", "WARNING", "ERROR"]), rng.choice(vocab),
        " ".join(rng.choices(vocab, k=rng.randint(3, 14))), rng.getrandbits(32))
def text(size):
    out, n, t = [], 0, rng.randrange(86400)
    while n < size:
        out.append(line(t)); n += len(out[-1]); t += rng.randint(0, 2)
    return "".join(out)[:size].encode()
def report(size):
    items = []
    while len(items) * 160 < size:
        items.append({"id": "%032x" % rng.getrandbits(128), "title": " ".join(rng.choices(vocab, k=6)),
                      "severity": rng.choice(["high", "low", "info"]), "count": rng.randrange(10**6)})
    return json.dumps(items, indent=1)[:size].encode()
made, i = 0, 0
def put(rel, data):
    global made
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    made += len(data)
put("leapp-upgrade.log", text(target // 4))
put("leapp-report.json", report(target // 20))
for r in range(3):
    put("rotated/messages-%d.gz" % r, gzip.compress(text(target // 25), 6))
while made < target:
    size = min(max(300, int(rng.lognormvariate(10, 1.3))), 3 * 10**6, target - made)
    put("actors/%02d/log-%05d.log" % (i % 16, i), text(size))
    i += 1
PY

export SHIFTPOST_KOB_SECRET_KEY
SHIFTPOST_KOB_SECRET_KEY=$(head -c 24 /dev/urandom | base64)
python3 "$here/tools/kobstore/kobstore.py" --port 0 --port-file "$work/port" --data-dir "$work/data" \
  --secret-id AKIDbench --secret-key "$SHIFTPOST_KOB_SECRET_KEY" &
store_pid=$!
for _ in $(seq 600); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
export SHIFTPOST_KOB_CONFIG=/nonexistent SHIFTPOST_KOB_SECRET_ID=AKIDbench \
  SHIFTPOST_KOB_BUCKET_NAME=bench-1250000000 SHIFTPOST_KOB_ENDPOINT="http://127.0.0.1:$(cat "$work/port")"

files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
now() { date +%s%N; }
best() { if [ "$1" -eq 0 ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
t_cmd=0 t_stage=0 t_up=0 t_zip=0 t_ref=0
for _ in $(seq "$rounds"); do
  rm -f "$work"/tmp/shiftpost-*.zip "$work/stage.zip" "$work/ref.zip"
  # Timed inside the sandbox, so that its start is not counted; the
  # archive's modification time marks the end of the zip stage.
  "$here/tools/sandbox/run.sh" --tmp "$work/tmp" --vardin "$work/vardin" -- sh -c \
    'date +%s%N >/tmp/t0; "$0" push-dir --dirpath /tmp/tree/leapp --uuid bench >/tmp/out 2>&1; date +%s%N >/tmp/t1' \
    "$shiftpost"
  grep -q '^kob_upload_uri: ' "$work/tmp/out" || { echo "push-dir failed:" >&2; cat "$work/tmp/out" >&2; exit 1; }
  archive=$(ls "$work"/tmp/shiftpost-*.zip)
  zipped=$(stat -c %.9Y "$archive" | tr -d .)
  t0=$(cat "$work/tmp/t0")
  t1=$(cat "$work/tmp/t1")
  t_cmd=$(best "$t_cmd" $((t1 - t0)))
  t_stage=$(best "$t_stage" $((zipped - t0)))
  t_up=$(best "$t_up" $((t1 - zipped)))
  t2=$(now)
  "$build/zipbench" "$work/stage.zip" "$tree/leapp"
  t3=$(now)
  (cd "$tree" && zip -q -r -6 "$work/ref.zip" leapp)
  t4=$(now)
  t_zip=$(best "$t_zip" $((t3 - t2)))
  t_ref=$(best "$t_ref" $((t4 - t3)))
done
awk -v files="$files" -v bytes="$bytes" -v tc="$t_cmd" -v ts="$t_stage" -v tu="$t_up" -v tz="$t_zip" \
    -v tr="$t_ref" -v sa="$(stat -c %s "$archive")" -v sr="$(stat -c %s "$work/ref.zip")" 'BEGIN {
  printf "push_dir: tree %d files, %.1f MB; archive %.1f MB (zip -r -6: %.1f MB, size ratio %.3f)\n",
         files, bytes / 1e6, sa / 1e6, sr / 1e6, sa / sr
  printf "push_dir: whole command %.2f s: zip stage %.2f s (%.0f%%), upload %.2f s (%.0f%%, %.0f MB/s)" \
         " (best of each)\n", tc / 1e9, ts / 1e9, 100 * ts / tc, tu / 1e9, 100 * tu / tc, sa / (tu / 1e9) / 1e6
  printf "push_dir: zip stage alone %.2f s against zip -r -6 %.2f s: time ratio %.2f\n",
         tz / 1e9, tr / 1e9, tz / tr
}'
