# Shared by the Windows scripts: Wine in a prefix of our own, made once and kept (making one takes
# about 20 s and 700 MB), and stopped on exit. Source it, then call wine_prefix.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# wine_prefix FOLDER [headless]: makes FOLDER the Wine prefix of what follows, making it first when
# it is not there yet. Its settings: Wine's windows unmanaged (Managed=N: without a window manager
# a managed window waits 2 s on every hide and a message box has no title bar), Wine's own fonts
# copied in (Debian's Wine does not load them from where the package puts them), no Mono or Gecko
# prompts. `headless` gives it the null graphics driver, for windows without any display.
wine_prefix() {
  local mode=${2:-display}
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINEPREFIX=$(realpath -m "$1")
  # Written last: a prefix cut short by Ctrl+C lacks it and is made again.
  local made="$WINEPREFIX/orbitrack-$mode-prefix"
  [ ! -f "$made" ] || return 0
  rm -rf "$WINEPREFIX"
  echo "Making the Wine prefix $WINEPREFIX (once)"
  DISPLAY='' "$wine" wineboot --init >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  if [ "$mode" = headless ]; then
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  fi
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  # The settings take hold when the server has written them and ended.
  "$wineserver" -w
  touch "$made"
}

# Runs a Windows program (with its arguments) in the prefix.
wine_run() {
  "$wine" "$@"
}

# Ends every Wine program of the prefix and its server.
stop_wine() {
  [ -z "${WINEPREFIX:-}" ] || "$wineserver" -k 2>/dev/null || true
}

# The Unix folder of %LOCALAPPDATA% in the prefix.
wine_local_app_data() {
  "$wine" winepath -u "$("$wine" cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r')" | tr -d '\r'
}
