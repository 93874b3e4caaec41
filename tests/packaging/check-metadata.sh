#!/usr/bin/env bash
# The files a desktop and a package manager read, checked with the tools that read them: the
# manual pages (groff, man, lexgrog), the desktop entry (desktop-file-validate, no hints either),
# the AppStream metainfo (appstreamcli, strict, offline), the icon sizes, and one version in the
# metainfo, the Debian changelog and the build.
# Usage: check-metadata.sh SOURCE-DIR VERSION     (exit 77: a checking tool is missing)
set -uo pipefail
src=$1
version=$2
export LC_ALL=C.UTF-8 MANWIDTH=80

for tool in groff man lexgrog desktop-file-validate appstreamcli file; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/test installs it)"
    exit 77
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# page: names whatis must find
declare -A names=(
  [ombrel.1]="ombrel ombrel-launch"
  [ombrel-sim.1]="ombrel-sim"
  [ombrel-fleet.1]="ombrel-fleet"
)
for page in "${!names[@]}"; do
  file="$src/docs/man/$page"
  [ -f "$file" ] || { fail "$page is missing"; continue; }
  out=$(groff -ww -z -man -Tutf8 "$file" 2>&1)
  [ -z "$out" ] || fail "groff warns on $page: $out"
  out=$(man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man warns on $page: $out"
  whatis=$(lexgrog "$file" 2>&1) || fail "lexgrog finds no name in $page: $whatis"
  for name in ${names[$page]}; do
    grep -qF "\"$name - " <<<"$whatis" || fail "lexgrog does not find $name in $page: $whatis"
  done
  for section in FILES "EXIT STATUS" EXAMPLES; do
    grep -qx "\.SH \"\{0,1\}$section\"\{0,1\}" "$file" || fail "$page has no $section section"
  done
done
grep -qF '[Ports]' "$src/docs/man/ombrel.1" || fail "ombrel.1 does not describe [Ports]"
grep -qF 'Ombrel' "$src/docs/man/ombrel.1" || fail "ombrel.1 does not name ~/Ombrel"

desktop="$src/app/ombrel.desktop"
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate rejects the entry"
[ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx 'Exec=ombrel-launch' "$desktop" || fail "the desktop entry does not start ombrel-launch"

metainfo="$src/app/com.velmarin.ombrel.metainfo.xml"
out=$(appstreamcli validate --no-net --strict --pedantic "$metainfo" 2>&1) ||
  fail "appstreamcli rejects the metainfo: $out"

release=$(grep -o -m1 '<release version="[^"]*"' "$metainfo" | cut -d'"' -f2)
[ "$release" = "$version" ] || fail "metainfo's newest release is $release, the build is $version"
changelog=$(head -1 "$src/packaging/debian/changelog" | sed -n 's/^ombrel (\([^-)]*\).*/\1/p')
[ "$changelog" = "$version" ] ||
  fail "debian/changelog's newest entry is $changelog, the build is $version"

for size in 16 22 24 32 48 64 128 256; do
  png="$src/app/icons/hicolor/${size}x${size}/ombrel.png"
  info=$(file -b "$png" 2>&1)
  grep -q "PNG image data, $size x $size," <<<"$info" || fail "${size}x${size} icon: $info"
done
grep -q '<svg' "$src/app/icons/ombrel.svg" || fail "no scalable icon"

[ "$failures" -eq 0 ] || exit 1
echo "metadata clean"
