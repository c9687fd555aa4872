#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demos need, when any is missing.
# `install-deps.sh windows` installs what the Windows cross build and its tests under Wine need.
# Runs as root or through sudo.
set -euo pipefail

if [ "${1:-}" = windows ]; then
  packages=(cmake ninja-build googletest g++-mingw-w64-x86-64-posix wine64)
else
packages=(
  build-essential cmake ninja-build pkg-config
  libhidapi-dev libudev-dev
  googletest libgtest-dev libgmock-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-liberation fonts-noto-cjk
  umockdev libumockdev-dev
  xvfb xauth
  clang libclang-rt-14-dev llvm
  dpkg-dev lintian desktop-file-utils appstream scdoc man-db
)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "Missing packages (${missing[*]}) and neither root nor sudo to install them." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
