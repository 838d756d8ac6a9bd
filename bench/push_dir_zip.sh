#!/usr/bin/env bash
# The zip stage of push-dir beside Info-ZIP's `zip -r -6`, on the same tree
# of about 200 MB of mixed log files, in the same run.
#
# Prints each tool's best wall time over a few alternating rounds, its
# archive size, and the ratios shiftpost/zip (time below 1.00 is faster).
# The tree is generated here (fixed seed) in a private temporary folder and
# removed afterwards. Environment: BUILD_DIR (a build holding `zipbench`),
# BENCH_MB (tree size, default 200), BENCH_ROUNDS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
ZIPBENCH="$BUILD_DIR/zipbench"
if [ ! -x "$ZIPBENCH" ]; then
  cmake --build "$BUILD_DIR" -j2 --target zipbench >/dev/null
fi
command -v zip >/dev/null || { echo "zip (Info-ZIP) is not installed" >&2; exit 1; }

MB=${BENCH_MB:-200}
ROUNDS=${BENCH_ROUNDS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/push_dir_zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/tree/leapp" "$MB" <<'PY'
import gzip, os, random, sys

root, total = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
rng = random.Random(20240501)
levels = ["INFO", "INFO", "INFO", "DEBUG", "DEBUG", "WARNING", "ERROR"]
actors = ["check_kernel_drivers", "rpm_scanner", "repositories_mapping", "target_userspace_creator",
          "dnf_package_download", "selinux_content_scanner", "network_manager_config", "grub_config"]
words = ("package repository transaction kernel module dracut initramfs target source upgrade "
         "check download verify install remove conflict dependency resolve mirror metadata "
         "signature key cache update complete failed retry skipped config file service unit").split()

def log_line(t):
    msg = " ".join(rng.choice(words) for _ in range(rng.randint(3, 12)))
    return "%s.%03d %-7s PID: %d leapp.workflow.%s: %s %s-%d.%d.%d (0x%08x)\n" % (
        "2024-05-%02d %02d:%02d:%02d" % (1 + t // 86400 % 28, t // 3600 % 24, t // 60 % 60, t % 60),
        rng.randrange(1000), rng.choice(levels), rng.randint(1000, 99999), rng.choice(actors),
        msg, rng.choice(words), rng.randint(0, 9), rng.randint(0, 40), rng.randint(0, 300),
        rng.getrandbits(32))

def log_text(size):
    parts, n, t = [], 0, rng.randint(0, 10**6)
    while n < size:
        s = log_line(t)
        t += rng.randint(0, 3)
        parts.append(s)
        n += len(s)
    return "".join(parts)[:size]

def json_text(size):
    parts, n, i = ["[\n"], 2, 0
    while n < size:
        s = ('  {"id": "%032x", "title": "%s", "severity": "%s", "actor": "%s", "detail": {"count": %d}},\n'
             % (rng.getrandbits(128), " ".join(rng.choice(words) for _ in range(6)),
                rng.choice(["high", "medium", "low", "info"]), rng.choice(actors), rng.randint(0, 10**6)))
        parts.append(s)
        n += len(s)
        i += 1
    return "".join(parts)[:size]

def write(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return len(data)

made = 0
made += write("leapp-upgrade.log", log_text(total * 20 // 100))
made += write("leapp-preupgrade.log", log_text(total * 12 // 100))
made += write("leapp-report.json", json_text(total * 6 // 100))
# Rotated logs, already compressed: they barely shrink again.
for i in range(1, 4):
    made += write("archive/messages-2024050%d.gz" % i, gzip.compress(log_text(total * 5 // 100).encode(), 6))
i = 0
while made < total:
    size = int(rng.lognormvariate(10.5, 1.2))
    size = max(200, min(size, 4 * 1000 * 1000, total - made))
    kind = rng.random()
    sub = "dnf-debugdata/%02d" % (i % 12) if kind < 0.6 else "actors/%s" % rng.choice(actors)
    made += write("%s/log-%05d.%s" % (sub, i, "json" if kind > 0.9 else "log"),
                  json_text(size) if kind > 0.9 else log_text(size))
    i += 1
# Empty files and folders are part of real trees too.
for j in range(20):
    write("empty/e%02d.log" % j, "")
os.makedirs(os.path.join(root, "empty/sub"), exist_ok=True)
PY

tree="$work/tree"
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
cat $(find "$tree" -type f) >/dev/null  # both tools start from a warm cache

now() { date +%s%N; }
best_ours=0
best_ref=0
for r in $(seq "$ROUNDS"); do
  rm -f "$work/ours.zip" "$work/ref.zip"
  t0=$(now)
  (cd "$tree" && zip -q -r -6 "$work/ref.zip" leapp)
  t1=$(now)
  "$ZIPBENCH" "$work/ours.zip" "$tree/leapp" >/dev/null
  t2=$(now)
  ref=$((t1 - t0))
  ours=$((t2 - t1))
  if [ "$best_ref" -eq 0 ] || [ "$ref" -lt "$best_ref" ]; then best_ref=$ref; fi
  if [ "$best_ours" -eq 0 ] || [ "$ours" -lt "$best_ours" ]; then best_ours=$ours; fi
done

# Both archives hold the same entries.
diff <(unzip -Z1 "$work/ref.zip" | sort) <(unzip -Z1 "$work/ours.zip" | sort) >/dev/null ||
  { echo "the two archives do not hold the same entries" >&2; exit 1; }
unzip -tq "$work/ours.zip" >/dev/null || { echo "shiftpost's archive does not test clean" >&2; exit 1; }

size_ours=$(stat -c %s "$work/ours.zip")
size_ref=$(stat -c %s "$work/ref.zip")
awk -v files="$files" -v bytes="$bytes" -v tr="$best_ref" -v to="$best_ours" \
    -v sr="$size_ref" -v so="$size_ours" 'BEGIN {
  printf "tree: %d files, %.1f MB\n", files, bytes / 1e6
  printf "%-22s %8.2f s  %11d bytes\n", "zip -r -6 (reference)", tr / 1e9, sr
  printf "%-22s %8.2f s  %11d bytes\n", "shiftpost ZipFiles", to / 1e9, so
  printf "ratio shiftpost/zip: time %.2f, size %.3f\n", to / tr, so / sr
}'
