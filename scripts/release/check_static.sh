#!/usr/bin/env bash
# Checks that a release binary is what the hosts need: a static x86_64
# executable (no program interpreter, no needed library), stripped, with
# its debug information in FILE.debug beside it.
#   scripts/release/check_static.sh FILE
set -euo pipefail
bin=$1
fail() { echo "check_static: $bin: $*" >&2; exit 1; }
readelf -hW "$bin" | grep -q 'Machine:.*X86-64' || fail "not an x86_64 executable"
if readelf -lW "$bin" | grep -q INTERP; then fail "has a program interpreter"; fi
if readelf -dW "$bin" | grep -q NEEDED; then fail "needs shared libraries"; fi
if readelf -SW "$bin" | grep -qE '\.symtab|\.debug_info'; then fail "not stripped"; fi
readelf -SW "$bin.debug" | grep -q '\.debug_info' || fail "no debug information in $bin.debug"
