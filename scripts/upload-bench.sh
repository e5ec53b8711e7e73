#!/usr/bin/env bash
# Times one 1 GiB release form (ten files) sent with curl over loopback into the form reader of
# the Linux build and of the Windows build under wine (bench/multipart_server), and prints the
# throughput and the server's peak resident memory for each.
# Usage: upload-bench.sh LINUX_SERVER WINDOWS_SERVER_EXE   (needs about 1 GiB in TMPDIR)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/wait.sh
linux_server=$1
windows_server=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
boundary=----NortaUploadBench7x9Q
body=$work/body

python3 - "$body" "$boundary" <<'PY'
import sys
path, boundary = sys.argv[1], sys.argv[2]
total = 1 << 30
files = 10
with open(path, "wb") as out:
    head = b""
    for name in ("songName", "albumName", "artist"):
        head += b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\nvalue\r\n" % (boundary.encode(), name.encode())
    out.write(head)
    parts = []
    for i in range(files):
        parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"take%d.wav\"\r\nContent-Type: audio/wav\r\n\r\n" % (boundary.encode(), i))
    closing = b"\r\n--%s--\r\n" % boundary.encode()
    overhead = len(head) + sum(len(p) for p in parts) + 2 * (files - 1) + len(closing)
    payload = (total - overhead) // files
    block = bytes(range(256)) * 4096
    for i, part in enumerate(parts):
        if i:
            out.write(b"\r\n")
        out.write(part)
        left = payload + (total - overhead - payload * files if i == files - 1 else 0)
        while left:
            n = min(left, len(block))
            out.write(block[:n])
            left -= n
    out.write(closing)
PY

run() {
  local label=$1
  shift
  local fifo=$work/in-$label
  mkfifo "$fifo"
  "$@" <"$fifo" >"$work/out-$label" &
  local pid=$!
  exec 7>"$fifo"
  local port
  port=$(wait_for_line "$work/out-$label" 'listening on ')
  local start end answer
  start=$(date +%s.%N)
  answer=$(curl -sS -T "$body" -X POST -H "Content-Type: multipart/form-data; boundary=$boundary" \
    "http://127.0.0.1:$port/drafts")
  end=$(date +%s.%N)
  # wine-run.sh and the wine loader exec into the program, so $pid is the server itself.
  local peak
  peak=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$pid/status" 2>/dev/null || echo "?")
  exec 7>&-
  wait "$pid" 2>/dev/null || true
  python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); print('%-8s %6.2f s  %6.0f MiB/s  peak RSS %s  answer %s' % (sys.argv[3], s, 1024/s, sys.argv[4], sys.argv[5]))" \
    "$start" "$end" "$label" "$peak" "$answer"
}

run linux "$linux_server"
run windows ./scripts/wine-run.sh "$windows_server"
