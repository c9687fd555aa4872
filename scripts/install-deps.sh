#!/usr/bin/env bash
# Installs the Debian packages one or more needs want, when any is missing:
#   install-deps.sh [--log-dir DIR] NEED...
# NEED is demo (the command line and the emulated receiver), window (the Qt window), gui-demo,
# gui-demo-press (gui-demo pressing its own buttons),
# test (every test, the window and the benchmarks), sanitizers, fuzz, package, windows (the
# cross build and its tests under Wine), windows-package (the zip for Windows and its checks),
# demo-windows or format (the C++ layout's check). Runs as root or through sudo. Prints one line per
# step; apt's own output goes to a log of those needs, DIR/install-deps-NEED[+NEED...].log (DIR:
# $TMPDIR or /tmp by default), whose last lines are shown when a step fails. One log per need, so
# the log of `make demo` is still there after `make test` has installed its own packages.
set -euo pipefail

log_dir=${TMPDIR:-/tmp}
if [ "${1:-}" = --log-dir ]; then
  log_dir=${2:?--log-dir needs a folder}
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [--log-dir DIR] NEED... (demo window gui-demo gui-demo-press test sanitizers fuzz package windows windows-package demo-windows format)" >&2; exit 2; }

# One list per need; a need names the needs it builds on first.
declare -A needs=(
  [demo]=""
  [window]="demo"
  [gui-demo]="window"
  [gui-demo-press]="gui-demo"
  [test]="window"
  [sanitizers]="test"
  [fuzz]="demo"
  [package]="window"
  [windows]=""
  [windows-package]="windows demo"
  [demo-windows]="windows-package"
  [format]=""
)
declare -A lists=(
  # The command line and the emulated receiver: what `make demo` builds and runs.
  [demo]="build-essential cmake ninja-build pkg-config libhidapi-dev libudev-dev libcli11-dev nlohmann-json3-dev"
  # Qt 6 for the window; libxkbcommon-dev because Qt's CMake files look for it on every configure.
  # The fonts are the ones the window's templates name.
  [window]="qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev fonts-liberation fonts-noto-cjk"
  [gui-demo]="xvfb xauth"
  # The demo without anybody at the display presses the window's buttons with xdotool.
  [gui-demo-press]="xdotool"
  [test]="googletest libgtest-dev libgmock-dev umockdev libumockdev-dev"
  # llvm-symbolizer gives the sanitizers' reports their source lines.
  [sanitizers]="llvm"
  [fuzz]="clang libclang-rt-14-dev llvm"
  # bash-completion: the package's checks complete a folder as a user's shell does.
  [package]="dpkg-dev lintian desktop-file-utils appstream scdoc man-db bash-completion"
  # fonts-wine: the fonts the test prefixes copy in; fonts-droid-fallback: their Chinese glyphs;
  # xvfb, xauth, xdotool: the window's runs on a virtual display with real input.
  [windows]="cmake ninja-build googletest libcli11-dev nlohmann-json3-dev g++-mingw-w64-x86-64-posix wine64 fonts-wine fonts-droid-fallback xvfb xauth xdotool"
  # The zip's checks need nothing beyond the Windows tests' packages.
  [windows-package]=""
  # ImageMagick's import and convert for the demo's screenshots.
  [demo-windows]="imagemagick"
  # Debian 12's clang-format (14): the layout of .clang-format is checked with this version.
  [format]="clang-format git"
)

packages=()
declare -A seen=()
add_need() {
  local need=$1 base
  [ -n "${lists[$need]+set}" ] || { echo "install-deps.sh: unknown need '$need'" >&2; exit 2; }
  [ -z "${seen[$need]:-}" ] || return 0
  seen[$need]=1
  for base in ${needs[$need]}; do add_need "$base"; done
  # shellcheck disable=SC2206  # the lists are blank-separated package names
  packages+=(${lists[$need]})
}
for need in "$@"; do add_need "$need"; done
log="$log_dir/install-deps-$(IFS=+; echo "$*").log"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "Missing packages for $*: ${missing[*]}" >&2
  echo "Install them as root (apt-get install ${missing[*]}), or run this again as root or with sudo." >&2
  exit 1
fi

# sudo asks for a password, if it does, on the terminal before the steps hide its output.
[ ${#sudo[@]} -eq 0 ] || sudo -v
mkdir -p "$log_dir"
: >"$log"
# Runs one step with its output in the log; on failure shows the log's end and where the rest is.
step() {
  local what=$1
  shift
  echo "$what (log: $log)"
  if ! "$@" >>"$log" 2>&1; then
    echo "Failed: $what. The last lines of $log:" >&2
    tail -n 20 "$log" >&2
    echo "Fix the cause above (network, apt sources, disk space) and run make again." >&2
    exit 1
  fi
}
# Through env: sudo drops the caller's environment.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
step "Updating the package lists" "${apt[@]}" update
noun=packages
[ ${#missing[@]} -ne 1 ] || noun=package
step "Installing ${#missing[@]} $noun for $*: ${missing[*]}" \
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
