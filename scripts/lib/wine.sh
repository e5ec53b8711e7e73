# Sourced by the scripts that run Windows programs under wine: `wine_loader` and `wine_server`
# name wine's programs, `use_wine_prefix` sets the environment every wine run here has, and
# `boot_wine_prefix` makes the prefix in WINEPREFIX ready.
wine_loader=/usr/lib/wine/wine64
[ -x "$wine_loader" ] || wine_loader="$(command -v wine64 || command -v wine)"
wine_server=${wine_loader%64}server
[ -x "$wine_server" ] || wine_server=$(command -v wineserver)

# A prefix's marker file: its setup below is done. A new name for each change of that setup, so
# that prefixes made before it are set up again.
wine_prefix_marker=.norta-prefix-2

# Boots the prefix, with its windows unmanaged: the tests' X server runs no window manager, and
# for a managed window wine waits for one each time the window is hidden or destroyed (the window
# tests took 60 s instead of 8). Unmanaged, wine draws the window frames itself, as Windows does.
boot_wine_prefix() {
  "$wine_loader" wineboot --init >/dev/null 2>&1
  "$wine_loader" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
    >/dev/null 2>&1
  "$wine_server" -w 2>/dev/null || true
}

# Exports the environment of a wine run in the prefix PREFIX: 64-bit, quiet, without the Mono and
# Gecko installers and without menu entries on the build machine.
use_wine_prefix() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEARCH=win64
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
}
