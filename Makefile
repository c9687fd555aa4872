# Set-up commands: `make demo` (a whole upgrade against the emulated receiver) and `make test`.
BUILD      ?= build
JOBS       ?= 2
CMAKE_ARGS ?=
CMAKE       = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

.PHONY: all deps build test test-asan test-tsan fuzz demo gui-demo bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	$(CMAKE) -S . -B $(BUILD)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(CMAKE) -S . -B $(BUILD)-asan -DORBITRACK_SANITIZE=address,undefined -DORBITRACK_BUILD_BENCH=OFF
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --output-on-failure -j$(JOBS)

# The threaded tests under ThreadSanitizer.
test-tsan: deps
	$(CMAKE) -S . -B $(BUILD)-tsan -DORBITRACK_SANITIZE=thread -DORBITRACK_BUILD_UI=OFF -DORBITRACK_BUILD_BENCH=OFF
	cmake --build $(BUILD)-tsan -j$(JOBS)
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j$(JOBS) -L threaded

# Every fuzz target for FUZZ_SECONDS each, JOBS at a time (clang and libFuzzer, with ASan and UBSan).
# FUZZ_TARGETS picks some. CI runs it with a few seconds: the seed corpus, then a short search.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: deps
	cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_ARGS) \
	  -S . -B $(BUILD)-fuzz -DORBITRACK_FUZZ=ON -DORBITRACK_SANITIZE=address,undefined \
	  -DORBITRACK_BUILD_UI=OFF -DORBITRACK_BUILD_BENCH=OFF
	cmake --build $(BUILD)-fuzz -j$(JOBS) --target orbitrack_fuzzers
	scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

demo: build
	@scripts/demo.sh $(BUILD)

gui-demo: build
	@scripts/gui-demo.sh $(BUILD)

bench: build
	$(BUILD)/bench/orbitrack-bench

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz
