# The two everyday commands: `make run` and `make check`. See README.md.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SIM_PORT ?= 8780
# One compiler cache for every checkout and build of this tree: paths inside the checkout are
# hashed relative to it, so a second clone or worktree reuses the first one's objects.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_MAXSIZE ?= 20G

.PHONY: deps build run check test-dev format format-check bench fuzz fuzz-smoke browser-check \
	web-typecheck web-client-test clean \
	windows windows-package windows-check

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# Starts hikoon-sim on loopback, then the connector window pointed at it; stopping the window
# stops the simulator too. Builds only those two programs.
run: deps
	@echo "Building the connector window and hikoon-sim (the first build takes a few minutes)..."
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target norta-hikoon-connector hikoon-sim
	@./scripts/run-with-sim.sh build/default/bin $(SIM_PORT)

# Every test, under AddressSanitizer and UndefinedBehaviorSanitizer; the service tests also under
# ThreadSanitizer; the Windows build and its tests under wine; and the release preset, each stage
# timed and a table of the times at the end: scripts/check.sh.
check:
	@MAKE="$(MAKE)" ./scripts/check.sh $(JOBS)

# The Windows program, cross-built with mingw-w64: build/windows/bin/norta-hikoon-connector.exe.
windows: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# The signed per-user installer: build/windows/package/norta-hikoon-connector-<version>.msi.
# Signed with a test certificate made here unless NORTA_SIGN_* name the deployer's (README.md).
windows-package: windows
	@./scripts/windows-package.sh build/windows

# The Windows test programs under wine, against hikoon-sim from the dev build; then the installer
# installed, started, upgraded and uninstalled under wine.
windows-check: windows-package
	@cmake --build --preset dev -j $(JOBS) --target hikoon-sim
	@./scripts/windows-tests.sh build/dev/bin/hikoon-sim
	@./scripts/windows-package-test.sh build/windows

# The demo page (web/) in Debian's chromium, from a public HTTPS origin, against the connector and
# hikoon-sim (tests/browser); its screenshots (web-*.png) land in build/dev/artifacts.
browser-check:
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS) --target web-test-harness
	@cd tests/browser && npm ci --no-audit --no-fund --loglevel=error
	@cd tests/browser && node --test --test-concurrency=1 web.test.mjs

# The page's JavaScript (web/*.js) checked against its JSDoc types by TypeScript (strict, no
# output), with the TypeScript pinned in tests/browser's lockfile.
web-typecheck:
	@cd tests/browser && npm ci --no-audit --no-fund --loglevel=error
	@cd tests/browser && npx --no-install tsc -p tsconfig.web.json

# The client module (web/connector.js) under Node against a scripted connector: what a save says
# of the draft for each way it can end. No browser, no build.
web-client-test:
	@cd tests/browser && node --test connector.test.mjs

bench: build
	@./scripts/run-benchmarks.sh build/default/bin

# libFuzzer targets of the parsers of outside input (clang, ASan+UBSan), built apart in build/fuzz.
# The smoke run gives each of the seven targets 12 s, one target per core at a time.
FUZZ_SECONDS ?= 600
fuzz:
	@./fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke:
	@FUZZ_JOBS=$(JOBS) ./fuzz/run.sh 12

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror

clean:
	rm -rf build
