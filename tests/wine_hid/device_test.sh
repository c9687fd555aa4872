#!/usr/bin/env bash
# The Windows back end's test of devices (windows_device_test.exe) under Wine, against a bed that
# makes, feeds and removes hidraw nodes on the test's word through its control port.
#   device_test.sh RUN WINE_FOLDER BED WORK TEST
set -euo pipefail
run=$1 wine_folder=$2 bed=$3 work=$4 test=$5
trap '"$run" stop "$work"' EXIT
"$run" start "$work" "$wine_folder" "$bed" --control || { cat "$work/bed.log" >&2 || true; exit 1; }
code=0
"$run" wine "$work" "$test" || code=$?
[ "$code" = 0 ] || { echo "--- bed:" >&2; cat "$work/bed.log" >&2; }
exit "$code"
