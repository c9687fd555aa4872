#!/usr/bin/env bash
# A whole upgrade against the emulated receiver, in the terminal: demo firmware files, the
# emulator on a private socket with older versions, orbitrack-fwupdate with its progress bar.
set -euo pipefail
build=${1:-build}
tool="$build/cli/orbitrack-fwupdate"
. "$(dirname "$0")/emulator-lib.sh"

mkdir -p "$work/firmware"
make_demo_firmware "$work/firmware" 12000 6000
echo "== Emulated receiver: dongle 1.0.0.2, trackball 1.2.3.5"
start_emulator

export ORBITRACK_EMULATOR="$socket"
# `upgrade` shows the versions before it starts and after the receiver comes back: no `status`
# around it, which would only print the same block again.
echo
echo "== Upgrade"
"$tool" upgrade --firmware-dir "$work/firmware"
