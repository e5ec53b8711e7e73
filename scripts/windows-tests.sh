#!/usr/bin/env bash
# Runs the cross-built Windows test programs under wine (through ctest's windows preset) against a
# hikoon-sim that runs on Linux, serving TLS with a test authority made here. The wine prefix stays
# in build/windows/wine; screenshots land in build/windows/artifacts/.
# Usage: windows-tests.sh SIM_BINARY
set -euo pipefail
cd "$(dirname "$0")/.."
sim_binary=$1
build=build/windows
certs=$build/test-certs
mkdir -p "$certs" "$build/artifacts"

# Test TLS material, fresh each run (certificates are never committed: they would expire).
scripts/make-test-certs.sh "$certs"

# An X server for the window test (wine draws Win32 windows through X).
source scripts/lib/xvfb.sh
start_xvfb 91 120

sim_out=$build/sim.out
"$sim_binary" --test-control --host 127.0.0.1 --port 0 --cert "$certs/server.pem" --key "$certs/server.key" \
  --print-demo-cookie >"$sim_out" &
sim_pids=($!)
cleanup() {
  kill "${sim_pids[@]}" "$xvfb_pid" 2>/dev/null || true
  wait "${sim_pids[@]}" "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
source scripts/lib/wait.sh
# Prints the base URL a simulator wrote to FILE once it listens.
sim_url_of() { wait_for_line "$1" 'hikoon-sim listening on '; }
sim_url=$(sim_url_of "$sim_out")
[ -n "$sim_url" ] || { echo "hikoon-sim did not start" >&2; exit 1; }

# One more simulator per TLS certificate case (tests/support/tls_cases.h), each named in the
# environment as NORTA_TLS_CASE_{NAME}.
for tls_case in expired:expired not-yet-valid:not-yet-valid wrong-name:wrong-name \
  wrong-name-by-name:wrong-name unknown-ca:unknown-ca \
  client-cert-requested:server:--request-client-cert; do
  IFS=: read -r name stem flag <<<"$tls_case"
  out=$build/sim-$name.out
  "$sim_binary" --host 127.0.0.1 --port 0 --cert "$certs/$stem.pem" --key "$certs/$stem.key" \
    $flag >"$out" &
  sim_pids+=($!)
  case_url=$(sim_url_of "$out")
  [ -n "$case_url" ] || { echo "hikoon-sim ($name) did not start" >&2; exit 1; }
  variable=NORTA_TLS_CASE_$(tr 'a-z-' 'A-Z_' <<<"$name")
  export "$variable=$case_url"
done

# Windows programs see Linux paths through wine's Z: drive.
export NORTA_SIM_URL=$sim_url
export NORTA_SIM_COOKIE="$(sed -n 's/^demo cookie: //p' "$sim_out")"
export NORTA_TEST_CA_FILE="Z:$(realpath "$certs/ca.pem")"
export NORTA_TEST_OTHER_CA_FILE="Z:$(realpath "$certs/other-ca.pem")"
export NORTA_ARTIFACTS_DIR="Z:$(realpath "$build/artifacts")"

export DISPLAY=$display

# The Chinese system locale for the status-text test (launcher_win32_chinese_tests): glibc's
# zh_CN.UTF-8 made here without root (LOCPATH), and a wine prefix of its own whose ANSI code page
# is 936 (GBK), as on Chinese Windows.
locales=$build/locale
if [ ! -d "$locales/zh_CN.UTF-8" ]; then
  mkdir -p "$locales"
  localedef -i zh_CN -f UTF-8 "$locales/zh_CN.UTF-8" >/dev/null 2>&1 || true
fi
zh_prefix=$(realpath -m "$build/wine-zh")
source scripts/lib/wine.sh
if [ ! -f "$zh_prefix/$wine_prefix_marker" ]; then
  mkdir -p "$zh_prefix"
  (
    use_wine_prefix "$zh_prefix"
    export LOCPATH=$(realpath "$locales") LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
    boot_wine_prefix
    for value in ACP OEMCP; do
      "$wine_loader" reg add 'HKLM\System\CurrentControlSet\Control\Nls\CodePage' /v $value \
        /t REG_SZ /d 936 /f >/dev/null 2>&1
    done
    "$wine_server" -w 2>/dev/null || true
  )
  touch "$zh_prefix/$wine_prefix_marker"
fi

status=0
ctest --preset windows -j 2 || status=$?
for shot in "$build"/artifacts/*.bmp; do
  [ -e "$shot" ] && convert "$shot" "${shot%.bmp}.png" 2>/dev/null && rm -f "$shot"
done
exit $status
