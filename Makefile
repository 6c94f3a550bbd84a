# Thin wrapper around CMake; see README.md.
BUILD_DIR   ?= build/debug
RELEASE_DIR ?= build/release
TSAN_DIR    ?= build/tsan
JOBS        ?= $(shell nproc)
# Tests spend much of their time waiting on child processes, sockets and
# time-outs, so more of them run at once than there are cores (twice as
# many on a small machine).
TEST_JOBS   ?= $(shell n=$(JOBS); echo $$(( n < 4 ? 2 * n : n + 4 )))
# Runs a failing test gets in all before it fails the suite (see
# scripts/run-tests.sh, which names every test that needed a second run).
TEST_TRIES  ?= 2

.PHONY: deps test build tsan bench format clean run

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD_DIR) $(TEST_JOBS) $(TEST_TRIES)

# The whole suite again in a Debug build under ThreadSanitizer (instead of
# the address and undefined-behaviour sanitizers), in a tree of its own; not
# part of "test". A race report ends the process that found it, as the
# other sanitizers' findings do (TSAN_OPTIONS of tests/CMakeLists.txt).
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=OFF -DKV_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	bash scripts/run-tests.sh $(TSAN_DIR) $(TEST_JOBS) $(TEST_TRIES)

# Builds the daemon and starts it in the foreground on a local base directory
# (run/), with the operator console on this terminal.
run:
	@JOBS=$(JOBS) BUILD_DIR=$(abspath $(BUILD_DIR)) bash scripts/run.sh

bench: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_SANITIZE=OFF -DKV_TESTS=OFF -DKV_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@set -e; for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

format: deps
	bash scripts/check-format.sh --fix

clean:
	rm -rf build
