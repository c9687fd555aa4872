#!/usr/bin/env bash
# The Windows window under Wine upgrading the emulated receiver, which runs on Linux beside it:
#   demo-windows.sh WINDOWS_BUILD EMULATOR
# orbitrack-upgrade.exe is copied into a private folder next to demo firmware files (it looks for
# them beside itself) and reaches the emulator (the Linux orbitrack-receiver-emu) over a loopback
# TCP port. With DISPLAY set the window opens there and you press Upgrade Now; without, it opens on
# an Xvfb display of its own, the demo presses the button itself and saves screenshots of the offer
# and of the finished upgrade in WINDOWS_BUILD. Wine runs in WINDOWS_BUILD/wine/prefix-demo, beside
# the tests' prefixes and made once as they are. Everything started is stopped at the end.
set -euo pipefail
windows_build=$(realpath "${1:?cross build folder}")
emu=$(realpath "${2:?the Linux orbitrack-receiver-emu}")
probe="$windows_build/tests/windows_package/orbitrack-window-probe.exe"
cd "$(dirname "$0")/.."
. scripts/wine-lib.sh
. scripts/emulator-lib.sh
xvfb_pid=""
stop_others() {
  stop_wine
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}

own_display=""
if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display number and writes it to fd 3; -noreset keeps it up when Wine's last
  # window closes.
  Xvfb -displayfd 3 -screen 0 800x600x24 -noreset -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  number=""
  for _ in $(seq 100); do
    number=$(cat "$work/display")
    [ -z "$number" ] || break
    sleep 0.05
  done
  [ -n "$number" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$number"
  own_display=$DISPLAY
  echo "No DISPLAY: the window opens on Xvfb $DISPLAY; the demo presses Upgrade Now itself."
fi
wine_prefix "$windows_build/wine/prefix-demo"

cp "$windows_build/ui/win32/orbitrack-upgrade.exe" "$work/"
make_demo_firmware "$work" 16000 8000
start_tcp_emulator
echo "Emulated receiver on $emulator_address: dongle 1.0.0.2, trackball 1.2.3.5; files 1.0.1.3 and 1.2.4.7."
(cd "$work" && ORBITRACK_EMULATOR=$emulator_address exec "$wine" ./orbitrack-upgrade.exe) &
window_pid=$!

if [ -z "$own_display" ]; then
  echo "Press Upgrade Now; close the window with its cross button."
  wait "$window_pid" || true
  exit 0
fi

# The window's texts as the probe reads them, and the screen cut to the window.
window_probe() { wine_run "$probe" --timeout 60 "$@"; }
screenshot() {
  import -display "$DISPLAY" -window root "$work/screen.png"
  convert "$work/screen.png" -trim +repage "$1"
  echo "Screenshot: $1"
}
ready=(shows:"Current Dongle FW Version: 1.0.0.2" shows:"New Device FW Version: 1.2.4.7"
       shows:"Current Orbitrack  is ready to upgrade.")
window_probe "${ready[@]}" texts
screenshot "$windows_build/demo-windows-offer.png"
echo "Pressing Upgrade Now..."
window_probe click:"Upgrade Now" shows:"Current FW Version is up-to-date.Click cross button to exit." \
  shows:"Current Device FW Version: 1.2.4.7" shows:"Current Dongle FW Version: 1.0.1.3" texts
screenshot "$windows_build/demo-windows-finished.png"
window_probe close gone
wait "$window_pid"
