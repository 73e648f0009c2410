# Vesk: `make demo` and `make test` are the two entry points (see README).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-faults demo bench fuzz test-tsan test-asan clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

# Configures again, for new CMAKE_FLAGS; a build configures only a build
# folder without build.ninja (ninja itself re-runs cmake when a
# CMakeLists.txt changes).
configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Every test, database ones included, against a private PostgreSQL.
test: build
	scripts/with-postgres ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo:
	@echo "== make demo first builds every program and test in $(BUILD)/ with $(JOBS) jobs (JOBS=n to change):"
	@echo "   about 575 steps, some 30 minutes the first time with 4 jobs, seconds once built"
	@$(MAKE) --no-print-directory build
	scripts/demo $(BUILD)

# The short fault soak (about two minutes): veskd, the worker and
# PostgreSQL struck at random moments under a stream of envelopes; fails on
# anything lost, failed, left open or run again after its end was recorded.
test-faults: build
	cmake --build $(BUILD) -j $(JOBS) --target vesk_fault_soak
	scripts/with-postgres ctest --test-dir $(BUILD) -C faults -L faults --output-on-failure

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	scripts/run-benches $(BUILD)

fuzz: deps
	scripts/run-fuzz

# ThreadSanitizer build of every test: nearly every test binary starts
# threads (libnats, the pools, the embedded server, the database pools), so
# the whole suite runs rather than a hand-kept list of labels that a new
# binary would silently miss.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DVESK_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp $(TSAN_OPTIONS)" scripts/with-postgres ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# AddressSanitizer and UndefinedBehaviorSanitizer build of every test: the
# first undefined behaviour ends the program that met it (leaks are not
# checked).
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DVESK_ASAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS="detect_leaks=0 $(ASAN_OPTIONS)" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 $(UBSAN_OPTIONS)" scripts/with-postgres ctest --test-dir build-asan --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-tsan build-asan build-fuzz
