#!/usr/bin/env bash
# A whole upgrade against the emulated receiver, in the terminal: demo firmware files, the
# emulator on a private socket with older versions, orbitrack-fwupdate with its progress bar.
set -euo pipefail
build=${1:-build}
emu="$build/emulator/orbitrack-receiver-emu"
tool="$build/cli/orbitrack-fwupdate"
work=$(mktemp -d /tmp/orbitrack-demo-XXXXXX)
socket="$work/receiver.sock"
emu_pid=""

cleanup() {
  if [ -n "$emu_pid" ] && kill -0 "$emu_pid" 2>/dev/null; then
    kill -TERM "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/firmware"
"$emu" make-firmware --out "$work/firmware/trackball.bin" --target device --version 1.2.4.7 --size 12000 --seed 1
"$emu" make-firmware --out "$work/firmware/receiver.bin" --target dongle --version 1.0.1.3 --size 6000 --seed 2

echo "== Emulated receiver: dongle 1.0.0.2, trackball 1.2.3.5"
"$emu" --socket "$socket" --dongle-version 1.0.0.2 --device-version 1.2.3.5 \
  --new-dongle-fourth 3 --new-device-fourth 7 --restart-ms 800 > "$work/emulator.log" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "the emulator did not start" >&2; cat "$work/emulator.log" >&2; exit 1; }

export ORBITRACK_EMULATOR="$socket"
echo
echo "== Before"
"$tool" status --firmware-dir "$work/firmware"
echo
echo "== Upgrade"
"$tool" upgrade --firmware-dir "$work/firmware" 
echo
echo "== After"
"$tool" status --firmware-dir "$work/firmware"
