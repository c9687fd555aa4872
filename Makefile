# Set-up commands: `make demo` (a whole upgrade against the emulated receiver) and `make test`.
BUILD      ?= build
# As many build jobs as the machine has cores (2 where nproc is missing), and twice as many tests
# at once: they wait far more than they compute (real-time restarts, terminals, Wine), so on two
# cores `ctest -j4` takes half the time of -j2.
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_ARGS ?=
# Each build folder's settings are a configure preset of CMakePresets.json (`cmake --list-presets`);
# -B puts the folder where BUILD says, and CMAKE_ARGS come last, so they win.
PRESET      = cmake --preset
# Each target installs the Debian packages its need wants (scripts/install-deps.sh), with apt's
# output in a log of that need in BUILD (build/install-deps-demo.log, ...).
DEPS        = scripts/install-deps.sh --log-dir $(BUILD)

.PHONY: all deps build test test-asan test-tsan soak fuzz package windows test-windows windows-package demo-windows \
        demo gui-demo bench format format-check clean

all: build

deps:
	@$(DEPS) test

# Everything in BUILD: the window, the tests and the benchmarks (preset plain), switched on here since
# a folder first configured by `make demo` has them off.
build: deps
	$(PRESET) plain -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(TEST_JOBS)

# The sanitizer builds (presets asan and tsan), shared by test-asan / test-tsan and soak
# SANITIZE=address / thread.
ASAN_ENV        = ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 \
                  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp
TSAN_ENV        = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(DEPS) sanitizers
	$(PRESET) asan -B $(BUILD)-asan $(CMAKE_ARGS)
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && $(ASAN_ENV) ctest --output-on-failure -j$(TEST_JOBS)

# The threaded tests under ThreadSanitizer (only they and what they run are built).
test-tsan:
	@$(DEPS) sanitizers
	$(PRESET) tsan -B $(BUILD)-tsan $(CMAKE_ARGS)
	cmake --build $(BUILD)-tsan -j$(JOBS) --target orbitrack_threaded_tests
	cd $(BUILD)-tsan && $(TSAN_ENV) ctest --output-on-failure -j$(TEST_JOBS) -L threaded

# The device manager through SOAK_CYCLES plug-in cycles of the emulated receiver (200 by default),
# checking every outcome and that descriptors, threads and memory come back. SANITIZE=address or
# thread runs it in the build of test-asan or test-tsan; UMOCKDEV=1 runs the shorter run behind
# umockdev hidraw nodes (40 cycles by default) under umockdev-wrapper.
SANITIZE    ?=
SOAK_CYCLES ?=
UMOCKDEV    ?=
SOAK_PRESET_            = plain
SOAK_BUILD_             = $(BUILD)
SOAK_BUILD_address      = $(BUILD)-asan
SOAK_BUILD_thread       = $(BUILD)-tsan
SOAK_BUILD              = $(SOAK_BUILD_$(SANITIZE))
SOAK_PRESET_address     = asan
SOAK_PRESET_thread      = tsan
SOAK_ENV_address        = $(ASAN_ENV)
# umockdev and libudev need the suppressions that the umockdev tests take.
SOAK_ENV_thread         = $(TSAN_ENV)$(if $(UMOCKDEV),:suppressions=$(CURDIR)/tests/transport/hidraw/tsan.supp)
soak:
	@$(DEPS) $(if $(SANITIZE),sanitizers,test)
	$(if $(filter-out address thread,$(SANITIZE)),$(error SANITIZE is address or thread, not '$(SANITIZE)'))
	$(PRESET) $(SOAK_PRESET_$(SANITIZE)) -B $(SOAK_BUILD) $(CMAKE_ARGS)
	cmake --build $(SOAK_BUILD) -j$(JOBS) --target orbitrack-soak
	$(SOAK_ENV_$(SANITIZE)) $(if $(UMOCKDEV),umockdev-wrapper) $(SOAK_BUILD)/tests/soak/orbitrack-soak \
	  $(if $(UMOCKDEV),--umockdev) $(if $(SOAK_CYCLES),--cycles $(SOAK_CYCLES))

# Every fuzz target for FUZZ_SECONDS each, JOBS at a time (clang and libFuzzer, with ASan and UBSan).
# FUZZ_TARGETS picks some. CI runs it with a few seconds: the seed corpus, then a short search.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz:
	@$(DEPS) fuzz
	$(PRESET) fuzz -B $(BUILD)-fuzz $(CMAKE_ARGS)
	cmake --build $(BUILD)-fuzz -j$(JOBS) --target orbitrack_fuzzers
	scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

# The Debian package (build-package/orbitrack-fwupgrade_*.deb), then its checks: lintian, the
# desktop entry, the AppStream metadata, the manual pages and the unpacked programs against the
# emulated receiver. CMAKE_ARGS sets the receiver's IDs and key for a package for real hardware.
package:
	@$(DEPS) package
	JOBS=$(JOBS) scripts/package.sh $(BUILD)-package $(CMAKE_ARGS)

# Windows: the libraries, orbitrack-upgrade.exe (the native window), orbitrack-fwupdate.exe and the
# tests cross-built with mingw-w64 (statically linked, so the .exe files run on a plain Windows
# machine). test-windows runs the tests under Wine in prefixes made once in $(WINDOWS_BUILD)/wine
# (the fixture of cmake/WineTests.cmake starts and stops their wineservers and an Xvfb). The Linux
# emulator program is built first in BUILD, configured as `make demo` does: the Windows programs'
# tests run under Wine against it over loopback TCP.
# The wine-hid tests (Wine's own HID stack against the emulated receiver behind umockdev nodes)
# need the bed that BUILD makes when its tests are on and umockdev is there (`make test` first);
# without it they are left out, and configuring says so.
WINDOWS_BUILD  = $(BUILD)-windows
HOST_EMULATOR  = $(abspath $(BUILD))/emulator/orbitrack-receiver-emu
HOST_HID_BED   = $(abspath $(BUILD))/tests/wine_hid/orbitrack-wine-hid-bed
windows:
	@$(DEPS) demo windows
	$(PRESET) demo -B $(BUILD) $(NEW_FOLDER_ARGS) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target orbitrack-receiver-emu
	@if cmake --build $(BUILD) --target help | grep -q '^orbitrack-wine-hid-bed:'; then \
	  cmake --build $(BUILD) -j$(JOBS) --target orbitrack-wine-hid-bed; fi
	$(PRESET) windows -B $(WINDOWS_BUILD) -DORBITRACK_HOST_EMULATOR=$(HOST_EMULATOR) \
	  -DORBITRACK_HOST_HID_BED=$(HOST_HID_BED) $(CMAKE_ARGS)
	cmake --build $(WINDOWS_BUILD) -j$(JOBS)
	@ls -l $(WINDOWS_BUILD)/cli/orbitrack-fwupdate.exe $(WINDOWS_BUILD)/ui/win32/orbitrack-upgrade.exe

test-windows: windows
	cd $(WINDOWS_BUILD) && DISPLAY= ctest --output-on-failure -j$(TEST_JOBS)

# The zip for Windows users, $(BUILD)-windows-package/orbitrack-<version>-win64.zip (the window and
# the command line stripped, README.txt, LICENSE.txt), then its checks: unpacked and run under Wine
# with no display against the emulated receiver (scripts/check-windows-package.sh).
windows-package: windows
	@$(DEPS) windows-package
	scripts/windows-package.sh $(WINDOWS_BUILD) $(BUILD)-windows-package $(HOST_EMULATOR)

# The window under Wine upgrading the emulated receiver: on DISPLAY when it is set, else on an Xvfb
# of its own, with screenshots (scripts/demo-windows.sh).
demo-windows: windows
	@$(DEPS) demo-windows
	@scripts/demo-windows.sh $(WINDOWS_BUILD) $(HOST_EMULATOR)

# The demos build only the programs they run. A folder they configure first leaves the window, the
# tests and the benchmarks out (gui-demo switches the window back on), so neither Qt nor GoogleTest
# is needed for `make demo`; `make test` later switches everything on in the same folder, and the
# demos after that keep it.
NEW_FOLDER_ARGS = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DORBITRACK_BUILD_UI=OFF -DORBITRACK_BUILD_TESTS=OFF -DORBITRACK_BUILD_BENCH=OFF)
demo:
	@$(DEPS) demo
	$(PRESET) demo -B $(BUILD) $(NEW_FOLDER_ARGS) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target orbitrack-fwupdate orbitrack-receiver-emu
	@scripts/demo.sh $(BUILD)

# GUI_DEMO_PRESS=1: nobody at the display (CI under xvfb-run), the demo presses the buttons itself.
GUI_DEMO_PRESS ?=
gui-demo:
	@$(DEPS) gui-demo $(if $(GUI_DEMO_PRESS),gui-demo-press)
	$(PRESET) demo -B $(BUILD) $(NEW_FOLDER_ARGS) -DORBITRACK_BUILD_UI=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target orbitrack-upgrade orbitrack-receiver-emu
	@GUI_DEMO_PRESS=$(GUI_DEMO_PRESS) scripts/gui-demo.sh $(BUILD)

# Lays out every C++ file as .clang-format says; format-check (run by CI) fails on a file that differs.
format:
	@$(DEPS) format
	scripts/format.sh

format-check:
	@$(DEPS) format
	scripts/format.sh --check

# BENCH_ARGS=--short: smaller images and shorter idle windows (CI), the same figures and bounds.
BENCH_ARGS ?=
bench: build
	$(BUILD)/bench/orbitrack-bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-package $(BUILD)-windows $(BUILD)-windows-package
