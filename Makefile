# The two everyday commands: `make test` and `make demo`; `make package` builds the .deb;
# `make bench` measures performance. The checked builds, each in a build directory of its own:
# `make asan` (every test under ASan and UBSan), `make tsan` (the concurrent parts under TSan)
# and `make fuzz` (every fuzz target for FUZZ_SECONDS each).
#
# `make demo` and `make package` install and build only what they need (the package sets of
# scripts/packages/ and CMake's ORVANE_* options); everything else installs and builds it all.
# They share BUILD_DIR: each configures it for its own needs, which costs a few seconds when
# switching and rebuilds nothing that is already built.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
ALL_PARTS := -DORVANE_DEVGATE=ON -DORVANE_TESTS=ON -DORVANE_MAN_PAGE=ON

.PHONY: all deps configure build test demo package bench asan tsan fuzz format clean

all: build

deps:
	@bash scripts/install-deps.sh build demo package check test

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(ALL_PARTS) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error --timeout 300 -j2

# The sensor, the probe and the development collector: nothing else.
demo:
	@bash scripts/install-deps.sh build demo
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DORVANE_DEVGATE=ON -DORVANE_TESTS=OFF \
	  -DORVANE_MAN_PAGE=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) --target orvane-sensor orvane-devgate orvane_ebpf
	@bash scripts/demo.sh $(BUILD_DIR)

# $(BUILD_DIR)/package/orvane-sensor_<version>_<arch>.deb, from what the package holds only.
package:
	@bash scripts/install-deps.sh build package
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DORVANE_DEVGATE=OFF -DORVANE_TESTS=OFF \
	  -DORVANE_MAN_PAGE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) --target package

# Every benchmark, side by side with its limit; writes bench/results.md. Root; a few minutes.
bench: build
	@python3 bench/run_bench.py --build $(BUILD_DIR) --out bench/results.md

asan: deps
	@bash scripts/sanitized_tests.sh address

tsan: deps
	@bash scripts/sanitized_tests.sh thread

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DORVANE_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) --target fuzzers
	@bash scripts/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')

clean:
	@rm -rf $(BUILD_DIR) build-asan build-tsan $(FUZZ_DIR)
