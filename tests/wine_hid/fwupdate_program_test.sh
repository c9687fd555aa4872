#!/usr/bin/env bash
# orbitrack-fwupdate.exe under Wine through Wine's own HID stack: SetupAPI finds the emulated
# receiver behind a umockdev hidraw node, HID.dll gives its report lengths, and the overlapped
# reads and writes carry `status`, a whole `upgrade` of both targets (the receiver's restart is a
# removal and a new arrival of its node) and `status` again. The images must reach the targets
# byte for byte.
#   fwupdate_program_test.sh RUN WINE_FOLDER BED PROGRAM WORK EMULATOR
# RUN: scripts/wine-hid-run.sh; BED: the Linux orbitrack-wine-hid-bed; EMULATOR: the Linux
# orbitrack-receiver-emu, which writes the firmware files.
set -euo pipefail
run=$1 wine_folder=$2 bed=$3 program=$4 work=$5 emu=$6

bed_work=$work/bed
started=""
finish() {
  [ -n "$started" ] && "$run" stop "$bed_work"
  started=""
}
trap finish EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- bed:" >&2
  cat "$bed_work/bed.log" >&2 || true
  exit 1
}

rm -rf "$work"
mkdir -p "$work/firmware" "$work/images"
"$emu" make-firmware --out "$work/firmware/trackball.bin" --target device --version 1.2.4.7 --size 3000 --seed 1 >/dev/null
"$emu" make-firmware --out "$work/firmware/receiver.bin" --target dongle --version 1.0.1.3 --size 2000 --seed 2 >/dev/null

started=yes
"$run" start "$bed_work" "$wine_folder" "$bed" --dongle-version 1.0.0.2 --device-version 1.2.3.5 \
  --restart-ms 300 --save-images "$work/images" || fail "the bed and its wineserver did not start"

output=""
run_ok() {  # $1: what the run is; then the program's arguments
  local what=$1 code
  shift
  set +e
  output=$("$run" wine "$bed_work" "$program" "$@" --firmware-dir "Z:$work/firmware" --wait 30 \
    2>"$work/stderr" | tr -d '\r')
  code=${PIPESTATUS[0]}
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
grep -q "receiver 0 off the bus" "$bed_work/bed.log" || fail "the receiver never restarted"
grep -q "receiver 0 back on the bus" "$bed_work/bed.log" || fail "the receiver never came back"

run_ok "status after the upgrade" status --json
expect_versions "status after the upgrade" 1.0.1.3 1.2.4.7

finish
for pair in "trackball.bin receiver0-device.bin" "receiver.bin receiver0-dongle.bin"; do
  set -- $pair
  [ -f "$work/images/$2" ] || fail "the bed saved no $2"
  tail -c +33 "$work/firmware/$1" | cmp - "$work/images/$2" || fail "$2 differs from the body of $1"
done
echo "both images arrived byte for byte through Wine's HID stack"
rm -rf "$work"
