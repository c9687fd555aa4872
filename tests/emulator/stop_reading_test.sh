#!/usr/bin/env bash
# orbitrack-receiver-emu --stop-reading T:K: from block K on the emulator no longer reads the
# interface's connection, as a receiver whose endpoint is wedged takes no reports. The tool's writes
# then back up and time out, and its upgrade fails with exit code 3, saying that the receiver takes
# no reports and where, instead of waiting for its time limit.
#   stop_reading_test.sh <orbitrack-receiver-emu> <orbitrack-fwupdate>
set -uo pipefail
emu=$1
tool=$2
work=$(mktemp -d /tmp/orbitrack-stop-reading-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM  # the emulator runs detached: stopped on a signal too
fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir "$work/fw"
"$emu" make-firmware --out "$work/fw/trackball.bin" --target device --version 1.2.4.7 --size 5000 >/dev/null
pid=$("$emu" --socket "$work/s.sock" --stop-reading device:2 --background) || fail "the emulator did not start"

# The time limit lies far beyond the request's 10 s: an upgrade that sits until it is no answer.
ORBITRACK_EMULATOR="$work/s.sock" "$tool" upgrade --timeout 120 --firmware-dir "$work/fw" >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 3 ] || fail "exit code $code: $(cat "$work/out" "$work/err")"
grep -q "^Upgrade failed: The trackball (device) stopped answering during its firmware transfer: the receiver takes no reports (at .*, block 2 of 5, error [0-9]*: " "$work/err" ||
  fail "the failure does not say that the receiver takes no reports, and where: $(cat "$work/err")"
grep -q "Re-plug the receiver" "$work/err" || fail "the failure does not say what to do: $(cat "$work/err")"
grep -q "^Upgrading device\.\.\.$" "$work/out" || fail "the upgrade did not start: $(cat "$work/out")"
grep -q "Upgrade complete" "$work/out" && fail "the upgrade says it completed: $(cat "$work/out")"
echo "--stop-reading device:2 ends the upgrade with exit code 3: the receiver takes no reports"
