#!/usr/bin/env bash
# Checks the zip for Windows users as a user would meet it:
#   check-windows-package.sh ZIP EMULATOR PROBE WINEPREFIX
# its contents (one folder, the four files), the text files' CR LF line ends and README.txt's exit
# codes against the program's, the programs stripped and needing no DLL beyond Windows' own; then,
# unpacked into a throwaway folder and run under Wine (headless) against EMULATOR, the Linux
# orbitrack-receiver-emu on a loopback TCP port: the command line's --version and status (firmware
# in %LOCALAPPDATA%\Orbitrack\firmware), and the window with the files beside it, read and pressed
# through PROBE (orbitrack-window-probe.exe): the versions, the offer, a whole upgrade, its log.
set -euo pipefail
zip=$(realpath "${1:?zip}")
emu=$(realpath "${2:?the Linux orbitrack-receiver-emu}")
probe=$(realpath "${3:?orbitrack-window-probe.exe}")
prefix=$(realpath -m "${4:?Wine prefix folder}")
cd "$(dirname "$0")/.."
. scripts/wine-lib.sh
. scripts/emulator-lib.sh
stop_others() { stop_wine; }

name=$(basename "$zip" .zip)
version=${name#orbitrack-}
version=${version%-win64}

echo "== contents"
listing=$(cmake -E tar tf "$zip" | sort)
want=$(printf '%s\n' "$name/LICENSE.txt" "$name/README.txt" "$name/orbitrack-fwupdate.exe" "$name/orbitrack-upgrade.exe")
if [ "$listing" != "$want" ]; then
  printf 'The zip holds\n%s\ninstead of\n%s\n' "$listing" "$want" >&2
  exit 1
fi
(cd "$work" && cmake -E tar xf "$zip")
dir="$work/$name"
ls -l "$dir"

echo "== text files"
for file in README.txt LICENSE.txt; do
  if grep -nv $'\r$' "$dir/$file" >&2; then
    echo "$file: the lines above lack a CR LF end (Notepad before Windows 10 1809 shows one long line)" >&2
    exit 1
  fi
done
readme=$(tr -d '\r' <"$dir/README.txt")
grep -q "^Orbitrack firmware upgrade tool $version for Windows$" <<<"$readme" ||
  { echo "README.txt does not name version $version in its title" >&2; exit 1; }
if grep -n '@[A-Z_]*@' <<<"$readme" >&2; then echo "README.txt keeps placeholders" >&2; exit 1; fi
# Every exit code the command line has (cli/fwupdate.h) is explained in README.txt's exit codes.
codes=$(sed -n 's/^ *k[A-Za-z]* = \([0-9]*\),.*/\1/p' cli/fwupdate.h)
[ -n "$codes" ] || { echo "no exit codes found in cli/fwupdate.h" >&2; exit 1; }
explained=$(sed -n '/Exit codes:/,/^ *$/p' <<<"$readme" | tr -s ' \n' ' ')
for code in $codes; do
  grep -Eq "(:|,) $code [a-z]" <<<"$explained" ||
    { echo "README.txt's exit codes leave out $code: $explained" >&2; exit 1; }
done
echo "CR LF throughout; version $version; exit codes $(echo $codes) explained"

echo "== programs"
# DLLs every 64-bit Windows 10 has; anything else (libstdc++-6.dll, a Qt DLL) would be missing on
# a user's machine.
system_dlls='^(ADVAPI32|CFGMGR32|COMCTL32|COMDLG32|GDI32|HID|KERNEL32|MSVCRT|OLE32|OLEAUT32|SETUPAPI|SHELL32|USER32|UXTHEME|WS2_32)\.DLL$'
for exe in "$dir"/*.exe; do
  sections=$(x86_64-w64-mingw32-objdump -h "$exe")
  if grep -q '\.debug' <<<"$sections"; then echo "$(basename "$exe") is not stripped" >&2; exit 1; fi
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p')
  others=$(tr '[:lower:]' '[:upper:]' <<<"$dlls" | grep -Ev "$system_dlls" || true)
  [ -z "$others" ] || { echo "$(basename "$exe") needs DLLs Windows lacks: $others" >&2; exit 1; }
  echo "$(basename "$exe"): $(du -k "$exe" | cut -f1) KiB, stripped, imports $(echo $dlls)"
done

echo "== under Wine"
unset DISPLAY
wine_prefix "$prefix" headless
wine_run "$dir/orbitrack-fwupdate.exe" --version | tr -d '\r' | tee "$work/version.txt"
grep -qx "orbitrack-fwupdate $version" <(head -n1 "$work/version.txt") ||
  { echo "--version does not say orbitrack-fwupdate $version" >&2; exit 1; }

start_tcp_emulator
export ORBITRACK_EMULATOR=$emulator_address
echo "emulated receiver on $ORBITRACK_EMULATOR"
# The prefix is kept between runs: what an earlier run left there (firmware, logs) goes first.
local_app_data=$(wine_local_app_data)
rm -rf "$local_app_data/Orbitrack"
mkdir -p "$local_app_data/Orbitrack/firmware"
make_demo_firmware "$local_app_data/Orbitrack/firmware" 3000 2000 >/dev/null

# JSON fields of `status --json`, one per line as "key": value.
fields() { tr -d '\r' | grep -o '"[A-Za-z]*": *\("[^"]*"\|[a-z0-9]*\)' | sed 's/": */": /'; }
# `status --json` by the unpacked command line, as fields; any exit code but 0 fails the check.
status_fields() {
  local out code=0
  out=$(cd "$dir" && wine_run ./orbitrack-fwupdate.exe status --json --wait 30) || code=$?
  [ "$code" -eq 0 ] || { printf 'status ended with exit code %s:\n%s\n' "$code" "$out" >&2; exit 1; }
  fields <<<"$out"
}
expect_field() {
  grep -qxF "$1" <<<"$2" || { printf 'status lacks %s; it said\n%s\n' "$1" "$2" >&2; exit 1; }
}

echo "-- orbitrack-fwupdate status, the files in %LOCALAPPDATA%\\Orbitrack\\firmware"
status=$(status_fields)
for field in '"dongleVersion": "1.0.0.2"' '"deviceVersion": "1.2.3.5"' '"updateAvailable": true'; do
  expect_field "$field" "$status"
done
folder=$(sed -n 's/^"firmwareFolder": "\(.*\)"$/\1/p' <<<"$status")
case "$folder" in
  *'\\AppData\\Local\\Orbitrack\\firmware\\') echo "firmware found in $folder" ;;
  *) echo "status took its files from '$folder', not %LOCALAPPDATA%\\Orbitrack\\firmware" >&2; exit 1 ;;
esac

echo "-- orbitrack-upgrade.exe, the files beside it"
mv "$local_app_data/Orbitrack/firmware"/*.bin "$dir/"
(cd "$dir" && exec "$wine" ./orbitrack-upgrade.exe) &
window_pid=$!
# The texts are the screen's (app/upgrade_screen.h), as the window shows them.
if ! wine_run "$probe" --timeout 60 \
    "shows:Current Dongle FW Version: 1.0.0.2" "shows:Current Device FW Version: 1.2.3.5" \
    "shows:New Dongle FW Version: 1.0.1.3" "shows:New Device FW Version: 1.2.4.7" \
    "shows:Current Orbitrack  is ready to upgrade." texts "click:Upgrade Now" \
    "shows:Current FW Version is up-to-date.Click cross button to exit." \
    "shows:Current Device FW Version: 1.2.4.7" "shows:Current Dongle FW Version: 1.0.1.3" close gone; then
  echo "The window did not show what it should (above)" >&2
  if ! kill -0 "$window_pid" 2>/dev/null; then
    code=0
    wait "$window_pid" || code=$?
    echo "orbitrack-upgrade.exe had ended, with exit code $code" >&2
  fi
  exit 1
fi
window_code=0
wait "$window_pid" || window_code=$?
[ "$window_code" -eq 0 ] || { echo "orbitrack-upgrade.exe ended with exit code $window_code" >&2; exit 1; }
log="$local_app_data/Orbitrack/orbitrack-upgrade.log"
[ -s "$log" ] || { echo "the window wrote no log at %LOCALAPPDATA%\\Orbitrack\\orbitrack-upgrade.log" >&2; exit 1; }
grep -q "upgrade finished" "$log" || { echo "the window's log does not record the upgrade:" >&2; cat "$log" >&2; exit 1; }
echo "the window upgraded both and closed; its log: $(wc -l <"$log") lines"

echo "-- orbitrack-fwupdate status after the window's upgrade"
status=$(status_fields)
for field in '"dongleVersion": "1.0.1.3"' '"deviceVersion": "1.2.4.7"' '"updateAvailable": false'; do
  expect_field "$field" "$status"
done
echo "Windows zip checks passed"
