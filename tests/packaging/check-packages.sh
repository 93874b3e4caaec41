#!/usr/bin/env bash
# The Debian packages of a build, as a user gets them: built with cpack, checked with lintian
# (no errors), their files and dependencies, then installed with dpkg into a throwaway root,
# every program's --version run from there without a display, and removed again.
# Usage: check-packages.sh BUILD-DIR VERSION WITH-FLEET(0|1)
# Exit 77 (skipped): a tool is missing, or not root for the dpkg part.
set -uo pipefail
build=$1
version=$2
with_fleet=$3
release=1

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps lintian file; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/test installs it)"
    exit 77
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  [ "$failures" -eq 0 ] || exit 1
  echo "$1"
  exit "${2:-0}"
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi

arch=$(dpkg --print-architecture)
station="$tmp/out/ombrel_${version}-${release}_${arch}.deb"
fleet="$tmp/out/ombrel-fleet_${version}-${release}_${arch}.deb"
debs=("$station")
[ "$with_fleet" = 1 ] && debs+=("$fleet")
built=$(cd "$tmp/out" && ls ./*.deb | sed 's|^\./||' | sort)
expected=$(for d in "${debs[@]}"; do basename "$d"; done | sort)
[ "$built" = "$expected" ] || fail "cpack built: $built; expected: $expected"

# package: files it must hold
station_files=(
  usr/bin/ombrel usr/bin/ombrel-launch usr/bin/ombrel-sim
  usr/share/man/man1/ombrel.1.gz usr/share/man/man1/ombrel-launch.1.gz
  usr/share/man/man1/ombrel-sim.1.gz
  usr/share/applications/ombrel.desktop usr/share/metainfo/com.velmarin.ombrel.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/ombrel.svg
  usr/share/doc/ombrel/copyright usr/share/doc/ombrel/changelog.Debian.gz
)
for size in 16 22 24 32 48 64 128 256; do
  station_files+=("usr/share/icons/hicolor/${size}x${size}/apps/ombrel.png")
done
fleet_files=(
  usr/bin/ombrel-fleet usr/share/man/man1/ombrel-fleet.1.gz
  usr/lib/systemd/user/ombrel-fleet.service
  usr/share/ombrel-fleet/web/index.html usr/share/ombrel-fleet/web/app.js
  usr/share/ombrel-fleet/web/style.css usr/share/ombrel-fleet/web/reports.js
  usr/share/ombrel-fleet/web/reports.css
  usr/share/doc/ombrel-fleet/copyright usr/share/doc/ombrel-fleet/changelog.Debian.gz
  usr/share/doc/ombrel-fleet/fleet.md usr/share/doc/ombrel-fleet/img/dashboard-1920x1080.png
  usr/share/doc/ombrel-fleet/img/dashboard-390x844.png
)
# contains DEB FILES...
contains() {
  local deb=$1
  shift
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
  for f in "$@"; do
    grep -qx "$f" <<<"$listing" || fail "$(basename "$deb") lacks $f"
  done
}
# depends DEB NAMES...
depends() {
  local deb=$1
  shift
  local field
  field=$(dpkg-deb -f "$deb" Depends)
  for name in "$@"; do
    grep -qE "(^|, )$name( |,|$)" <<<"$field" || fail "$(basename "$deb") does not depend on $name: $field"
  done
}
contains "$station" "${station_files[@]}"
depends "$station" libc6 libqt6core6 libqt6widgets6 libqt6network6 qt6-qpa-plugins
if [ "$with_fleet" = 1 ]; then
  contains "$fleet" "${fleet_files[@]}"
  depends "$fleet" libqt6core6 libqt6sql6-sqlite libqt6sql6-psql libjs-leaflet
  grep -q '^ExecStart=ombrel-fleet serve --follow %h/Ombrel$' \
    <(dpkg-deb --fsys-tarfile "$fleet" | tar -xO ./usr/lib/systemd/user/ombrel-fleet.service) ||
    fail "the user unit does not follow ~/Ombrel"
fi

# lintian's errors fail; its warnings are shown.
lintian --fail-on error "${debs[@]}" >"$tmp/lintian.log" 2>&1 || fail "lintian: errors"
grep -v 'running with root privileges' "$tmp/lintian.log"

if [ "$(id -u)" -ne 0 ]; then
  finish "SKIP: installing with dpkg needs root; packages built and checked" 77
fi

# A throwaway root with an empty dpkg database: this machine's own stays untouched. Its libraries
# are this machine's, so the dependencies are not installed there.
root="$tmp/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$root" --force-depends --force-bad-path --log=/dev/null "$@"; }
if ! dpkg_root -i "${debs[@]}" >"$tmp/dpkg.log" 2>&1; then
  cat "$tmp/dpkg.log"
  fail "dpkg -i"
fi

# Installed binaries are stripped.
for program in ombrel ombrel-sim $([ "$with_fleet" = 1 ] && echo ombrel-fleet); do
  exe="$root/usr/bin/$program"
  info=$(file -b "$exe")
  grep -q ', stripped' <<<"$info" || fail "$program is not stripped: $info"
done

# --version and --help from the installed path, in an environment without any display.
home="$tmp/home"
mkdir -p "$home"
# check PROGRAM ARG PATTERN: runs it with nothing but PATH and HOME set
check() {
  local out status
  out=$(env -i PATH=/usr/bin:/bin HOME="$home" "$root/usr/bin/$1" "$2" 2>&1)
  status=$?
  [ "$status" -eq 0 ] || fail "$1 $2: exit $status: $out"
  grep -qE "$3" <<<"$out" || fail "$1 $2 printed: $out"
}
check ombrel --version "^ombrel $version\$"
check ombrel --help "^Usage: ombrel"
check ombrel-sim --version "^ombrel-sim $version\$"
check ombrel-sim --help "^Usage: "
if [ "$with_fleet" = 1 ]; then
  check ombrel-fleet --version "$version"
  check ombrel-fleet --help "ombrel-fleet"
fi
# The launcher finds the installed station beside itself and makes its folder.
check ombrel-launch --version "^ombrel $version\$"
[ -d "$home/Ombrel" ] || fail "ombrel-launch made no ~/Ombrel"
man_out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/ombrel-launch.1.gz" 2>&1)
grep -q 'ombrel-launch' <<<"$man_out" || fail "the installed ombrel-launch(1) does not open"
if [ "$with_fleet" = 1 ]; then
  # Every file under /usr/share/doc that ombrel-fleet(1) names is installed.
  man_out=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/ombrel-fleet.1.gz" 2>&1)
  named=$(grep -o '/usr/share/doc/[A-Za-z0-9._/-]*[A-Za-z0-9]' <<<"$man_out" | sort -u)
  [ -n "$named" ] || fail "ombrel-fleet(1) names no guide under /usr/share/doc"
  for f in $named; do
    [ -f "$root$f" ] || fail "ombrel-fleet(1) names $f, which the package does not install"
  done
fi

packages=(ombrel)
[ "$with_fleet" = 1 ] && packages+=(ombrel-fleet)
dpkg_root -r "${packages[@]}" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r"; }
left=$(find "$root/usr" \( -type f -o -type l \) 2>/dev/null)
[ -z "$left" ] || fail "left after dpkg -r: $left"
for p in "${packages[@]}"; do
  state=$(dpkg --root="$root" -s "$p" 2>/dev/null | sed -n 's/^Status: //p')
  [ -z "$state" ] || [ "$state" = "deinstall ok config-files" ] || fail "$p after dpkg -r: $state"
done

finish "packages $(for d in "${debs[@]}"; do basename "$d"; done | tr '\n' ' ')built, installed, run and removed"
