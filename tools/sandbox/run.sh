#!/usr/bin/env bash
# Runs one command in a private mount namespace so that it can use the fixed
# host paths of shiftpost (shared memory, the cache directory, the upgrade log
# directory, /tmp) without touching the host's real state.
#
#   tools/sandbox/run.sh [--tmp DIR] [--vardin DIR] -- CMD ARGS...
#
# Inside the namespace:
#   /dev/shm                a fresh tmpfs (semaphores and regions are private)
#   /usr/local/vardin       DIR bind-mounted, or a fresh tmpfs
#   /var/log/upgrade-lumo   a fresh tmpfs
#   /tmp                    DIR bind-mounted (only with --tmp)
# A mount point that does not exist on the host is made only inside the
# namespace: its parent is covered by a tmpfs that carries bind mounts of the
# parent's original entries, so nothing is created on the host and the rest of
# the parent stays visible. Every process started by CMD shares the same
# mounts, so a host-agent simulator and shiftpost started inside one sandbox
# see the same shared-memory objects. The exit status is CMD's.
set -euo pipefail

usage() {
  echo "usage: $0 [--tmp DIR] [--vardin DIR] -- CMD ARGS..." >&2
  exit 2
}

if [[ "${SHIFTPOST_SANDBOX_INNER:-}" != 1 ]]; then
  tmp_dir=""
  vardin_dir=""
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --tmp) [[ $# -ge 2 ]] || usage; tmp_dir=$(realpath -e -- "$2"); shift 2 ;;
      --vardin) [[ $# -ge 2 ]] || usage; vardin_dir=$(realpath -e -- "$2"); shift 2 ;;
      --) shift; break ;;
      *) usage ;;
    esac
  done
  [[ $# -ge 1 ]] || usage
  export SHIFTPOST_SANDBOX_INNER=1 SANDBOX_TMP="$tmp_dir" SANDBOX_VARDIN="$vardin_dir"
  exec unshare -m --propagation private -- "$BASH" "$(realpath -e -- "$0")" "$@"
fi

# From here on we are inside the private namespace.
unset SHIFTPOST_SANDBOX_INNER

# shadow_parent PARENT: cover PARENT with a tmpfs holding bind mounts of its
# original entries, so that new entries can be created in it privately.
shadow_parent() {
  local parent=$1 stash entry name
  stash=$(mktemp -d /dev/shm/.sandbox-stash.XXXXXX)
  mount --bind "$parent" "$stash"
  mount -t tmpfs -o mode=0755 sandbox "$parent"
  shopt -s dotglob nullglob
  for entry in "$stash"/*; do
    name=${entry##*/}
    if [[ -L "$entry" ]]; then
      cp -P -- "$entry" "$parent/$name"
    elif [[ -d "$entry" ]]; then
      mkdir -- "$parent/$name"
      mount --rbind "$entry" "$parent/$name"
    else
      : >"$parent/$name"
      mount --bind "$entry" "$parent/$name"
    fi
  done
  shopt -u dotglob nullglob
  umount -l "$stash"
  rmdir "$stash"
}

# ensure_dir PATH: make PATH exist inside the namespace only.
ensure_dir() {
  local path=$1 parent
  [[ -d "$path" ]] && return 0
  parent=$(dirname "$path")
  ensure_dir "$parent"
  shadow_parent "$parent"
  mkdir -p "$path"
}

mount -t tmpfs -o mode=1777 sandbox-shm /dev/shm

ensure_dir /usr/local/vardin
if [[ -n "$SANDBOX_VARDIN" ]]; then
  mount --bind "$SANDBOX_VARDIN" /usr/local/vardin
else
  mount -t tmpfs -o mode=0755 sandbox-vardin /usr/local/vardin
fi

ensure_dir /var/log/upgrade-lumo
mount -t tmpfs -o mode=0755 sandbox-upgrade-log /var/log/upgrade-lumo

if [[ -n "$SANDBOX_TMP" ]]; then
  mount --bind "$SANDBOX_TMP" /tmp
fi
unset SANDBOX_TMP SANDBOX_VARDIN

exec "$@"
