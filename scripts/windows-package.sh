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
for program in "${programs[@]}"; do
  x86_64-w64-mingw32-strip -o "$stage/$name/$(basename "$program")" "$program"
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

# The files in a fixed order and dated by the last commit, so the same sources give the same zip.
zip="$out/$name.zip"
mtime=$(TZ=UTC0 git log -1 --date=format-local:'%Y-%m-%d %H:%M:%S UTC' --format=%cd 2>/dev/null ||
  date -u '+%Y-%m-%d %H:%M:%S UTC')
(cd "$stage" && cmake -E tar cf "../$name.zip" --format=zip --mtime="$mtime" \
  "$name/orbitrack-upgrade.exe" "$name/orbitrack-fwupdate.exe" "$name/README.txt" "$name/LICENSE.txt")
echo "Built $zip ($(du -k "$zip" | cut -f1) KiB)"

stop_wine
trap - EXIT
scripts/check-windows-package.sh "$zip" "$emulator" "$probe" "$out/wineprefix"
