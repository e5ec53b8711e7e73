# Sourced by the Windows test scripts: start_xvfb FIRST LAST starts an X server (1600×1200, wine
# cuts windows down to the screen) on the first free display number in FIRST..LAST, for wine to
# draw Win32 windows on, and sets `display` and `xvfb_pid`.
start_xvfb() {
  display=""
  local number
  for number in $(seq "$1" "$2"); do
    if [ ! -e "/tmp/.X11-unix/X$number" ] && [ ! -e "/tmp/.X$number-lock" ]; then
      display=":$number"
      break
    fi
  done
  [ -n "$display" ] || { echo "no free X display in $1..$2" >&2; return 1; }
  Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
}
