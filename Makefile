# Vesk: `make demo` and `make test` are the two entry points (see README).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench fuzz test-tsan test-asan clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test, database ones included, against a private PostgreSQL.
test: build
	scripts/with-postgres ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo:
	@echo "== make demo first builds every program and test in $(BUILD)/ ($(JOBS) jobs): about 400 steps,"
	@echo "   some 10 to 30 minutes the first time on an 8-core machine, seconds once built"
	@$(MAKE) --no-print-directory build
	scripts/demo $(BUILD)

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
