# The two everyday commands: `make test` and `make demo`; `make package` builds the .deb;
# `make bench` measures performance.
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo package bench format clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure --timeout 300 -j2

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

# $(BUILD_DIR)/package/orvane-sensor_<version>_<arch>.deb
package: build
	@cmake --build $(BUILD_DIR) --target package

# Every benchmark, side by side with its limit; writes bench/results.md. Root; a few minutes.
bench: build
	@python3 bench/run_bench.py --build $(BUILD_DIR) --out bench/results.md

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')

clean:
	@rm -rf $(BUILD_DIR)
