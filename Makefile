# Entry points: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600

DEB_PACKAGES := g++ cmake make clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev \
	nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libboost-dev libboost-system-dev \
	nodejs npm wrk chromium

.PHONY: deps run build test bench fuzz clean

deps:
	@./tools/install-deps.sh $(DEB_PACKAGES)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIK_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target morviksimulator

# Logs to /dunmere/log/simulator.log when that folder can be made writable, else to $(BUILD)/simulator.log.
run: build
	@if mkdir -p /dunmere/log 2>/dev/null && [ -w /dunmere/log ]; then log=/dunmere/log/simulator.log; \
	else log=$(CURDIR)/$(BUILD)/simulator.log; echo "note: /dunmere/log is not writable, logging to $$log"; fi; \
	MORVIKSIMULATOR_LOG_FILE=$$log $(BUILD)/bin/morviksimulator \
		--structure-hjson examples/plant/structure.hjson --port 7000 --web-port 8080

# Every test with AddressSanitizer and UndefinedBehaviorSanitizer; then the test programs that start
# threads (MORVIK_THREADED_TESTS in CMakeLists.txt) again with ThreadSanitizer, where any report
# fails the test. The two trees build side by side (together they keep the cores busier); the
# ThreadSanitizer build's output goes to $(TSAN_BUILD)/build.log and is shown when it fails.
test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMORVIK_SANITIZE=ON -DMORVIK_BENCH=ON >/dev/null
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMORVIK_TSAN=ON -DMORVIK_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) > $(TSAN_BUILD)/build.log 2>&1 & tsan=$$!; \
	cmake --build $(TEST_BUILD) -j $(JOBS); asan=$$?; \
	wait $$tsan; tsan=$$?; \
	if [ $$tsan -ne 0 ]; then cat $(TSAN_BUILD)/build.log; echo "the ThreadSanitizer build failed"; fi; \
	[ $$asan -eq 0 ] && [ $$tsan -eq 0 ]
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMORVIK_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bench/*_bench; do $$b; done

# Fuzz every target for FUZZ_SECONDS seconds each (clang's libFuzzer).
fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIK_FUZZ=ON -DMORVIK_TESTS=OFF -DMORVIK_BENCH=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	for f in $(FUZZ_BUILD)/fuzz/*_fuzz; do mkdir -p $(FUZZ_BUILD)/corpus/$$(basename $$f); \
		$$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 $(FUZZ_BUILD)/corpus/$$(basename $$f) fuzz/seeds/$$(basename $$f) || exit 1; done

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-bench
