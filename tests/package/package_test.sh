#!/usr/bin/env bash
# The packages of scripts/package.sh: built twice they are byte-identical;
# the .deb installs into a scratch root and its binary runs; both hold
# exactly the files they should, /etc/shiftpost of mode 0700, an example
# settings file with no secret, and require no other package.
#   package_test.sh SOURCE_DIR BINARY DOCS_DIR
set -euo pipefail
SRC=$1 BINARY=$2 DOCS=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The release binary is stripped; packing a stripped copy keeps this quick.
objcopy --strip-all "$BINARY" "$work/shiftpost"
export SOURCE_DATE_EPOCH=1700000000
"$SRC/scripts/package.sh" "$work/shiftpost" "$DOCS" "$work/dist1" >/dev/null
"$SRC/scripts/package.sh" "$work/shiftpost" "$DOCS" "$work/dist2" >/dev/null
cmp "$work/dist1/SHA256SUMS" "$work/dist2/SHA256SUMS" || fail "two runs differ"
(cd "$work/dist1" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(wc -l <"$work/dist1/SHA256SUMS")" = 2 ] || fail "SHA256SUMS should name both packages"
version=$(sed -n 's/^project(shiftpost VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
deb=$work/dist1/shiftpost_${version}-1_amd64.deb
rpm=$work/dist1/shiftpost-${version}-1.x86_64.rpm

# .deb: installed into a scratch root, with its own package database.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-script-chrootless -i "$deb" >/dev/null
[ "$("$root/usr/bin/shiftpost" --version)" = "shiftpost version v$version" ] || fail "installed --version"
[ "$(stat -c %a "$root/etc/shiftpost")" = 700 ] || fail "/etc/shiftpost mode"
cmp <(gzip -dc "$root/usr/share/man/man1/shiftpost.1.gz") "$DOCS/shiftpost.1" || fail "manual page"
cmp "$root/usr/share/bash-completion/completions/shiftpost" "$DOCS/completion/shiftpost" || fail "completion"
cmp "$root/usr/share/doc/shiftpost/store-settings.md" "$SRC/docs/store-settings.md" || fail "settings document"
if grep -Eq '^[[:space:]]*secret_key:' "$root/etc/shiftpost/kob.yaml.example"; then fail "example holds a secret"; fi
[ -z "$(dpkg-deb -f "$deb" Depends Pre-Depends Recommends)" ] || fail ".deb requires a package"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail ".deb architecture"

# .rpm: its files, modes and requirements.
want="/etc/shiftpost
/etc/shiftpost/kob.yaml.example
/usr/bin/shiftpost
/usr/share/bash-completion/completions/shiftpost
/usr/share/doc/shiftpost
/usr/share/doc/shiftpost/store-settings.md
/usr/share/man/man1/shiftpost.1.gz"
[ "$(rpm -qlp "$rpm" 2>/dev/null)" = "$want" ] || fail ".rpm files: $(rpm -qlp "$rpm")"
# (Outputs are read whole: grep -q ending early would fail the pipe.)
listing=$(rpm -qlpv "$rpm" 2>/dev/null)
grep -Eq '^drwx------ .* root +root .* /etc/shiftpost$' <<<"$listing" || fail ".rpm /etc/shiftpost mode"
requires=$(rpm -qpR "$rpm" 2>/dev/null)
grep -v '^rpmlib(' <<<"$requires" | grep -q . && fail ".rpm requires: $requires"
[ "$(rpm -qp --qf '%{ARCH} %{URL}' "$rpm" 2>/dev/null)" = "x86_64 (none)" ] || fail ".rpm arch or URL"
[ -n "$(rpm -qp --qf '%{LICENSE}' "$rpm" 2>/dev/null)" ] || fail ".rpm license"
flags=$(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" 2>/dev/null)
grep -q '^cn /etc/shiftpost/kob.yaml.example$' <<<"$flags" || fail ".rpm example settings not a config file: $flags"
echo "packages ok"
