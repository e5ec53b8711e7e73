#!/usr/bin/env bash
# `make check`: every test, under AddressSanitizer and UndefinedBehaviorSanitizer; the service
# tests also under ThreadSanitizer; the Windows build and its tests under wine; and the release
# preset (the program and hikoon-sim, optimised), so that a failure only an optimised build shows
# cannot land. The stages that mostly wait (the browser test, the wine tests) have a build beside
# them at low priority (side-by-side.sh). Each stage prints its wall time as it ends, and a table
# of them all with the total comes at the end (stage.sh).
# Usage: check.sh JOBS   (run by the Makefile, which exports the compiler cache's settings)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$1
make=${MAKE:-make}
times=$PWD/build/check-times.txt
export STAGE_LOG=$times
stage=./scripts/stage.sh

# Example values that pass the release checks, so that the release preset is built as a deployer
# builds it (the real values are the deployer's).
release_example_settings=(
  -DNORTA_BASE_URL=https://hikoon.example.com
  -DNORTA_WEB_ORIGINS=https://norta.example.com,https://www.norta.example.com
  -DNORTA_EXTENSION_ORIGINS=chrome-extension://nortaloginsyncextensionid
  -DNORTA_STORAGE_DOMAIN=myqcloud.com -DNORTA_STORAGE_SCHEME=https
)

mkdir -p build
STAGE_LOG='' $stage --begin "$times"
$stage install "$make" --no-print-directory deps
$stage format-check "$make" --no-print-directory format-check
$stage "web typecheck" "$make" --no-print-directory web-typecheck
$stage "web client test" "$make" --no-print-directory web-client-test
cmake --preset dev >/dev/null
grep -q -- '-fsanitize=address,undefined' build/dev/compile_commands.json ||
  { echo "sanitizer flags missing from the dev build" >&2; exit 1; }
$stage "build dev (ASan+UBSan)" cmake --build --preset dev -j "$jobs"
# The service's tests again under ThreadSanitizer (connections, draft jobs, the job table): built
# beside the dev tests and the browser test.
cmake --preset tsan >/dev/null
./scripts/side-by-side.sh "build tsan" \
  bash -c "$stage 'test dev' ctest --preset dev -j $jobs &&
    $stage 'browser test' $make --no-print-directory browser-check" \
  -- cmake --build --preset tsan -j "$jobs"
$stage "test tsan" ctest --preset tsan -j "$jobs"
$stage "fuzz smoke" "$make" --no-print-directory fuzz-smoke
$stage "build windows" "$make" --no-print-directory windows
cmake --preset release "${release_example_settings[@]}" >/dev/null
./scripts/side-by-side.sh "build release" \
  $stage "test windows (wine)" "$make" --no-print-directory windows-check -- \
  cmake --build --preset release -j "$jobs"
$stage --summary "$times"
