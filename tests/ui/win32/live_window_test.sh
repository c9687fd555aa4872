#!/bin/sh
# The window on Xvfb with real input through xdotool: a click on Upgrade Now starts the upgrade, a
# drag by the title line moves the window by the pointer's travel, the close button brings the
# close guard, Escape keeps the upgrade going and "Yes" (its Y key) closes. Then a second window
# from the keyboard alone: Tab moves the focus from Upgrade Now to minimise and close (with
# screenshots of its focus rectangle), Alt+Space opens the system menu and Escape closes it, and
# Space on close closes the window without starting a transfer.
#   live_window_test.sh <wine wrapper> <live_window.exe> <folder of the Wine prefixes> [screenshot folder]
set -u
wrapper=$1
program=$2
folder=$3
shots=${4:-}
[ -f "$folder/display" ] || { echo "no Xvfb was started (is Xvfb installed?)"; exit 1; }
DISPLAY=$(cat "$folder/display")
ORBITRACK_WINEPREFIX="$folder/prefix-x11"
export DISPLAY ORBITRACK_WINEPREFIX
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# The report is read while the window runs: straight to its file.
ORBITRACK_WINE_STREAM=1 "$wrapper" "$program" </dev/null >"$report" 2>/dev/null &
pid=$!

fail() {
  echo "FAIL: $*"
  echo "--- what the window reported:"
  tr -d '\r' <"$report"
  kill "$pid" 2>/dev/null
  exit 1
}
# wait_for <pattern> <seconds>: until a line of the report matches.
wait_for() {
  tries=0
  while ! tr -d '\r' <"$report" | grep -q "$1"; do
    tries=$((tries + 1))
    [ "$tries" -gt $(($2 * 20)) ] && return 1
    sleep 0.05
  done
}
lines() { tr -d '\r' <"$report" | grep -c "$1"; }
# The centre of a control's last reported place: "x y".
centre() { tr -d '\r' <"$report" | grep "^$1 " | tail -1 | awk '{ print int(($3 + $5) / 2), int(($4 + $6) / 2) }'; }

wait_for '^button 1003 ' 60 || fail "Upgrade Now was not offered"
# What the display shows, for a person to look at (ImageMagick's import, when installed).
if [ -n "$shots" ] && command -v import >/dev/null 2>&1; then
  mkdir -p "$shots"
  import -window root "$shots/xvfb-offered.png" 2>/dev/null || true
fi
set -- $(centre 'button 1003')
xdotool mousemove "$1" "$2" click 1
wait_for '^status Upgrading' 10 || fail "the click on Upgrade Now did nothing"

# Drag by the title line, 40 right and 30 up.
set -- $(tr -d '\r' <"$report" | grep '^window ' | tail -1 | cut -d' ' -f2-3)
wx=$1
wy=$2
set -- $(tr -d '\r' <"$report" | grep '^title ' | tail -1 | cut -d' ' -f2-3)
xdotool mousemove "$1" "$2" mousedown 1
xdotool mousemove $(($1 + 20)) $(($2 - 10))
xdotool mousemove $(($1 + 40)) $(($2 - 30)) mouseup 1
wait_for "^window $((wx + 40)) $((wy - 30))\$" 10 || fail "the drag did not move the window by 40,-30"

# The close button, where the drag took it.
set -- $(centre 'button 1001')
cx=$(($1 + 40))
cy=$(($2 - 30))
xdotool mousemove "$cx" "$cy" click 1
wait_for '^box .*without working firmware' 10 || fail "the close button asked nothing during the upgrade"
xdotool key Escape
sleep 0.5
tr -d '\r' <"$report" | grep -q '^ended' && fail "Escape closed the window"
before=$(lines '^box ')
xdotool mousemove "$cx" "$cy" click 1
tries=0
while [ "$(lines '^box ')" -le "$before" ]; do
  tries=$((tries + 1))
  [ "$tries" -gt 200 ] && fail "the second close asked nothing"
  sleep 0.05
done
xdotool key y
wait_for '^ended' 10 || fail "Yes did not close the window"
wait "$pid" || fail "the window's program failed"
echo "live window: click, drag, close guard: passed; what the window reported:"
tr -d '\r' <"$report"

# The keyboard alone, in a second window.
: >"$report"
ORBITRACK_WINE_STREAM=1 "$wrapper" "$program" </dev/null >"$report" 2>/dev/null &
pid=$!
wait_for '^button 1003 ' 60 || fail "Upgrade Now was not offered (keyboard run)"
wait_for '^focus 1003$' 10 || fail "Upgrade Now does not hold the focus"
# Keys go to the window under the pointer: the pointer rests on the title line.
set -- $(tr -d '\r' <"$report" | grep '^title ' | tail -1 | cut -d' ' -f2-3)
xdotool mousemove "$1" "$2"
sleep 0.3
shoot() { [ -n "$shots" ] && command -v import >/dev/null 2>&1 && import -window root "$shots/xvfb-$1.png" 2>/dev/null; }
shoot keys-none
xdotool key Tab
wait_for '^focus 1000$' 10 || fail "Tab did not move the focus to minimise"
sleep 0.3
shoot keys-focus-minimise
xdotool key Tab
wait_for '^focus 1001$' 10 || fail "Tab did not move the focus to close"
sleep 0.3
shoot keys-focus-close
xdotool key alt+space
wait_for '^menu$' 10 || fail "Alt+Space did not open the system menu"
sleep 0.3
shoot keys-system-menu
# Out of the menu (a second Escape, should the first leave its bar selected, reaches the window,
# where Escape does nothing).
xdotool key Escape
sleep 0.2
xdotool key Escape
sleep 0.5
tr -d '\r' <"$report" | grep -q '^status Upgrading' && fail "a key started the upgrade"
xdotool key space
wait_for '^ended' 10 || fail "Space on the focused close button did not close the window"
wait "$pid" || fail "the window's program failed (keyboard run)"
tr -d '\r' <"$report" | grep -q '^status Upgrading' && fail "a key started the upgrade"
echo "live window: Tab, Alt+Space, Space on close: passed; what the window reported:"
tr -d '\r' <"$report"
