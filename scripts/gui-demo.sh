#!/usr/bin/env bash
# The upgrade window against the emulated receiver (needs a display). The program is copied into a
# private folder next to demo firmware files, since it looks for them beside itself.
set -euo pipefail
build=${1:-build}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "gui-demo needs a display (DISPLAY or WAYLAND_DISPLAY); try: xvfb-run -a make gui-demo" >&2
  exit 1
fi
. "$(dirname "$0")/emulator-lib.sh"

cp "$build/ui/orbitrack-upgrade" "$work/"
make_demo_firmware "$work" 16000 8000
start_emulator
echo "Emulated receiver: dongle 1.0.0.2, trackball 1.2.3.5; files 1.0.1.3 and 1.2.4.7."
echo "Press Upgrade Now; close the window with its cross button."
ORBITRACK_EMULATOR="$socket" "$work/orbitrack-upgrade"
