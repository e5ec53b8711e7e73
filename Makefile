# The two everyday commands: `make run` and `make check`. See README.md.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SIM_PORT ?= 8780

.PHONY: deps build run check test-dev format format-check bench fuzz clean

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# Starts hikoon-sim on loopback, then the connector window pointed at it; stopping the window
# stops the simulator too.
run: build
	@./scripts/run-with-sim.sh build/default/bin $(SIM_PORT)

# Every test, under AddressSanitizer and UndefinedBehaviorSanitizer.
check: deps format-check
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)
	@ctest --preset dev -j $(JOBS)

bench: build
	@./scripts/run-benchmarks.sh build/default/bin

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror

clean:
	rm -rf build
