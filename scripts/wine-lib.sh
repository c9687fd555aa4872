# Shared by the Windows zip's checks and the Windows demo: Wine in a prefix of their own, made once
# and kept (making one takes about 25 s and 700 MB), stopped on exit. Source it, then call
# wine_prefix.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# wine_prefix FOLDER [headless]: makes FOLDER the Wine prefix of what follows, made first when it is
# missing, with the settings of the tests' prefixes (scripts/wine-prefix.sh); `headless` gives it
# the null graphics driver, for windows without any display.
wine_prefix() {
  local folder
  folder=$(realpath -m "$1")
  [ -d "$folder/drive_c" ] || echo "Making the Wine prefix $folder (once)"
  "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh" prefix "$(dirname "$folder")" "$(basename "$folder")" \
    ${2:+null}
  export WINEPREFIX=$folder WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
