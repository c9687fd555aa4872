#!/usr/bin/env bash
# The Windows programs under Wine through Wine's own HID stack: SetupAPI finds the emulated
# receiver behind umockdev hidraw nodes, HID.dll gives the report lengths, the overlapped reads
# and writes of our Windows back end carry the status requests and the upgrade, and the
# message-only window hears the receiver's restart as a removal and a new arrival of its nodes.
# Every image must reach its target byte for byte.
#   programs_test.sh CASE RUN WINE_FOLDER BED WORK EMULATOR FWUPDATE WINDOW PROBE
# CASE: variant0 | variant1 | three-interfaces | unplugged | two-receivers | busy (the command
# line) | window (the window, read and pressed from outside through PROBE).
# RUN: scripts/wine-hid-run.sh; BED: the Linux orbitrack-wine-hid-bed; EMULATOR: the Linux
# orbitrack-receiver-emu, which writes the firmware files; FWUPDATE, WINDOW, PROBE: the .exe files.
set -euo pipefail
case_name=$1 run=$2 wine_folder=$3 bed=$4 work=$5 emu=$6 program=$7 window=$8 probe=$9

# A Wine process of the prefix itself (winedevice.exe, services.exe: their output is the bed's
# wine.log, ours goes elsewhere) now and then crashes on a loaded machine. Such a case is run once
# more from the start; a second failure, or any other, counts.
if [ -z "${ORBITRACK_WINE_HID_TRY:-}" ]; then
  ORBITRACK_WINE_HID_TRY=1 bash "$0" "$@" && exit 0
  status=$?
  grep -q "Unhandled page fault" "$work/bed/wine.log" 2>/dev/null || exit "$status"
  echo "Wine's own processes crashed (see above); the case once more" >&2
  ORBITRACK_WINE_HID_TRY=2 exec bash "$0" "$@"
fi

bed_work=$work/bed
started=""
finish() {
  [ -n "$started" ] && "$run" stop "$bed_work"
  started=""
}
trap finish EXIT
fail() {
  echo "FAILED ($case_name): $*" >&2
  echo "--- bed:" >&2
  cat "$bed_work/bed.log" >&2 || true
  echo "--- wine:" >&2
  tail -n 30 "$bed_work/wine.log" >&2 || true
  exit 1
}

rm -rf "$work"
mkdir -p "$work/firmware" "$work/images"
"$emu" make-firmware --out "$work/firmware/trackball.bin" --target device --version 1.2.4.7 --size 3000 --seed 1 >/dev/null
"$emu" make-firmware --out "$work/firmware/receiver.bin" --target dongle --version 1.0.1.3 --size 2000 --seed 2 >/dev/null

start_bed() {  # the bed's receiver options
  started=yes
  "$run" start "$bed_work" "$wine_folder" "$bed" --dongle-version 1.0.0.2 --device-version 1.2.3.5 \
    --restart-ms 300 --save-images "$work/images" "$@" || fail "the bed and its wineserver did not start"
}

output="" code=0
program_run() {  # the program's arguments; sets $output and $code
  set +e
  output=$("$run" wine "$bed_work" "$program" "$@" --firmware-dir "Z:$work/firmware" --wait 30 \
    2>"$work/stderr" | tr -d '\r')
  code=${PIPESTATUS[0]}
  set -e
}
run_ok() {  # $1: what the run is; then the program's arguments
  local what=$1
  shift
  program_run "$@"
  [ "$code" = 0 ] || fail "$what exited with $code: $output $(cat "$work/stderr")"
}
expect_versions() {  # $1: what the run was; $2, $3: dongle and device versions in $output
  grep -q '"connected":true' <<<"$output" || fail "$1 does not report the receiver connected: $output"
  grep -q "\"dongleVersion\":\"$2\"" <<<"$output" || fail "$1 does not report dongle $2: $output"
  grep -q "\"deviceVersion\":\"$3\"" <<<"$output" || fail "$1 does not report device $3: $output"
}
expect_images() {  # the receiver whose targets must hold both images; the bed ends first
  finish
  for pair in "trackball.bin receiver$1-device.bin" "receiver.bin receiver$1-dongle.bin"; do
    set -- $pair
    [ -f "$work/images/$2" ] || fail "the bed saved no $2"
    tail -c +33 "$work/firmware/$1" | cmp - "$work/images/$2" || fail "$2 differs from the body of $1"
  done
}
whole_upgrade() {
  run_ok "status" status --json
  expect_versions "status" 1.0.0.2 1.2.3.5
  grep -q '"updateAvailable":true' <<<"$output" || fail "status offers no update: $output"
  run_ok "upgrade" upgrade
  grep -q "receiver 0 off the bus" "$bed_work/bed.log" || fail "the receiver never restarted"
  grep -q "receiver 0 back on the bus" "$bed_work/bed.log" || fail "the receiver never came back"
  run_ok "status after the upgrade" status --json
  expect_versions "status after the upgrade" 1.0.1.3 1.2.4.7
}

case "$case_name" in
  variant0)  # one unnumbered interface of 64-byte reports
    start_bed
    whole_upgrade
    expect_images 0
    ;;
  variant1)  # numbered reports (ID 0xFB); the dongle of this variant does not answer
    start_bed --interfaces fffd
    run_ok "status" status --json
    expect_versions "status" "" 1.2.3.5
    run_ok "upgrade" upgrade
    run_ok "status after the upgrade" status --json
    expect_versions "status after the upgrade" "" 1.2.4.7
    finish
    tail -c +33 "$work/firmware/trackball.bin" | cmp - "$work/images/receiver0-device.bin" ||
      fail "the trackball's image differs from the body of trackball.bin"
    ;;
  three-interfaces)  # the mouse and another vendor's interface beside the protocol's
    start_bed --interfaces 0001,ff00,fffc
    whole_upgrade
    expect_images 0
    ;;
  unplugged)  # pulled out after block 2 of the trackball's image; the run after it ends the job
    start_bed --unplug-after device:2 --replug-ms 500
    program_run upgrade
    [ "$code" != 0 ] || fail "an upgrade whose receiver was pulled out exited with 0: $output"
    grep -qi "unplugged\|removed\|disconnected" <<<"$output $(cat "$work/stderr")" ||
      fail "the failed upgrade does not say the receiver went: $output $(cat "$work/stderr")"
    run_ok "the upgrade run again" upgrade
    run_ok "status after the upgrade" status --json
    expect_versions "status after the upgrade" 1.0.1.3 1.2.4.7
    expect_images 0
    ;;
  two-receivers)  # the first is upgraded, the second left alone
    start_bed --receivers 2
    run_ok "upgrade" upgrade
    expect_images 0
    ls "$work/images" | grep -q receiver1 && fail "the second receiver was written to: $(ls "$work/images")"
    ;;
  busy)  # a second program is turned away (exit code 8) while the first one holds the receiver
    # Answers 100 ms late make the first program's upgrade last seconds; the second starts once the
    # first has written to the receiver (so holds it), and the first then ends its upgrade unharmed.
    start_bed --latency-ms 100
    "$run" wine "$bed_work" "$program" upgrade --firmware-dir "Z:$work/firmware" --wait 30 \
      >"$work/first.out" 2>&1 &
    first=$!
    for _ in $(seq 600); do
      grep -q "receiver 0 in use" "$bed_work/bed.log" && break
      kill -0 "$first" 2>/dev/null || break
      sleep 0.05
    done
    program_run status
    wait "$first" || fail "the first program's upgrade failed: $(cat "$work/first.out")"
    [ "$code" = 8 ] || fail "the second program was not turned away (exit code $code): $output"
    grep -q "orbitrack-fwupdate" <<<"$output $(cat "$work/stderr")" ||
      fail "the second program does not name the holder: $output $(cat "$work/stderr")"
    grep -q "receiver 0 off the bus" "$bed_work/bed.log" || fail "the first program's upgrade never restarted the receiver"
    expect_images 0
    ;;
  window)  # the versions, the offer, a whole upgrade, the new versions, closed by its X
    start_bed
    "$run" wine "$bed_work" "$window" --firmware-dir "Z:$work/firmware" >"$work/window.out" 2>&1 &
    window_pid=$!
    # The texts are the screen's (app/upgrade_screen.h), as the window shows them.
    "$run" wine "$bed_work" "$probe" --timeout 90 \
      "shows:Current Dongle FW Version: 1.0.0.2" "shows:Current Device FW Version: 1.2.3.5" \
      "shows:New Dongle FW Version: 1.0.1.3" "shows:New Device FW Version: 1.2.4.7" \
      "shows:Current Orbitrack  is ready to upgrade." "click:Upgrade Now" \
      "shows:Current FW Version is up-to-date.Click cross button to exit." \
      "shows:Current Device FW Version: 1.2.4.7" "shows:Current Dongle FW Version: 1.0.1.3" close gone \
      >"$work/probe.out" 2>&1 || fail "the window did not show what it should: $(tr -d '\r' <"$work/probe.out")"
    wait "$window_pid" || fail "orbitrack-upgrade.exe ended with exit code $?: $(cat "$work/window.out")"
    expect_images 0
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "$case_name: passed through Wine's HID stack"
rm -rf "$work"
