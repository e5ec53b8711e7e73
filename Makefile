# The two everyday commands: `make run` and `make check`. See README.md.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SIM_PORT ?= 8780
# One compiler cache for every checkout and build of this tree: paths inside the checkout are
# hashed relative to it, so a second clone or worktree reuses the first one's objects.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_MAXSIZE ?= 20G
# `make check` prints each stage's wall time as it ends and a table of them all at the end.
CHECK_TIMES := build/check-times.txt
STAGE := STAGE_LOG=$(CURDIR)/$(CHECK_TIMES) ./scripts/stage.sh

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

# Example values that pass the release checks, so that the release preset is built as a deployer
# builds it (the real values are the deployer's).
RELEASE_EXAMPLE_SETTINGS := \
  -DNORTA_BASE_URL=https://hikoon.example.com \
  -DNORTA_WEB_ORIGINS=https://norta.example.com,https://www.norta.example.com \
  -DNORTA_EXTENSION_ORIGINS=chrome-extension://nortaloginsyncextensionid \
  -DNORTA_STORAGE_DOMAIN=myqcloud.com -DNORTA_STORAGE_SCHEME=https

# Every test, under AddressSanitizer and UndefinedBehaviorSanitizer; the service tests also under
# ThreadSanitizer; the Windows build and its tests under wine; and the release preset (the
# program and hikoon-sim, optimised), so that a failure only an optimised build shows cannot land.
# The stages that mostly wait (the browser test, the wine tests) have a build beside them at low
# priority (scripts/side-by-side.sh).
check:
	@mkdir -p build && ./scripts/stage.sh --begin $(CHECK_TIMES)
	@$(STAGE) install $(MAKE) --no-print-directory deps
	@$(STAGE) format-check $(MAKE) --no-print-directory format-check
	@$(STAGE) "web typecheck" $(MAKE) --no-print-directory web-typecheck
	@$(STAGE) "web client test" $(MAKE) --no-print-directory web-client-test
	@cmake --preset dev >/dev/null
	@grep -q -- '-fsanitize=address,undefined' build/dev/compile_commands.json || \
	  { echo "sanitizer flags missing from the dev build" >&2; exit 1; }
	@$(STAGE) "build dev (ASan+UBSan)" cmake --build --preset dev -j $(JOBS)
	@# The service's tests again under ThreadSanitizer (connections, draft jobs, the job table):
	@# built beside the dev tests and the browser test.
	@cmake --preset tsan >/dev/null
	@STAGE_LOG=$(CURDIR)/$(CHECK_TIMES) ./scripts/side-by-side.sh "build tsan" \
	  bash -c '$(STAGE) "test dev" ctest --preset dev -j $(JOBS) && \
	    $(STAGE) "browser test" $(MAKE) --no-print-directory browser-check' \
	  -- cmake --build --preset tsan -j $(JOBS)
	@$(STAGE) "test tsan" ctest --preset tsan
	@$(STAGE) "fuzz smoke" $(MAKE) --no-print-directory fuzz-smoke
	@$(STAGE) "build windows" $(MAKE) --no-print-directory windows
	@cmake --preset release $(RELEASE_EXAMPLE_SETTINGS) >/dev/null
	@STAGE_LOG=$(CURDIR)/$(CHECK_TIMES) ./scripts/side-by-side.sh "build release" \
	  ./scripts/stage.sh "test windows (wine)" $(MAKE) --no-print-directory windows-check -- \
	  cmake --build --preset release -j $(JOBS)
	@./scripts/stage.sh --summary $(CHECK_TIMES)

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
