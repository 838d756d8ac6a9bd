#!/usr/bin/env bash
# Builds the release binary: one static x86_64 executable that needs nothing
# of the host but a Linux 3.10+ kernel.
#
#   scripts/release.sh        -> dist/shiftpost-VERSION-linux-x86_64 (stripped)
#                                dist/shiftpost-VERSION-linux-x86_64.debug
#                                and the packages (scripts/package.sh)
#   scripts/release.sh --verify  the same, then builds it all a second time
#                                from a copy of the checkout in another
#                                folder, compiler cache off, and fails unless
#                                every file in dist/ comes out byte for byte
#                                the same
#
# Debian's static archives are used where they carry no unwanted
# dependencies (OpenSSL, c-ares, protobuf, zlib, libdeflate, re2, pugixml,
# yaml-cpp, libnl; fmt compiled once from its headers). The others (curl, libarchive, ISA-L) are
# built here from Debian's own source packages, fetched by apt-get source
# through a private apt directory (the machine's apt sources are not used),
# checked against scripts/release/sources.sha256 and built with only what
# shiftpost uses. Built libraries are cached outside the checkout in
# $SHIFTPOST_RELEASE_CACHE (default /var/cache/shiftpost-release), one
# directory per package version and build flags, so a second release build
# only rebuilds shiftpost itself.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

VERIFY=0
case "${1:-}" in
  "") ;;
  --verify) VERIFY=1 ;;
  *) echo "usage: $0 [--verify]" >&2; exit 2 ;;
esac

CACHE=${SHIFTPOST_RELEASE_CACHE:-/var/cache/shiftpost-release}
BUILD_DIR=${BUILD_DIR:-build-release}
JOBS=${JOBS:-2}
VERSION=$(sed -n 's/^project(shiftpost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
NAME=shiftpost-$VERSION-linux-x86_64
# Paths of this checkout and its build folder are kept out of the binary and
# its debug file, so the same commit gives the same bytes wherever it is built.
PREFIX_MAP="-ffile-prefix-map=$(realpath -m "$BUILD_DIR")=build -ffile-prefix-map=$PWD=."

# Debian source packages: name=version.
CURL_SRC=curl=7.88.1-10+deb12u15
ARCHIVE_SRC=libarchive=3.6.2-1+deb12u5
ISAL_SRC=libisal=2.30.0-5

# scripts/deps.sh has what the release build needs as well: dpkg-source
# (dpkg-dev) to unpack source packages, nasm for ISA-L's assembly, the
# Debian archive key that the private apt directory trusts.
release_deps() {
  scripts/deps.sh
}

# The URI of the machine's own apt sources that ends in /$1 (debian or
# debian-security), so that sources come from the mirror its binary
# packages come from; deb.debian.org when there is none.
machine_uri() {
  local uri
  uri=$(find /etc/apt/sources.list /etc/apt/sources.list.d -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) \
    -exec grep -hoE "https?://[^ ]+/$1/?( |\$)" {} + 2>/dev/null | head -1 | tr -d ' ' | sed 's#/$##')
  echo "${uri:-http://deb.debian.org/$1}"
}

APT_DIR=$CACHE/apt
apt_private() {
  apt-get -q -o Dir::Etc::sourcelist="$APT_DIR/sources.list" -o Dir::Etc::sourceparts=- \
    -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache" \
    -o Debug::NoDropPrivs=true -o APT::Sandbox::User=root "$@"
}

# A deb-src list of its own for the Debian release this machine runs, from
# the Debian mirror it uses for binary packages.
setup_apt() {
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  local key=/usr/share/keyrings/debian-archive-keyring.gpg main security
  main=${SHIFTPOST_DEBIAN_MIRROR:-$(machine_uri debian)}
  security=${SHIFTPOST_DEBIAN_SECURITY_MIRROR:-$(machine_uri debian-security)}
  cat >"$APT_DIR/sources.list.new" <<EOF
deb-src [signed-by=$key] $main $codename main
deb-src [signed-by=$key] $main $codename-updates main
deb-src [signed-by=$key] $security $codename-security main
EOF
  mv "$APT_DIR/sources.list.new" "$APT_DIR/sources.list"
  apt_private update -qq
}

# fetch_source NAME=VERSION DEST: downloads the source package into the cache,
# checks every file against the repository's list, unpacks it to DEST.
APT_READY=0
fetch_source() {
  local spec=$1 dest=$2 pkg=${1%%=*} ver=${1#*=}
  local dl=$CACHE/sources/$pkg-$ver
  local base=${pkg}_${ver}
  mkdir -p "$dl"
  if [ ! -f "$dl/$base.dsc" ]; then
    [ $APT_READY = 1 ] || { setup_apt; APT_READY=1; }
    (cd "$dl" && apt_private source -qq --download-only "$spec")
  fi
  local f want got
  for f in "$dl"/*; do
    [[ $f == *.asc ]] && continue
    want=$(awk -v f="${f##*/}" '$2 == f {print $1}' scripts/release/sources.sha256)
    got=$(sha256sum "$f" | cut -d' ' -f1)
    if [ -z "$want" ] || [ "$want" != "$got" ]; then
      echo "release: ${f##*/}: checksum ${got} is not the one kept in scripts/release/sources.sha256" >&2
      return 1
    fi
  done
  rm -rf "$dest"
  mkdir -p "$(dirname "$dest")"
  dpkg-source --no-check -x "$dl/$base.dsc" "$dest" >/dev/null
}

# The cache directory of one library: its source version, its build recipe
# (the body of its build function) and the compiler.
prefix_for() {
  local spec=$1 recipe=$2 key
  key=$( (echo "$spec"; declare -f "$recipe"; gcc --version | head -1) | sha256sum | cut -c1-16)
  echo "$CACHE/lib/${spec%%=*}-${spec#*=}-$key"
}

# ISA-L: only the CRC unit (shiftpost uses its CRC-64).
build_isal() {
  local src=$1 prefix=$2
  make -C "$src" -f Makefile.unx -j"$JOBS" units=crc lib >/dev/null
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include/isa-l"
  cp "$src/bin/isa-l.a" "$prefix/lib/libisal.a"
  cp "$src"/include/*.h "$prefix/include/isa-l/"
  cat >"$prefix/lib/pkgconfig/libisal.pc" <<EOF
prefix=$prefix
Name: libisal
Description: ISA-L (CRC unit)
Version: 2.30.0
Libs: -L\${prefix}/lib -lisal
Cflags: -I\${prefix}/include
EOF
}

# libarchive: the zip writer with deflate from zlib; no other format
# library, no crypto, no ACLs or extended attributes, and no iconv (file
# names stay bytes). Its CMake build, which needs no regeneration after
# Debian's patches.
build_libarchive() {
  local src=$1 prefix=$2 off
  off=$(printf -- '-DENABLE_%s=OFF ' OPENSSL NETTLE MBEDTLS LIBB2 LZ4 LZO LZMA ZSTD BZip2 LIBXML2 EXPAT \
    PCREPOSIX PCRE2POSIX LIBGCC CNG TAR CPIO CAT UNZIP XATTR ACL ICONV TEST COVERAGE WERROR)
  # shellcheck disable=SC2086
  cmake -S "$src" -B "$src/out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    -DENABLE_ZLIB=ON $off >/dev/null
  cmake --build "$src/out" -j"$JOBS" --target archive_static >/dev/null
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$src/out/libarchive/libarchive.a" "$prefix/lib/libarchive.a"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
}

# curl: HTTP and HTTPS over OpenSSL, proxies, names resolved by c-ares
# (reads /etc/hosts and /etc/resolv.conf itself, no NSS module), no
# built-in CA path (the program finds the host's bundle) and no OpenSSL
# configuration file. Every other protocol and feature is left out. Its
# CMake build, which needs no regeneration after Debian's patches.
build_curl() {
  local src=$1 prefix=$2 off on
  off=$(printf -- '-D%s=OFF ' BUILD_SHARED_LIBS BUILD_CURL_EXE BUILD_TESTING CURL_ZLIB CURL_BROTLI CURL_ZSTD \
    USE_NGHTTP2 USE_NGTCP2 USE_QUICHE USE_LIBIDN2 USE_LIBRTMP CURL_USE_LIBPSL CURL_USE_LIBSSH2 \
    CURL_USE_LIBSSH CURL_USE_GSSAPI ENABLE_UNIX_SOCKETS CURL_CA_FALLBACK ENABLE_CURL_MANUAL \
    ENABLE_THREADED_RESOLVER)
  on=$(printf -- '-D%s=ON ' ENABLE_ARES CURL_USE_OPENSSL HTTP_ONLY CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG \
    CURL_DISABLE_COOKIES CURL_DISABLE_ALTSVC CURL_DISABLE_HSTS CURL_DISABLE_DOH CURL_DISABLE_MIME \
    CURL_DISABLE_NETRC CURL_DISABLE_NTLM CURL_DISABLE_PROGRESS_METER CURL_DISABLE_LDAP CURL_DISABLE_LDAPS \
    CURL_DISABLE_AWS CURL_DISABLE_KERBEROS_AUTH CURL_DISABLE_NEGOTIATE_AUTH)
  # shellcheck disable=SC2086
  cmake -S "$src" -B "$src/out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none $off $on >/dev/null
  cmake --build "$src/out" -j"$JOBS" --target libcurl >/dev/null
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$src/out/lib/libcurl.a" "$prefix/lib/libcurl.a"
  cp -r "$src/include/curl" "$prefix/include/"
}

# build_lib SPEC RECIPE: the cached prefix of a library, built when missing.
build_lib() {
  local spec=$1 recipe=$2 prefix
  prefix=$(prefix_for "$spec" "$recipe")
  if [ ! -f "$prefix/.done" ]; then
    echo "release: building ${spec} (cache: $prefix)" >&2
    local work=$CACHE/work/${spec%%=*}
    fetch_source "$spec" "$work"
    rm -rf "$prefix"
    mkdir -p "$prefix"
    "$recipe" "$work" "$prefix"
    rm -rf "$work"
    touch "$prefix/.done"
  fi
  echo "$prefix"
}

release_deps
isal=$(build_lib "$ISAL_SRC" build_isal)
archive=$(build_lib "$ARCHIVE_SRC" build_libarchive)
curl=$(build_lib "$CURL_SRC" build_curl)

# A compiler cache may rewrite absolute paths into relative ones (its
# base_dir) before the compiler sees them, and the path prefixes mapped
# above would then no longer match: the release build always hands the
# compiler its real paths.
export CCACHE_BASEDIR=

PKG_CONFIG_PATH="$isal/lib/pkgconfig:$archive/lib/pkgconfig:$curl/lib/pkgconfig" \
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHIFTPOST_STATIC=ON -DSHIFTPOST_BENCH=OFF \
  -DSHIFTPOST_WERROR=ON -DCMAKE_PREFIX_PATH="$curl;$archive;$isal" \
  -DCMAKE_C_FLAGS="$PREFIX_MAP" -DCMAKE_CXX_FLAGS="$PREFIX_MAP" >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS" --target shiftpost shiftpost_docs

mkdir -p dist
out=dist/$NAME
objcopy --only-keep-debug "$BUILD_DIR/shiftpost" "$out.debug"
objcopy --strip-all --add-gnu-debuglink="$out.debug" "$BUILD_DIR/shiftpost" "$out"
chmod 0755 "$out"
scripts/release/check_static.sh "$out"
echo "release: $out ($(stat -c %s "$out") bytes)"
# The packages carry this binary and the manual page and completion the same
# build generated from the command table.
scripts/package.sh "$out" "$BUILD_DIR/docs" dist

# The second build sees another source and build path and a cold compiler
# cache; the commit time is handed over, since the copy has no history.
verify_reproducible() {
  local copy status=0 f
  copy=$(mktemp -d /var/tmp/shiftpost-verify.XXXXXX)
  tar --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . | tar -xf - -C "$copy"
  echo "release: building again in $copy to compare"
  (cd "$copy" && SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH CCACHE_DISABLE=1 BUILD_DIR=build-release \
    scripts/release.sh) || status=1
  if [ "$status" = 0 ]; then
    for f in dist/*; do
      cmp "$f" "$copy/$f" || status=1
    done
  fi
  if [ "$status" != 0 ]; then
    echo "release: NOT reproducible: a second build gave other bytes (or failed); it is kept in $copy" >&2
    return 1
  fi
  rm -rf "$copy"
  echo "release: reproducible: a second build gave the same bytes for every file in dist/"
}

if [ "$VERIFY" = 1 ]; then
  SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
  verify_reproducible
fi
