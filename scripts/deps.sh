#!/usr/bin/env bash
# Installs every Debian package that building, testing, the demo and the
# benchmarks need. Safe to run again: packages already present are skipped.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ccache
  libprotobuf-dev protobuf-compiler
  zlib1g-dev libdeflate-dev libisal-dev
  libssl-dev libcurl4-openssl-dev libarchive-dev libc-ares-dev
  libpugixml-dev libre2-dev nlohmann-json3-dev libyaml-cpp-dev
  libnl-route-3-dev libnl-3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 openssl iproute2 util-linux procps strace
  curl zip unzip gzip time groff-base
  rpm
  clang libclang-rt-14-dev clang-format
  dpkg-dev nasm debian-archive-keyring binutils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
