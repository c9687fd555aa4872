#!/usr/bin/env bash
# orbitrack-receiver-emu --background: returns once it listens, with the emulator's process ID
# (and the "listening on" line for a TCP port) as all it prints; the emulator serves on, prints
# nothing more into the caller's streams, and ends on kill. A socket or an images' folder it cannot
# make is an exit code 1 with the reason, and nothing left running.
#   background_test.sh <orbitrack-receiver-emu> <orbitrack-fwupdate>
set -uo pipefail
emu=$1
tool=$2
work=$(mktemp -d /tmp/orbitrack-background-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM  # the emulators run detached: stopped on a signal too
fail() {
  echo "FAIL: $*"
  exit 1
}
# ends <pid>: the process is gone within 5 s.
ends() {
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

mkdir "$work/fw"  # the images' folder the emulator makes itself
"$emu" make-firmware --out "$work/fw/trackball.bin" --target device --version 1.2.4.7 --size 900 >/dev/null
"$emu" make-firmware --out "$work/fw/receiver.bin" --target dongle --version 1.0.1.3 --size 600 --seed 2 >/dev/null

# A Unix socket, the streams to files: by the time it returns the socket answers.
"$emu" --socket "$work/s.sock" --restart-ms 100 --device-restart-ms 100 --save-images "$work/images" --background \
  >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 0 ] || fail "exit code $code: $(cat "$work/err")"
pid=$(cat "$work/out")
[[ "$pid" =~ ^[0-9]+$ ]] || fail "printed '$(cat "$work/out")', not a process ID alone"
pids+=("$pid")
[ -s "$work/err" ] && fail "printed on standard error: $(cat "$work/err")"
ORBITRACK_EMULATOR="$work/s.sock" "$tool" status --wait 5 --firmware-dir "$work/fw" >"$work/status" 2>&1 ||
  fail "status right after the return failed: $(cat "$work/status")"
ORBITRACK_EMULATOR="$work/s.sock" "$tool" upgrade --firmware-dir "$work/fw" >"$work/upgrade" 2>&1 ||
  fail "the upgrade failed: $(cat "$work/upgrade")"
kill -TERM "$pid"
ends "$pid" || fail "the emulator still runs 5 s after its kill"
[ -e "$work/s.sock" ] && fail "the socket is left behind"
# It wrote the images on its way out, and said so to nobody: the caller's files hold what they held.
[ -s "$work/images/receiver0-device.bin" ] || fail "no image saved on exit"
[ "$(cat "$work/out")" = "$pid" ] || fail "the emulator printed into the caller's output: $(cat "$work/out")"
[ -s "$work/err" ] && fail "the emulator printed into the caller's standard error: $(cat "$work/err")"

# A TCP port the system picks: the process ID, then the value for ORBITRACK_EMULATOR. Read through
# a pipe, which ends only when no process holds it: the emulator does not.
out=$(timeout 10 "$emu" --listen 127.0.0.1:0 --background) || fail "--listen --background failed or did not return"
pid=$(sed -n 1p <<<"$out")
address=$(sed -n 's/^listening on //p' <<<"$out")
[[ "$pid" =~ ^[0-9]+$ ]] && [ "$(wc -l <<<"$out")" -eq 2 ] && [[ "$address" == tcp:127.0.0.1:* ]] ||
  fail "printed '$out', not the process ID and the listening line"
pids+=("$pid")
ORBITRACK_EMULATOR="$address" "$tool" status --wait 5 >"$work/status" 2>&1 ||
  fail "status over TCP right after the return failed: $(cat "$work/status")"
kill -TERM "$pid"
ends "$pid" || fail "the TCP emulator still runs 5 s after its kill"

# A socket it cannot make: the reason, exit code 1, nothing printed on standard output.
"$emu" --socket "$work/missing/s.sock" --background >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 1 ] || fail "exit code $code for a socket in a missing folder"
grep -q "cannot listen on $work/missing/s.sock" "$work/err" || fail "no reason given: $(cat "$work/err")"
[ -s "$work/out" ] && fail "printed '$(cat "$work/out")' though it does not run"

# An images' folder it cannot make: said before it serves (on exit nobody would read it).
"$emu" --socket "$work/s2.sock" --save-images "$work/fw/trackball.bin/images" --background >"$work/out" 2>"$work/err"
code=$?
[ "$code" -eq 1 ] || fail "exit code $code for an images' folder inside a file"
grep -qx "orbitrack-receiver-emu: --save-images $work/fw/trackball.bin/images: cannot make the folder: Not a directory" \
  "$work/err" || fail "no reason given: $(cat "$work/err")"
[ -s "$work/out" ] && fail "printed '$(cat "$work/out")' though it does not run"
[ -e "$work/s2.sock" ] && fail "the socket is left behind"
echo "--background returns listening, stays silent, ends on kill, and reports a socket or folder it cannot make"
