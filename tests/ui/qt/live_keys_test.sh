#!/bin/sh
# The Qt window on an X display of its own (Xvfb), against the emulated receiver program, with keys
# pressed as a person presses them (xdotool): nothing shows the focus until a key is pressed; Tab
# moves it from Upgrade Now to minimise and then close, marked on the focused button; Alt+Space
# opens the window's menu without starting anything; Space on close closes the window at once
# (the time to the window's going and to the program's end are printed), and the receiver never
# sees an upgrade start.
#   live_keys_test.sh <orbitrack-upgrade> <orbitrack-receiver-emu> [screenshot folder]
set -u
program=$1
emu=$2
shots=${3:-}
work=$(mktemp -d /tmp/orbitrack-keys-XXXXXX)
xvfb_pid=""
emu_pid=""
pid=""
cleanup() {
  for p in $pid $emu_pid $xvfb_pid; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- the emulated receiver's log:"
  tail -20 "$work/emulator.log"
  exit 1
}
now_ms() { date +%s%3N; }
shot() { [ -n "$shots" ] && import -window root "$shots/qt-$1.png" 2>/dev/null; }
title="Orbitrack QX510 FW Upgrade Tool"
visible() { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -1; }

mkdir -p "$work/firmware"
[ -n "$shots" ] && mkdir -p "$shots"
"$emu" make-firmware --out "$work/firmware/trackball.bin" --target device --version 1.2.4.7 --size 12000 --seed 1 >/dev/null
"$emu" make-firmware --out "$work/firmware/receiver.bin" --target dongle --version 1.0.1.3 --size 6000 --seed 2 >/dev/null

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
DISPLAY=:$(cat "$work/display")
export DISPLAY

"$emu" --socket "$work/receiver.sock" --verbose --dongle-version 1.0.0.2 --device-version 1.2.3.5 \
  >"$work/emulator.log" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do [ -S "$work/receiver.sock" ] && break; sleep 0.05; done
[ -S "$work/receiver.sock" ] || fail "the emulated receiver did not start"

ORBITRACK_EMULATOR="$work/receiver.sock" QT_QPA_PLATFORM=xcb "$program" --firmware-dir "$work/firmware" \
  >"$work/window.log" 2>&1 &
pid=$!
window=""
for _ in $(seq 200); do
  window=$(visible)
  [ -n "$window" ] && break
  sleep 0.05
done
[ -n "$window" ] || fail "the window did not show"
# The versions are in once the trackball's was answered; the offer follows on the window's thread.
for _ in $(seq 200); do grep -q "trackball version query" "$work/emulator.log" && break; sleep 0.05; done
sleep 1
# Keys go to the window under the pointer (no window manager): the pointer on the window's body.
xdotool mousemove --window "$window" 30 150
sleep 0.3
shot before-keys
import -window root "$work/before.png" 2>/dev/null

xdotool key Tab
sleep 0.3
shot focus-minimise
xdotool key Tab
sleep 0.3
shot focus-close
import -window root "$work/close.png" 2>/dev/null
if [ -s "$work/before.png" ]; then
  differ=$(compare -metric AE "$work/before.png" "$work/close.png" null: 2>&1 | cut -d' ' -f1)
  [ "${differ:-0}" -gt 0 ] || fail "Tab showed no focus mark"
  echo "pixels that the focus mark on close changed: $differ"
fi

xdotool key alt+space
sleep 0.4
shot alt-space-menu
xdotool key Escape
sleep 0.3
[ -n "$(visible)" ] || fail "Alt+Space or Escape closed the window"

start=$(now_ms)
xdotool key space
hidden=""
for _ in $(seq 400); do
  [ -z "$(visible)" ] && { hidden=$(now_ms); break; }
  sleep 0.005
done
[ -n "$hidden" ] || fail "Space on the close button did not close the window"
wait "$pid"
code=$?
ended=$(now_ms)
pid=""
[ "$code" -eq 0 ] || fail "the window's program ended with $code"
echo "Space on close: window gone after $((hidden - start)) ms, program ended after $((ended - start)) ms"
grep -q "upgrade start" "$work/emulator.log" && fail "a key started a firmware transfer"
echo "live keys: Tab to close, Alt+Space, Space closes without a transfer: passed"
