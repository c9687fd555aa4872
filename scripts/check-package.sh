#!/usr/bin/env bash
# Checks a built package: lintian without errors or warnings, the desktop entry and AppStream
# metadata valid, every manual page renders, and the programs unpacked into a throwaway root run:
# --help, and a status against the emulated receiver with firmware files where a firmware package
# would put them (/usr/share/orbitrack/firmware).
set -euo pipefail
deb=${1:?package file}
root=$(mktemp -d /tmp/orbitrack-package-XXXXXX)
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

echo "== lintian"
lintian --fail-on error,warning --no-tag-display-limit "$deb"

dpkg-deb -x "$deb" "$root"
echo "== desktop-file-validate"
desktop-file-validate "$root"/usr/share/applications/*.desktop
echo "== appstreamcli validate"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml

echo "== manual pages"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then
    echo "$page: $warnings" >&2
    exit 1
  fi
  echo "$(basename "$page") renders"
done

echo "== the unpacked programs"
bin="$root/usr/bin"
"$bin/orbitrack-fwupdate" --help >/dev/null
"$bin/orbitrack-fwupdate" --version
firmware="$root/usr/share/orbitrack/firmware"
mkdir -p "$firmware"
"$bin/orbitrack-receiver-emu" make-firmware --out "$firmware/trackball.bin" --target device --version 1.2.4.7 --size 3000 --seed 1
"$bin/orbitrack-receiver-emu" make-firmware --out "$firmware/receiver.bin" --target dongle --version 1.0.1.3 --size 2000 --seed 2
socket="$root/receiver.sock"
"$bin/orbitrack-receiver-emu" --socket "$socket" >/dev/null 2>&1 &
emu_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
# No --firmware-dir: the files must be found through XDG_DATA_DIRS.
out=$(cd / && ORBITRACK_EMULATOR="$socket" XDG_DATA_HOME="$root/nowhere" XDG_DATA_DIRS="$root/usr/share" \
  "$bin/orbitrack-fwupdate" status --json)
echo "$out"
grep -q '"updateAvailable": *true' <<<"$out"
grep -q "$firmware" <<<"$out"
echo "package checks passed"
