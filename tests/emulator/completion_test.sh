#!/usr/bin/env bash
# The emulator's bash completion offers exactly the options its --help lists, and only loopback
# addresses after --listen.
#   completion_test.sh EMULATOR COMPLETION_FILE
set -euo pipefail
emu=$1 completion=$2

compopt() { :; }  # readline's options do not matter outside an interactive shell
. "$completion"
complete_words() {  # the words of a command line, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  _orbitrack_receiver_emu
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

listed=$("$emu" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p' | sort)
offered=$(complete_words orbitrack-receiver-emu -)
if [ "$listed" != "$offered" ]; then
  echo "completion and --help differ:" >&2
  diff <(echo "$listed") <(echo "$offered") >&2 || true
  exit 1
fi
addresses=$(complete_words orbitrack-receiver-emu --listen "" | tr '\n' ' ')
[ "$addresses" = "127.0.0.1:0 [::1]:0 localhost:0 " ] || { echo "--listen offers: $addresses" >&2; exit 1; }
echo "completion offers the $(wc -l <<<"$listed") options of --help, and loopback addresses for --listen"
