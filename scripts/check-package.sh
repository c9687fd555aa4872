#!/usr/bin/env bash
# Checks a built package: lintian without errors or warnings, the desktop entry and AppStream
# metadata valid, every manual page renders with its option, path and program names whole, the
# tab completion of folders in a real interactive bash, and the programs unpacked into a throwaway
# root run: --help, and a status against the emulated receiver with firmware files where a
# firmware package would put them (/usr/share/orbitrack/firmware).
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
# --allow-root: as root (a fresh machine, a container) lintian warns about itself on every run; the
# package it reads is the one just built here.
lintian --allow-root --fail-on error,warning --tag-display-limit 0 "$deb"

echo "== Recommends"
recommends=$(dpkg-deb -f "$deb" Recommends)
# What loads the tab completion.
grep -qw bash-completion <<<"$recommends" || { echo "Recommends lacks bash-completion: '$recommends'" >&2; exit 1; }
echo "Recommends: $recommends"

dpkg-deb -x "$deb" "$root"
echo "== desktop-file-validate"
desktop-file-validate "$root"/usr/share/applications/*.desktop
echo "== appstreamcli validate"
# Its output only when it finds something: its word for success starts with a check mark, which a
# terminal without a UTF-8 locale (a fresh root) shows as "?".
if ! validated=$(appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml 2>&1); then
  echo "$validated" >&2
  exit 1
fi
grep -v 'Validation was successful' <<<"$validated" || true
echo "valid"

echo "== manual pages"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then
    echo "$page: $warnings" >&2
    exit 1
  fi
  # Every option, path, program and variable name of the text appears as often, unsplit, in the
  # page as man shows it on a terminal 80 columns wide (header and footer left out).
  text=$(zcat "$page" | grep -v "^[.']" | sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\&//g')
  shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -b | sed '1d;$d')
  names=$(tr -s ' \t()[],;|"' '\n' <<<"$text" | sed 's/[.:]*$//' | grep -v '\\' |
    grep -E '^(--?[A-Za-z]|orbitrack-[a-z]|[A-Z]+_[A-Z_]|[~$]?[A-Za-z0-9_.-]*/[A-Za-z.])' | sort -u || true)
  [ -n "$names" ] || { echo "$page: no option or path names found in its text" >&2; exit 1; }
  while read -r name; do
    # (|| true: grep finding none fails the pipeline, yet wc has counted 0.)
    written=$(grep -oF -- "$name" <<<"$text" | wc -l || true)
    whole=$(grep -oF -- "$name" <<<"$shown" | wc -l || true)
    if [ "$whole" -lt "$written" ]; then
      echo "$(basename "$page"): '$name' is split at a line's end ($whole of $written whole)" >&2
      exit 1
    fi
  done <<<"$names"
  echo "$(basename "$page") renders, $(wc -l <<<"$names") names whole"
done

echo "== tab completion of folders"
# A real interactive bash in a terminal (script), with bash-completion and the package's file:
# each line completes a folder with TAB, then types X. A folder completed with a blank after it
# would make X a word of its own.
completion="$root/usr/share/bash-completion/completions/orbitrack-fwupdate"
mkdir -p "$root/complete/my firmware/new files" "$root/complete/plain"
cat >"$root/complete/bashrc" <<RC
PS1='\$ '
. /usr/share/bash-completion/bash_completion
. '$completion'
orbitrack-fwupdate() { printf '<%s>' "\$@"; echo; }
RC
got=$(cd "$root/complete" && printf '%s\n' \
    $'orbitrack-fwupdate --firmware-dir pla\tX' \
    $'orbitrack-fwupdate --firmware-dir my\\ f\tX' \
    $'orbitrack-fwupdate --firmware-dir "my f\tX' \
    $'orbitrack-fwupdate --firmware-dir my\\ firmware/n\tX' \
    exit |
  timeout 20 script -qec "bash --noprofile --rcfile bashrc -i" /dev/null 2>&1 | tr -d '\r' | grep -ao '<--firmware-dir>.*' || true)
want='<--firmware-dir><plain/X>
<--firmware-dir><my firmware/X>
<--firmware-dir><my firmware/X>
<--firmware-dir><my firmware/new files/X>'
if [ "$got" != "$want" ]; then
  printf 'Folders do not complete as they should. Wanted:\n%s\nGot:\n%s\n' "$want" "$got" >&2
  exit 1
fi
echo "folders complete with a slash, no blank, and blanks in their names"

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
