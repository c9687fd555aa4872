#!/usr/bin/env bash
# The zip for Windows users, from the cross build's programs:
#   windows-package.sh WINDOWS_BUILD OUT_DIR EMULATOR
# makes OUT_DIR/orbitrack-<version>-win64.zip holding one folder orbitrack-<version>-win64/ with
# the window and the command line (stripped), README.txt and LICENSE.txt (CR LF line ends, for
# Notepad), then checks it (scripts/check-windows-package.sh) against EMULATOR, the Linux
# orbitrack-receiver-emu. README.txt takes the command line's help, exit codes included, from the
# program itself, so the two cannot disagree. Wine runs in OUT_DIR/wineprefix, made once.
set -euo pipefail
cd "$(dirname "$0")/.."
windows_build=${1:?cross build folder}
out=${2:?output folder}
emulator=${3:?the Linux orbitrack-receiver-emu}
programs=("$windows_build/ui/win32/orbitrack-upgrade.exe" "$windows_build/cli/orbitrack-fwupdate.exe")
probe="$windows_build/tests/windows_package/orbitrack-window-probe.exe"

. scripts/wine-lib.sh
mkdir -p "$out"
wine_prefix "$out/wineprefix" headless
trap stop_wine EXIT

# "orbitrack-fwupdate 1.2.3.4" on the first line. Windows programs end their lines with CR LF.
version=$(DISPLAY='' wine_run "$windows_build/cli/orbitrack-fwupdate.exe" --version | tr -d '\r' | sed -n '1s/^orbitrack-fwupdate //p')
[ -n "$version" ] || { echo "orbitrack-fwupdate.exe --version names no version" >&2; exit 1; }
name=orbitrack-$version-win64
stage="$out/stage"
rm -rf "$stage" "$out"/orbitrack-*-win64.zip
mkdir -p "$stage/$name"
# Everything is dated by the last commit: the zip's entries, and the time stamp strip writes into
# each program's header (SOURCE_DATE_EPOCH), so the same sources and build give the same files.
# (The zip itself still differs in the creation times libarchive records beside each entry.)
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
for program in "${programs[@]}"; do
  SOURCE_DATE_EPOCH=$epoch x86_64-w64-mingw32-strip -o "$stage/$name/$(basename "$program")" "$program"
done

# Every line ends in CR LF, the help's too.
crlf() { sed 's/\r$//; s/$/\r/'; }
help=$(DISPLAY='' wine_run "$stage/$name/orbitrack-fwupdate.exe" --help | tr -d '\r')
[ -n "$help" ] || { echo "orbitrack-fwupdate.exe --help printed nothing" >&2; exit 1; }
while IFS= read -r line; do
  case "$line" in
    @FWUPDATE_HELP@) printf '%s\n' "$help" | sed 's/^/  /; s/ *$//' ;;
    *) printf '%s\n' "${line//@VERSION@/$version}" ;;
  esac
done <packaging/windows/README.txt.in | crlf >"$stage/$name/README.txt"
crlf <LICENSE >"$stage/$name/LICENSE.txt"

# The files in a fixed order.
zip="$out/$name.zip"
touch -d "@$epoch" "$stage/$name"/*
mtime=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S UTC')
(cd "$stage" && cmake -E tar cf "../$name.zip" --format=zip --mtime="$mtime" \
  "$name/orbitrack-upgrade.exe" "$name/orbitrack-fwupdate.exe" "$name/README.txt" "$name/LICENSE.txt")
echo "Built $zip ($(du -k "$zip" | cut -f1) KiB)"

stop_wine
trap - EXIT
scripts/check-windows-package.sh "$zip" "$emulator" "$probe" "$out/wineprefix"
