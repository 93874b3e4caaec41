#!/usr/bin/env bash
# ombrel-launch, run as the desktop runs it, with a stand-in ombrel beside it that records its
# working directory and arguments: the station must start in $HOME/Ombrel, made when missing.
# Usage: check-launcher.sh PATH-TO-ombrel-launch
set -uo pipefail
launcher=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/bin" "$tmp/decoy" "$tmp/elsewhere"
cp "$launcher" "$tmp/bin/ombrel-launch"
chmod +x "$tmp/bin/ombrel-launch"
# The stand-in writes where it ran and with what, one argument a line, and exits with $EXIT_AS.
cat >"$tmp/bin/ombrel" <<'STANDIN'
#!/bin/sh
{ pwd; for a in "$@"; do printf '%s\n' "$a"; done; } >"$RECORD"
exit "${EXIT_AS:-0}"
STANDIN
# One on PATH that must not be the one started.
printf '#!/bin/sh\necho decoy >"$RECORD"\n' >"$tmp/decoy/ombrel"
chmod +x "$tmp/bin/ombrel" "$tmp/decoy/ombrel"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run HOME ARGS...: runs the launcher from another folder through PATH; sets status
run() {
  local home=$1
  shift
  rm -f "$tmp/record"
  (cd "$tmp/elsewhere" && env RECORD="$tmp/record" PATH="$tmp/decoy:$tmp/bin:/usr/bin:/bin" \
    HOME="$home" ombrel-launch "$@") 2>"$tmp/stderr"
  status=$?
}

# Cases: a home without the folder, one where it exists with files, a home with blanks.
for home in "$tmp/home" "$tmp/home" "$tmp/my home"; do
  mkdir -p "$home"
  [ -d "$home/Ombrel" ] && echo kept >"$home/Ombrel/GPS.GPS"
  run "$home" -style Fusion "two words" ""
  [ "$status" -eq 0 ] || fail "HOME=$home: exit $status $(cat "$tmp/stderr")"
  expected=$(printf '%s\n' "$home/Ombrel" -style Fusion "two words" "")
  [ "$(cat "$tmp/record" 2>/dev/null)" = "$expected" ] ||
    fail "HOME=$home: ombrel ran as: $(cat "$tmp/record" 2>/dev/null)"
done
[ "$(cat "$tmp/home/Ombrel/GPS.GPS")" = kept ] || fail "the station's old files were touched"

# The station's exit status is the launcher's.
EXIT_AS=3 run "$tmp/home"
[ "$status" -eq 3 ] || fail "exit status of ombrel not passed on: $status"

# No folder to be had: a message, and no station running in the wrong place.
mkdir -p "$tmp/blocked"
echo file >"$tmp/blocked/Ombrel"
run "$tmp/blocked"
[ "$status" -ne 0 ] || fail "a file named Ombrel was taken for the folder"
[ ! -e "$tmp/record" ] || fail "ombrel started without its folder"
[ -s "$tmp/stderr" ] || fail "no message when the folder cannot be made"

rm -f "$tmp/record"
(cd "$tmp/elsewhere" && env -u HOME RECORD="$tmp/record" PATH="$tmp/bin:/usr/bin:/bin" \
  ombrel-launch) 2>"$tmp/stderr"
status=$?
[ "$status" -eq 1 ] || fail "without HOME: exit $status"
[ ! -e "$tmp/record" ] || fail "ombrel started without HOME"
grep -q HOME "$tmp/stderr" || fail "without HOME: message $(cat "$tmp/stderr")"

[ "$failures" -eq 0 ] || exit 1
echo "launcher starts the station in \$HOME/Ombrel"
