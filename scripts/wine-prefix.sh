#!/bin/sh
# The Wine prefixes the Windows tests run in, made once per build folder and reused:
#   wine-prefix.sh setup <folder>    makes what is missing, starts the wineservers and Xvfb
#   wine-prefix.sh cleanup <folder>  stops them, by their ids
#   wine-prefix.sh prefix <folder> <name> [null]   makes <folder>/<name> alone when it is missing
#                                    (the null graphics driver or X11, 96 dpi), starts nothing
# prefix-96 and prefix-144: headless (the null graphics driver), 96 and 144 dots per inch.
# prefix-x11: the X11 driver, for the runs on Xvfb (DISPLAY from <folder>/display).
# Every process is started with setsid and every stream redirected, so CTest, which waits for
# whatever holds a test's output, does not wait for them.
set -eu
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver64}
# A wineserver left by a run that was cut off ends by itself after this long without clients.
PERSIST_SECONDS=${PERSIST_SECONDS:-120}

action=${1:?setup, cleanup or prefix}
folder=${2:?the folder for the prefixes}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)

quiet() { "$@" </dev/null >>"$folder/wine.log" 2>&1; }

# make_prefix <name> <graphics driver or empty> <dpi>
make_prefix() {
  prefix="$folder/$1"
  [ -f "$prefix/.orbitrack-ready-2" ] && return 0
  rm -rf "$prefix"
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A new prefix's first boot now and then fails on a loaded machine ("could not load
  # kernel32.dll"): made anew once before that counts.
  if ! quiet env DISPLAY= setsid "$WINE" wineboot --init; then
    quiet "$WINESERVER" -k || true
    rm -rf "$prefix"
    quiet env DISPLAY= setsid "$WINE" wineboot --init
  fi
  dpi_hex=$(printf '%08x' "$3")
  {
    echo 'Windows Registry Editor Version 5.00'
    echo
    # Without a window manager, managed windows make every hide wait 2 s and drop keys.
    echo '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]'
    echo '"Managed"="N"'
    echo
    if [ -n "$2" ]; then
      echo '[HKEY_CURRENT_USER\Software\Wine\Drivers]'
      echo "\"Graphics\"=\"$2\""
      echo
    fi
    echo '[HKEY_CURRENT_USER\Control Panel\Desktop]'
    echo "\"LogPixels\"=dword:$dpi_hex"
    echo
    echo '[HKEY_CURRENT_USER\Software\Wine\Fonts]'
    echo "\"LogPixels\"=dword:$dpi_hex"
    echo
    echo '[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts]'
    echo "\"LogPixels\"=dword:$dpi_hex"
  } >"$prefix/orbitrack.reg"
  cp "$prefix/orbitrack.reg" "$prefix/drive_c/orbitrack.reg"
  quiet env DISPLAY= setsid "$WINE" regedit /S 'C:\orbitrack.reg'
  # Debian's Wine does not load its own fonts from /usr/share/wine/fonts.
  mkdir -p "$prefix/drive_c/windows/Fonts"
  cp /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/" 2>/dev/null || true
  # Windows links its dialog face to a Chinese one, which draws the minimise button's 一; here
  # the host's Droid Sans Fallback plays that part.
  if [ -f /usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf ]; then
    quiet env DISPLAY= setsid "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
      /v Tahoma /t REG_MULTI_SZ /d 'DroidSansFallbackFull.ttf,Droid Sans Fallback' /f
  fi
  # The registry reaches the disk when the server ends; the driver setting counts from the next one.
  quiet "$WINESERVER" -w
  touch "$prefix/.orbitrack-ready-2"
}

# A server still running for the prefix (from a run that was cut off) refuses to start a second
# one; the tests then use that one, which ends by itself as well. wineboot starts the prefix's own
# processes (services.exe and the rest) here, with our streams: started by the first test instead,
# they would hold that test's output open, and CTest would wait for them.
# start_server <prefix> <display or empty>
start_server() {
  WINEPREFIX="$folder/$1" quiet setsid "$WINESERVER" -p"$PERSIST_SECONDS" || true
  WINEPREFIX="$folder/$1" DISPLAY="$2" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" quiet setsid "$WINE" wineboot
}

case "$action" in
  setup)
    make_prefix prefix-96 null 96
    make_prefix prefix-144 null 144
    start_server prefix-96 ""
    start_server prefix-144 ""
    if command -v Xvfb >/dev/null 2>&1; then
      make_prefix prefix-x11 "" 96
      # An Xvfb of an earlier setup without its cleanup goes first.
      if [ -f "$folder/xvfb.pid" ]; then kill "$(cat "$folder/xvfb.pid")" 2>/dev/null || true; fi
      # A display number of our own: the lowest one without a lock file.
      n=90
      while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
      setsid Xvfb ":$n" -noreset -nolisten tcp -screen 0 1280x1024x24 </dev/null >>"$folder/xvfb.log" 2>&1 &
      echo $! >"$folder/xvfb.pid"
      echo ":$n" >"$folder/display"
      # Ready once its socket is there.
      tries=0
      while [ ! -e "/tmp/.X11-unix/X$n" ] && [ $tries -lt 100 ]; do sleep 0.05; tries=$((tries + 1)); done
      start_server prefix-x11 ":$n"
    fi
    ;;
  prefix)
    make_prefix "${3:?the prefix's name}" "${4:-}" 96
    ;;
  cleanup)
    for prefix in prefix-96 prefix-144 prefix-x11; do
      [ -d "$folder/$prefix" ] && WINEPREFIX="$folder/$prefix" quiet "$WINESERVER" -k || true
    done
    if [ -f "$folder/xvfb.pid" ]; then
      kill "$(cat "$folder/xvfb.pid")" 2>/dev/null || true
      rm -f "$folder/xvfb.pid" "$folder/display"
    fi
    ;;
  *)
    echo "usage: $0 setup|cleanup <folder>, or $0 prefix <folder> <name> [null]" >&2
    exit 2
    ;;
esac
