# Shared by the demo scripts and the checks of the Windows zip: a private folder, the emulated
# receiver on a socket in it (or on a loopback TCP port), and cleanup on exit. Source it after
# setting `build` (or `emu`, the emulator program). A script that starts more (Wine, a display)
# defines stop_others, which the cleanup calls first.
emu=${emu:-"$build/emulator/orbitrack-receiver-emu"}
work=$(mktemp -d /tmp/orbitrack-demo-XXXXXX)
socket="$work/receiver.sock"
emu_pid=""
# Older versions than the demo files'; after an upgrade the emulator reports the versions
# make-firmware recorded in the files.
emulator_args=(--dongle-version 1.0.0.2 --device-version 1.2.3.5 --restart-ms 800)

cleanup() {
  if declare -F stop_others >/dev/null; then stop_others; fi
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

emulator_failed() {
  echo "the emulator did not start" >&2
  cat "$work/emulator.log" >&2
  exit 1
}

# The emulator on the private socket.
start_emulator() {
  "$emu" --socket "$socket" "${emulator_args[@]}" > "$work/emulator.log" 2>&1 &
  emu_pid=$!
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
  [ -S "$socket" ] || emulator_failed
}

# The emulator on a loopback TCP port the system picks, for programs that cannot reach a Unix
# socket (the Windows programs under Wine). Sets emulator_address, ORBITRACK_EMULATOR's value.
start_tcp_emulator() {
  "$emu" --listen 127.0.0.1:0 "${emulator_args[@]}" > "$work/emulator.log" 2>&1 &
  emu_pid=$!
  emulator_address=""
  for _ in $(seq 100); do
    emulator_address=$(sed -n 's/^listening on //p' "$work/emulator.log")
    [ -n "$emulator_address" ] && return 0
    kill -0 "$emu_pid" 2>/dev/null || break
    sleep 0.05
  done
  emulator_failed
}
