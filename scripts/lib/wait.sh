# Sourced by the scripts that start a server and need its address: wait_for_line FILE PREFIX
# waits up to a minute for FILE to hold a line beginning with PREFIX (a server's "listening on "
# line) and prints the rest of that line; nothing when none came.
wait_for_line() {
  local _
  for _ in $(seq 1 600); do
    grep -q "^$2" "$1" 2>/dev/null && break
    sleep 0.1
  done
  sed -n "s/^$2//p" "$1" 2>/dev/null | head -n 1 | tr -d '\r'
}
