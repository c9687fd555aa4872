#!/usr/bin/env bash
# The command line against the emulator program over loopback TCP: in the Windows build the .exe
# under Wine beside the Linux emulator (Wine's Winsock has no Unix sockets), in the Linux build the
# Linux program. `status`, a whole `upgrade` whose images must reach the emulated targets byte for
# byte, and `status` again showing the new versions.
#   host_emulator_test.sh EMULATOR PROGRAM WORK_FOLDER [RUNNER]
# EMULATOR: the Linux orbitrack-receiver-emu; PROGRAM: orbitrack-fwupdate(.exe); RUNNER: Wine, for
# a Windows program (which then sees the Unix folders under Z:).
set -euo pipefail
emu=$1 program=$2 work=$3 runner=${4:-}

rm -rf "$work"
mkdir -p "$work/firmware" "$work/images"
emu_pid=""
stop_emulator() {
  if [ -n "$emu_pid" ] && kill -0 "$emu_pid" 2>/dev/null; then
    kill -TERM "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  emu_pid=""
}
trap stop_emulator EXIT

fail() {
  echo "FAILED: $*" >&2
  echo "--- emulator output:" >&2
  cat "$work/emulator.log" >&2 || true
  exit 1
}

"$emu" make-firmware --out "$work/firmware/trackball.bin" --target device --version 1.2.4.7 --size 3000 --seed 1 >/dev/null
"$emu" make-firmware --out "$work/firmware/receiver.bin" --target dongle --version 1.0.1.3 --size 2000 --seed 2 >/dev/null

# Port 0: the emulator takes a free port and says which on its first line.
"$emu" --listen 127.0.0.1:0 --dongle-version 1.0.0.2 --device-version 1.2.3.5 --restart-ms 300 \
  --save-images "$work/images" >"$work/emulator.log" 2>&1 &
emu_pid=$!
address=""
for _ in $(seq 200); do
  address=$(sed -n 's/^listening on \(tcp:127\.0\.0\.1:[0-9][0-9]*\)$/\1/p' "$work/emulator.log")
  [ -n "$address" ] && break
  kill -0 "$emu_pid" 2>/dev/null || fail "the emulator ended before it listened"
  sleep 0.05
done
[ -n "$address" ] || fail "the emulator did not say where it listens"
echo "emulator at $address"

folder="$work/firmware"
command=("$program")
if [ -n "$runner" ]; then
  folder="Z:$folder"  # the Unix folder as Wine shows it
  command=("$runner" "$program")
fi
run() {
  ORBITRACK_EMULATOR="$address" "${command[@]}" "$@" --firmware-dir "$folder" --wait 30 2>"$work/stderr" |
    tr -d '\r'
  return "${PIPESTATUS[0]}"
}

# Runs the program and fails the test unless it exits with 0; its standard output goes to $output.
output=""
run_ok() {  # $1: what the run is, for the messages; then the program's arguments
  local what=$1 code
  shift
  set +e
  output=$(run "$@")
  code=$?
  set -e
  [ "$code" = 0 ] || fail "$what exited with $code: $output $(cat "$work/stderr")"
}

expect_versions() {  # $1: what the run was; $2, $3: dongle and device versions in $output
  grep -q '"connected":true' <<<"$output" || fail "$1 does not report the receiver connected: $output"
  grep -q "\"dongleVersion\":\"$2\"" <<<"$output" || fail "$1 does not report dongle $2: $output"
  grep -q "\"deviceVersion\":\"$3\"" <<<"$output" || fail "$1 does not report device $3: $output"
}

run_ok "status" status --json
expect_versions "status" 1.0.0.2 1.2.3.5
grep -q '"updateAvailable":true' <<<"$output" || fail "status offers no update: $output"
echo "status before: dongle 1.0.0.2, device 1.2.3.5, update available"

run_ok "upgrade" upgrade
echo "upgrade exited with 0"

run_ok "status after the upgrade" status --json
expect_versions "status after the upgrade" 1.0.1.3 1.2.4.7

# The emulator writes what each target received when it ends; the firmware files are a 32-byte
# header and that body.
stop_emulator
for pair in "trackball.bin receiver0-device.bin" "receiver.bin receiver0-dongle.bin"; do
  set -- $pair
  [ -f "$work/images/$2" ] || fail "the emulator saved no $2"
  tail -c +33 "$work/firmware/$1" | cmp - "$work/images/$2" || fail "$2 differs from the body of $1"
done
echo "both images arrived byte for byte"
rm -rf "$work"
