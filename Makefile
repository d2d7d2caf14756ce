# The two everyday commands: `make test` and `make demo`; `make bench` measures performance.
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench format clean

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

# Every benchmark, side by side with its limit; writes bench/results.md. Root; a few minutes.
bench: build
	@python3 bench/run_bench.py --build $(BUILD_DIR) --out bench/results.md

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')

clean:
	@rm -rf $(BUILD_DIR)
