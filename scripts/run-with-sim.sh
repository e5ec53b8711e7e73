#!/usr/bin/env bash
# Starts hikoon-sim on loopback, with the web application's demo page (web/) on
# http://127.0.0.1:8790/ (an origin that the default build allows), then the connector window
# built to use it. Closing the window stops the simulator. Usage: run-with-sim.sh BIN_DIR SIM_PORT
set -euo pipefail
bin_dir=$1
sim_port=${2:-8780}
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/lib/wait.sh"
sim_out=$(mktemp)

"$bin_dir/hikoon-sim" --host 127.0.0.1 --port "$sim_port" --print-demo-cookie \
  --web-root "$repo/web" --web-port 8790 >"$sim_out" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -f "$sim_out"' EXIT

# Its listen lines and the demo cookie, once it listens.
wait_for_line "$sim_out" 'demo cookie: ' >/dev/null
cat "$sim_out"

echo "Paste the demo cookie into the window and press 保存并启动连接器, then open the demo page"
echo "http://127.0.0.1:8790/ in a browser to save a draft."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: starting the window off screen; the service still starts on 127.0.0.1:8765."
  export QT_QPA_PLATFORM=offscreen
fi
"$bin_dir/norta-hikoon-connector"
