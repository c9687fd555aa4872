#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR (default build-package) with Debian's hardening flags,
# then checks it (scripts/check-package.sh). Says loudly when the build has placeholder IDs or key.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
shift || true

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
mkdir -p "$build"
# The preset package: a Release build installed under /usr, without the tests and the benchmarks.
cmake --preset package -B "$build" \
  -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" | tee "$build/configure.log"
# A configure that reports something missing (Qt looks for XKB, for one) is noise every user reads:
# the package's list of build packages (scripts/install-deps.sh) names what it looks for.
if grep "Could NOT find" "$build/configure.log" >&2; then
  echo "The configure above lacks a package: add it to the package's list in scripts/install-deps.sh." >&2
  exit 1
fi
cmake --build "$build" -j"${JOBS:-2}"
rm -f "$build"/orbitrack-fwupgrade_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/orbitrack-fwupgrade_*.deb)
echo "Built $deb"

if "$build/emulator/orbitrack-receiver-emu" --version | grep -q placeholder; then
  cat >&2 <<'WARN'

  ************************************************************************************
  *  This package was built with the placeholder receiver IDs or report key.         *
  *  It talks to the emulated receiver only, never to a real Orbitrack receiver.     *
  *  Build with -DORBITRACK_VENDOR_ID=... -DORBITRACK_PRODUCT_ID=...                 *
  *  -DORBITRACK_REPORT_KEY=... (make package CMAKE_ARGS="...") for real hardware.   *
  ************************************************************************************

WARN
fi

scripts/check-package.sh "$deb"
