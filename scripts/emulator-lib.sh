# Shared by the demo scripts: a private folder, the emulated receiver on a socket in it, and
# cleanup on exit. Source it after setting `build`.
emu="$build/emulator/orbitrack-receiver-emu"
work=$(mktemp -d /tmp/orbitrack-demo-XXXXXX)
socket="$work/receiver.sock"
emu_pid=""

cleanup() {
  if [ -n "$emu_pid" ] && kill -0 "$emu_pid" 2>/dev/null; then
    kill -TERM "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Demo firmware files 1.2.4.7 (trackball) and 1.0.1.3 (receiver) into folder $1.
make_demo_firmware() {
  "$emu" make-firmware --out "$1/trackball.bin" --target device --version 1.2.4.7 --size "${2:-12000}" --seed 1
  "$emu" make-firmware --out "$1/receiver.bin" --target dongle --version 1.0.1.3 --size "${3:-6000}" --seed 2
}

# The emulator with older versions; after an upgrade it reports the versions make-firmware
# recorded in the demo files.
start_emulator() {
  "$emu" --socket "$socket" --dongle-version 1.0.0.2 --device-version 1.2.3.5 \
    --restart-ms 800 > "$work/emulator.log" 2>&1 &
  emu_pid=$!
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
  if [ ! -S "$socket" ]; then
    echo "the emulator did not start" >&2
    cat "$work/emulator.log" >&2
    exit 1
  fi
}
