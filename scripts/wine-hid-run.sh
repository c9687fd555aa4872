#!/usr/bin/env bash
# A Wine prefix whose HID bus sees the emulated receiver behind umockdev hidraw nodes:
#   wine-hid-run.sh start WORK WINE_FOLDER BED [BED_ARGS...]  the bed, then a wineserver inside it
#   wine-hid-run.sh wine WORK PROGRAM [ARGS...]                 a Windows program in that prefix
#   wine-hid-run.sh unplug|plug WORK                            the first receiver out or back in
#   wine-hid-run.sh stop WORK                                   the wineserver, then the bed
# WORK is the test's own folder: the bed's log, ready file and id, and a copy of the HID prefix
# (WINE_FOLDER/prefix-hid: headless, winebus's SDL bus off, made once). Winebus reads the nodes
# only when the prefix's first process (the wineserver, then winedevice.exe) starts with the
# bed's UMOCKDEV_DIR and umockdev's preload, so the server is started here, after the bed, and
# stopped before it. Every process is started with setsid and its streams redirected, and every
# one is stopped by its id.
set -euo pipefail
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver64}
here=$(cd "$(dirname "$0")" && pwd)
action=${1:?start, wine, unplug, plug or stop}
work=${2:?the folder of the test}

wine_env() {
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  export LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR ORBITRACK_HID_BED_CONTROL
  UMOCKDEV_DIR=$(sed -n 's/^UMOCKDEV_DIR=//p' "$work/ready")
  # The control port of a bed started with --control, for a test of the back end.
  ORBITRACK_HID_BED_CONTROL=$(sed -n 's/^CONTROL=//p' "$work/ready")
}

# The template prefix, once per WINE_FOLDER; a lock keeps two tests from making it at once.
make_template() {
  local folder=$1 template=$1/prefix-hid
  mkdir -p "$folder"
  (
    flock 9
    [ -f "$template/.orbitrack-hid-ready" ] && exit 0
    "$here/wine-prefix.sh" prefix "$folder" prefix-hid null
    WINEPREFIX="$template" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= \
      setsid "$WINE" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f \
      </dev/null >>"$folder/wine.log" 2>&1
    WINEPREFIX="$template" "$WINESERVER" -w </dev/null >>"$folder/wine.log" 2>&1
    touch "$template/.orbitrack-hid-ready"
  ) 9>"$folder/prefix-hid.lock"
}

case "$action" in
  start)
    folder=${3:?the folder of the Wine prefixes}
    bed=${4:?the bed program}
    shift 4
    make_template "$folder"
    rm -rf "$work"
    mkdir -p "$work"
    # The prefix's files linked, not copied (its DLLs are hundreds of megabytes): the test's Wine
    # only reads them. What it writes, the registry, it saves as new files; copied all the same.
    cp -al "$folder/prefix-hid" "$work/prefix"
    for file in "$folder/prefix-hid"/*.reg; do
      rm -f "$work/prefix/${file##*/}"
      cp -p "$file" "$work/prefix/"
    done
    setsid umockdev-wrapper "$bed" --ready-file "$work/ready" "$@" </dev/null >"$work/bed.log" 2>&1 &
    echo $! >"$work/bed.pid"
    for _ in $(seq 200); do
      [ -s "$work/ready" ] && break
      kill -0 "$(cat "$work/bed.pid")" 2>/dev/null || { cat "$work/bed.log" >&2; exit 1; }
      sleep 0.05
    done
    [ -s "$work/ready" ] || { echo "the bed did not get ready" >&2; exit 1; }
    wine_env
    # A server that ends by itself if the test is cut off; wineboot starts the prefix's own
    # processes (winedevice.exe with winebus among them) under the preload.
    setsid "$WINESERVER" -p60 </dev/null >>"$work/wine.log" 2>&1 || true
    setsid "$WINE" wineboot </dev/null >>"$work/wine.log" 2>&1
    ;;
  wine)
    shift 2
    wine_env
    exec "$WINE" "$@"
    ;;
  unplug | plug)
    signal=USR1
    [ "$action" = plug ] && signal=USR2
    kill -"$signal" "$(cat "$work/bed.pid")"
    ;;
  stop)
    if [ -f "$work/ready" ]; then
      wine_env
      "$WINESERVER" -k </dev/null >>"$work/wine.log" 2>&1 || true
      "$WINESERVER" -w </dev/null >>"$work/wine.log" 2>&1 || true
    fi
    if [ -f "$work/bed.pid" ]; then
      pid=$(cat "$work/bed.pid")
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -KILL "$pid" 2>/dev/null || true
      rm -f "$work/bed.pid"
    fi
    ;;
  *)
    echo "usage: $0 start|wine|unplug|plug|stop WORK ..." >&2
    exit 2
    ;;
esac
