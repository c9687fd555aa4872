#!/usr/bin/env bash
# README's walk-through as a user pastes it: the blocks marked `sh walk-through` run as one script
# on a terminal 80 columns wide, and what they print must be what the block marked
# `text walk-through-output` shows, up to the rate and the time left (which vary from run to run)
# and the folder: the script's /tmp/orbitrack-* paths are made private to this run, so parallel
# runs do not meet, and named back as README names them before the comparison.
#   walk_through_test.sh README.md BUILD_DIR
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/orbitrack-readme-XXXXXX)
# The processes whose command line names this run's folder: the emulators the script started.
# (From /proc, so that the test needs no procps.)
emulators_left() {
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    # (A process may end between the glob and the read.)
    if { tr '\0' ' ' <"$cmdline"; } 2>/dev/null | grep -q -- "--socket $work/"; then
      cmdline=${cmdline#/proc/}
      echo "${cmdline%/cmdline}"
    fi
  done
}
cleanup() {
  # Emulators the script left running (it failed before its kill).
  local pid
  for pid in $(emulators_left); do kill -TERM "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# The emulators run detached: stopped by the cleanup on a signal too, not left behind.
trap 'exit 1' HUP INT TERM

# The lines of every fenced block whose opening line is exactly $1.
block() {
  awk -v open="$1" 'inside && /^```$/ { inside = 0; next } inside { print; next } $0 == open { inside = 1 }' "$readme"
}
block '```sh walk-through' | sed "s|/tmp/orbitrack-|$work/orbitrack-|g" >"$work/walk-through.sh"
block '```text walk-through-output' >"$work/expected"
[ -s "$work/walk-through.sh" ] || { echo "FAIL: $readme has no block marked 'sh walk-through'"; exit 1; }
[ -s "$work/expected" ] || { echo "FAIL: $readme has no block marked 'text walk-through-output'"; exit 1; }
grep -q -- "$work" "$work/walk-through.sh" || { echo "FAIL: the walk-through uses no /tmp/orbitrack-* path"; exit 1; }

# As from the top folder: build/ is this build's folder. A terminal (script) of 80 columns, as a
# user's; bash without -e, as a pasted block runs on after a failing command.
ln -s "$build" "$work/build"
(cd "$work" && timeout 150 script -qec "stty cols 80 rows 24; bash walk-through.sh" /dev/null </dev/null >"$work/raw") ||
  { echo "FAIL: the walk-through did not end in 150 s, or its terminal could not start"; tr -d '\r' <"$work/raw"; exit 1; }

# What the terminal shows at the end: of a line redrawn after carriage returns, its last drawing,
# without the control sequences; then the varying figures as README shows them.
esc=$(printf '\033')
normalise() {
  sed -e 's/\r$//' -e 's/.*\r//' -e "s/$esc\\[[0-9;?]*[A-Za-z]//g" \
    -e 's|[0-9][0-9.]* \([KM]iB\)/s|N \1/s|g' -e 's|[0-9][0-9]*:[0-9][0-9] left|M:SS left|g'
}
sed "s|$work/orbitrack-|/tmp/orbitrack-|g" "$work/raw" | normalise >"$work/shown"
normalise <"$work/expected" >"$work/wanted"
if ! diff -u "$work/wanted" "$work/shown"; then
  echo "FAIL: the walk-through prints other lines than README shows (- README, + printed)"
  exit 1
fi
# Nothing left running: each emulator the script started ends on its kill (within 5 s).
for _ in $(seq 50); do
  [ -z "$(emulators_left)" ] && break
  sleep 0.1
done
if [ -n "$(emulators_left)" ]; then
  echo "FAIL: an emulator of the walk-through still runs 5 s after its kill"
  exit 1
fi
echo "the walk-through prints what README shows ($(wc -l <"$work/wanted") lines)"
