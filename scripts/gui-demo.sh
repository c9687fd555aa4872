#!/usr/bin/env bash
# The upgrade window against the emulated receiver (needs a display). The program is copied into a
# private folder next to demo firmware files, since it looks for them beside itself.
# With GUI_DEMO_PRESS=1 (CI, under xvfb-run) nobody is at the display: the demo presses Upgrade Now
# with xdotool once the window offers it, waits until the window's log says the upgrade finished,
# presses the close button and checks that the program ended well.
set -euo pipefail
build=${1:-build}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "gui-demo needs a display (DISPLAY or WAYLAND_DISPLAY); try: xvfb-run -a make gui-demo" >&2
  exit 1
fi
. "$(dirname "$0")/emulator-lib.sh"

cp "$build/ui/qt/orbitrack-upgrade" "$work/"
make_demo_firmware "$work" 16000 8000
start_emulator
echo "Emulated receiver: dongle 1.0.0.2, trackball 1.2.3.5; files 1.0.1.3 and 1.2.4.7."
if [ -z "${GUI_DEMO_PRESS:-}" ]; then
  echo "Press Upgrade Now; close the window with its cross button."
  ORBITRACK_EMULATOR="$socket" "$work/orbitrack-upgrade"
  exit 0
fi

window_pid=""
stop_others() {
  if [ -n "$window_pid" ] && kill -0 "$window_pid" 2>/dev/null; then kill -TERM "$window_pid" 2>/dev/null || true; fi
}
# The window's log in the private folder: what it shows, read while it runs.
export XDG_STATE_HOME="$work/state"
log="$XDG_STATE_HOME/orbitrack/orbitrack-upgrade.log"
ORBITRACK_EMULATOR="$socket" "$work/orbitrack-upgrade" >"$work/window.out" 2>&1 &
window_pid=$!
failed() {
  echo "gui-demo: $*" >&2
  [ -f "$log" ] && { echo "--- the window's log:" >&2; cat "$log" >&2; }
  echo "--- what the window printed:" >&2
  cat "$work/window.out" >&2
  exit 1
}
# wait_for <pattern> <seconds>: until a line of the window's log matches.
wait_for() {
  for _ in $(seq $(($2 * 10))); do
    grep -q "$1" "$log" 2>/dev/null && return 0
    kill -0 "$window_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# click <x> <y>: a point of the window, in its template's dialog units (319 x 206), scaled to the
# window's size on the display.
click() {
  local X Y WIDTH HEIGHT WINDOW SCREEN
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove $((X + $1 * WIDTH / 319)) $((Y + $2 * HEIGHT / 206)) click 1
}
wait_for 'offering the upgrade' 30 || failed "the window did not offer the upgrade"
window=$(xdotool search --onlyvisible --pid "$window_pid" | head -1)
[ -n "$window" ] || failed "the window is not on the display"
echo "Pressing Upgrade Now."
click 258 178  # the centre of Upgrade Now
wait_for 'upgrade now pressed' 10 || failed "the click on Upgrade Now did nothing"
wait_for 'upgrade finished' 90 || failed "the upgrade did not finish"
echo "Upgrade finished; pressing the close button."
click 309 10  # the centre of the close button
for _ in $(seq 100); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$window_pid" 2>/dev/null && failed "the close button did not close the window"
wait "$window_pid" || failed "the window's program failed"
window_pid=""
echo "The window upgraded both targets and closed."
