#!/usr/bin/env bash
# Runs shiftpost's main job on this machine against its own stand-ins: the
# host-agent simulator (shared memory and semaphore in a private /dev/shm) and
# the local object store on loopback. Nothing of the host is changed: every
# command runs in a private mount namespace (tools/sandbox/run.sh).
#   scripts/demo.sh           build, then run the demo
set -euo pipefail
cd "$(dirname "$0")/.."

# The sandbox makes a private mount namespace, which only root may do; say so
# before installing or building anything.
if [[ "$(id -u)" -ne 0 ]]; then
  echo "$0: the demo needs root (it runs in a private mount namespace); run it as root, e.g. sudo $0" >&2
  exit 1
fi

ROOT=$(pwd)
scripts/deps.sh
BUILD=$ROOT/${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}" --target shiftpost agent-sim >/dev/null

WORK=$(mktemp -d /tmp/shiftpost-demo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/tmp" "$WORK/vardin"
export ROOT BUILD WORK
exec tools/sandbox/run.sh --tmp "$WORK/tmp" --vardin "$WORK/vardin" -- bash "$ROOT/scripts/demo_inner.sh"
