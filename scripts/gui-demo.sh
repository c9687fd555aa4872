#!/usr/bin/env bash
# The upgrade window against the emulated receiver (needs a display). The program is copied into a
# private folder next to demo firmware files, since it looks for them beside itself.
set -euo pipefail
build=${1:-build}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "gui-demo needs a display (DISPLAY or WAYLAND_DISPLAY); try: xvfb-run -a make gui-demo" >&2
  exit 1
fi
emu="$build/emulator/orbitrack-receiver-emu"
work=$(mktemp -d /tmp/orbitrack-gui-demo-XXXXXX)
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

cp "$build/ui/orbitrack-upgrade" "$work/"
"$emu" make-firmware --out "$work/trackball.bin" --target device --version 1.2.4.7 --size 16000 --seed 1
"$emu" make-firmware --out "$work/receiver.bin" --target dongle --version 1.0.1.3 --size 8000 --seed 2
"$emu" --socket "$socket" --dongle-version 1.0.0.2 --device-version 1.2.3.5 \
  --new-dongle-fourth 3 --new-device-fourth 7 --restart-ms 800 > "$work/emulator.log" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "the emulator did not start" >&2; cat "$work/emulator.log" >&2; exit 1; }

echo "Emulated receiver: dongle 1.0.0.2, trackball 1.2.3.5; files 1.0.1.3 and 1.2.4.7."
echo "Press Upgrade Now; close the window with its cross button."
ORBITRACK_EMULATOR="$socket" "$work/orbitrack-upgrade"
