#!/usr/bin/env bash
# Packs a built shiftpost binary for the hosts' package managers:
#
#   scripts/package.sh BINARY [DOCS_DIR [DIST_DIR]]
#     -> DIST_DIR/shiftpost_VERSION-1_amd64.deb      (dpkg-deb)
#        DIST_DIR/shiftpost-VERSION-1.x86_64.rpm     (rpmbuild)
#        DIST_DIR/SHA256SUMS                         (every file in DIST_DIR)
#
# Both hold /usr/bin/shiftpost, the manual page and the bash completion that
# the build generated (DOCS_DIR, default build/docs), the store-settings
# document and /etc/shiftpost/kob.yaml.example (no secret in it), with
# /etc/shiftpost of mode 0700. Neither requires another package: the binary
# is meant to be the static release binary.
#
# Two runs on one commit give the same bytes: every time stamp is
# SOURCE_DATE_EPOCH (default: the commit's time), owners are root, archive
# members are sorted, compression carries no name or time.
set -euo pipefail
cd "$(dirname "$0")/.."

BINARY=${1:?usage: scripts/package.sh BINARY [DOCS_DIR [DIST_DIR]]}
DOCS=${2:-build/docs}
DIST=${3:-dist}
VERSION=$(sed -n 's/^project(shiftpost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
RELEASE=1
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export TZ=UTC LC_ALL=C
umask 022

SUMMARY="Ships logs, files and directories off a host during an in-place OS upgrade"
DESCRIPTION="shiftpost runs on a Linux host while its operating system is upgraded in
place: it streams log lines and files to the host agent over shared memory,
and zips directories and uploads files to the deployment's object store
over signed HTTPS. One static executable; it needs nothing of the host but
a Linux 3.10 or newer kernel."
LICENSE="Proprietary"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The installed tree, shared by both packages.
stage=$work/root
install -D -m 0755 "$BINARY" "$stage/usr/bin/shiftpost"
install -d -m 0755 "$stage/usr/share/man/man1" "$stage/usr/share/bash-completion/completions" \
  "$stage/usr/share/doc/shiftpost"
gzip -9n <"$DOCS/shiftpost.1" >"$stage/usr/share/man/man1/shiftpost.1.gz"
chmod 0644 "$stage/usr/share/man/man1/shiftpost.1.gz"
install -m 0644 "$DOCS/completion/shiftpost" "$stage/usr/share/bash-completion/completions/shiftpost"
install -m 0644 docs/store-settings.md "$stage/usr/share/doc/shiftpost/store-settings.md"
install -d -m 0700 "$stage/etc/shiftpost"
install -m 0644 scripts/package/kob.yaml.example "$stage/etc/shiftpost/kob.yaml.example"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$DIST"
deb=$DIST/shiftpost_${VERSION}-${RELEASE}_amd64.deb
rpm=$DIST/shiftpost-${VERSION}-${RELEASE}.x86_64.rpm

make_deb() {
  local tree=$work/deb
  cp -a "$stage" "$tree"
  install -d -m 0755 "$tree/DEBIAN"
  {
    echo "Package: shiftpost"
    echo "Version: ${VERSION}-${RELEASE}"
    echo "Architecture: amd64"
    echo "Maintainer: shiftpost developers <shiftpost@localhost>"
    echo "Installed-Size: $(du -sk --apparent-size "$stage" | cut -f1)"
    echo "Section: admin"
    echo "Priority: optional"
    echo "Description: $SUMMARY"
    sed 's/^/ /' <<<"$DESCRIPTION"
  } >"$tree/DEBIAN/control"
  echo /etc/shiftpost/kob.yaml.example >"$tree/DEBIAN/conffiles"
  install -d -m 0755 "$tree/usr/share/doc/shiftpost"
  printf 'shiftpost\n\nLicense: %s\n' "$LICENSE" >"$tree/usr/share/doc/shiftpost/copyright"
  chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/conffiles" "$tree/usr/share/doc/shiftpost/copyright"
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
}

make_rpm() {
  local top=$work/rpm
  mkdir -p "$top/SPECS"
  cat >"$top/SPECS/shiftpost.spec" <<SPEC
Name: shiftpost
Version: $VERSION
Release: $RELEASE
Summary: $SUMMARY
License: $LICENSE
AutoReqProv: no
%description
$DESCRIPTION
%install
cp -a "$stage/." "%{buildroot}/"
%files
%attr(0755,root,root) /usr/bin/shiftpost
%attr(0644,root,root) /usr/share/man/man1/shiftpost.1.gz
%attr(0644,root,root) /usr/share/bash-completion/completions/shiftpost
%dir %attr(0755,root,root) /usr/share/doc/shiftpost
%attr(0644,root,root) /usr/share/doc/shiftpost/store-settings.md
%dir %attr(0700,root,root) /etc/shiftpost
%config(noreplace) %attr(0644,root,root) /etc/shiftpost/kob.yaml.example
SPEC
  # No debug package, stripping or build-id links: the binary comes as it
  # is; build time, host and file times come from SOURCE_DATE_EPOCH.
  rpmbuild -bb --quiet --target x86_64-linux \
    --define "_topdir $top" --define "_buildhost reproducible" \
    --define "debug_package %{nil}" --define "__os_install_post %{nil}" --define "_build_id_links none" \
    --define "use_source_date_epoch_as_buildtime 1" --define "clamp_mtime_to_source_date_epoch 1" \
    --define "_binary_payload w9.xzdio" \
    "$top/SPECS/shiftpost.spec" >/dev/null
  cp "$top/RPMS/x86_64/shiftpost-${VERSION}-${RELEASE}.x86_64.rpm" "$rpm"
}

make_deb
make_rpm
(cd "$DIST" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | sort | xargs -r sha256sum >SHA256SUMS)
echo "$deb"
echo "$rpm"
