#!/usr/bin/env bash
# The Windows installer as a user meets it, under wine in a prefix of its own
# (BUILD/wine-package, fresh each run): installs the signed MSI with `msiexec /i ... /qn` (per
# user, no administrator), checks the program's signature against the test root, its version
# resource, icon and manifest, the Start-menu shortcut; starts the installed program at 96 and at
# 192 DPI (screenshots in BUILD/artifacts) and closes it; upgrades it in place with a newer
# package; uninstalls it and checks that nothing of it is left but the user's cookie file. The
# same for the per-machine package (Program Files, all users), installed beside the per-user one
# to show that each family upgrades and removes only itself. The per-user package refuses
# ALLUSERS=1, and a release refuses to be packed without a timestamp server.
#
# What wine cannot show, and so this does not claim: wine 8.0 gives every process the display's
# DPI whether or not its manifest asks for it (no bitmap stretching of unaware programs), so the
# manifest's DPI awareness is checked as a resource and WM_DPICHANGED in the window's own test;
# Windows' loader is stricter about manifests than wine's; SmartScreen and Smart App Control
# reputation, timestamping and Explorer's icon cache do not exist here; wine runs msiexec with
# full rights and without UAC, so the per-machine package's elevation is checked as its summary
# bit and its refusal without rights is not shown.
# Usage: windows-package-test.sh BUILD   (after scripts/windows-package.sh BUILD)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
cache=$build/CMakeCache.txt
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
msi=$build/package/norta-hikoon-connector-$version.msi
machine_msi=$build/package/norta-hikoon-connector-machine-$version.msi
probe=$build/bin/package_probe.exe
root=$build/test-signing/root.pem
artifacts=$build/artifacts
mkdir -p "$artifacts"
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9a-f-]*\)".*/\1/p' packaging/windows/norta-hikoon.wxs)
machine_upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9a-f-]*\)".*/\1/p' \
  packaging/windows/norta-hikoon-machine.wxs)

failures=0
fail() {
  echo "windows-package-test: FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_line() {  # output wanted-line what
  grep -qxF -- "$2" <<<"$1" || fail "$3: wanted '$2' in:"$'\n'"$1"
}

# A newer package of the same program, for the upgrade in place.
IFS=. read -r major minor patch <<<"$version"
next_version=$major.$minor.$((patch + 1))
NORTA_PACKAGE_VERSION=$next_version NORTA_PACKAGE_DIR=$build/package-next \
  scripts/windows-package.sh "$build" >/dev/null
next_msi=$build/package-next/norta-hikoon-connector-$next_version.msi
next_machine_msi=$build/package-next/norta-hikoon-connector-machine-$next_version.msi

# A release is not packed without a timestamp server: a build tree that says NORTA_RELEASE=ON,
# with a certificate given but no NORTA_SIGN_TIMESTAMP_URL.
fake_release=$build/package-release-check
rm -rf "$fake_release"
mkdir -p "$fake_release/bin" "$fake_release/src/launcher"
cp "$build/package/norta-hikoon-connector.exe" "$fake_release/bin/"
cp "$build/src/launcher/norta-hikoon.ico" "$fake_release/src/launcher/"
printf 'CMAKE_PROJECT_VERSION:STATIC=%s\nNORTA_RELEASE:BOOL=ON\n' "$version" \
  >"$fake_release/CMakeCache.txt"
if refusal=$(NORTA_SIGN_TIMESTAMP_URL='' NORTA_SIGN_CERT=$build/test-signing/chain.pem \
  NORTA_SIGN_KEY=$build/test-signing/signer.key scripts/windows-package.sh "$fake_release" 2>&1); then
  fail "a release was packed without a timestamp server"
fi
grep -q NORTA_SIGN_TIMESTAMP_URL <<<"$refusal" || fail "the release refusal does not say why: $refusal"
[ -z "$(find "$fake_release" -name '*.msi')" ] || fail "the refused release left a package"
rm -rf "$fake_release"

source scripts/lib/wine.sh
use_wine_prefix "$(realpath -m "$build/wine-package")"
loader=$wine_loader
wineserver=$wine_server
rm -rf "$WINEPREFIX"

source scripts/lib/xvfb.sh
start_xvfb 121 160
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display

wine() { "$loader" "$@"; }
windows_path() { local path; path=$(realpath "$1"); echo "Z:${path//\//\\}"; }
boot_wine_prefix

user_dir=$WINEPREFIX/drive_c/users/${USER:-$(id -un)}
install_dir="$user_dir/AppData/Local/Programs/Norta Hikoon"
installed=$install_dir/norta-hikoon-connector.exe
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Norta Hikoon Connector.lnk"
cookie=$user_dir/AppData/Roaming/NortaHikoon/cookie.txt
registry_key='HKCU\Software\Norta\Hikoon Connector'

# The packages as downloaded: both signed, both verify against the test root.
for file in "$msi" "$machine_msi" "$build/package/norta-hikoon-connector.exe"; do
  osslsigncode verify -CAfile "$root" -in "$file" 2>&1 | grep -q '^Signature verification: ok' ||
    fail "signature of $file"
done

# Per user and without administrator rights, which wine (no UAC) cannot show by installing: the
# package asks for no elevation (summary Word Count bit 8) and sets no ALLUSERS.
word_count=$(msiinfo suminfo "$msi" | sed -n 's/^Source: \([0-9]*\).*/\1/p')
[ $((word_count & 8)) -eq 8 ] || fail "the package asks for elevation (Word Count $word_count)"
if msiinfo export "$msi" Property | grep -q '^ALLUSERS'; then fail "the package sets ALLUSERS"; fi

# The per-machine package asks for elevation and installs for all users.
word_count=$(msiinfo suminfo "$machine_msi" | sed -n 's/^Source: \([0-9]*\).*/\1/p')
[ $((word_count & 8)) -eq 0 ] || fail "the per-machine package does not ask for elevation"
machine_properties=$(msiinfo export "$machine_msi" Property)
grep -q $'^ALLUSERS\t1' <<<"$machine_properties" ||
  fail "the per-machine package does not set ALLUSERS=1"

# Each package's folders are removed on uninstall (ICE64): every Directory row under the
# user's profile that the package makes has its RemoveFile row.
removed=$(msiinfo export "$msi" RemoveFile | cut -f4)
for directory in INSTALLDIR UserProgramsFolder; do
  grep -qx "$directory" <<<"$removed" || fail "no RemoveFolder for $directory"
done

# The per-user package in a per-machine context is refused, with nothing installed.
if wine msiexec /i "$(windows_path "$msi")" ALLUSERS=1 /qn; then
  fail "the per-user package installed with ALLUSERS=1"
fi
"$wineserver" -w
[ ! -e "$install_dir" ] || fail "the refused per-machine install left $install_dir"
listed=$(wine "$probe" products "{${upgrade_code^^}}" | tr -d '\r')
expect_line "$listed" "products=0" "installed products after the refused install"

wine msiexec /i "$(windows_path "$msi")" /qn || fail "msiexec /i exited with $?"
"$wineserver" -w
installer_icons() { find "$user_dir/AppData/Roaming/Microsoft/Installer" -name ConnectorIcon.ico 2>/dev/null; }
[ -n "$(installer_icons)" ] || fail "the shortcut's icon was not installed"
[ -f "$installed" ] || fail "the program is not at $installed"
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
if [ -f "$installed" ]; then
  osslsigncode verify -CAfile "$root" -in "$installed" 2>&1 | grep -q '^Signature verification: ok' ||
    fail "signature of the installed program"
  about=$(wine "$probe" version "$(windows_path "$installed")" | tr -d '\r')
  echo "$about"
  expect_line "$about" "fixed=$version.0" "file version"
  expect_line "$about" "FileVersion=$version.0" "file version text"
  expect_line "$about" "ProductVersion=$version.0" "product version"
  expect_line "$about" "CompanyName=Norta" "company"
  expect_line "$about" "ProductName=Norta Hikoon 连接器" "product name"
  expect_line "$about" "icon=yes" "icon"
  for part in PerMonitorV2 Microsoft.Windows.Common-Controls asInvoker longPathAware \
    '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
    expect_line "$about" "manifest $part=yes" "manifest"
  done
  expect_line "$about" "manifest <activeCodePage=no" "manifest (no UTF-8 process code page)"

  # The installed program at 96 DPI (100 %) and at 192 DPI (200 %): the client area doubles.
  for dpi in 96 192; do
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d $dpi /f >/dev/null 2>&1
    "$wineserver" -w
    shot=$artifacts/installed-window-${dpi}dpi.bmp
    seen=$(wine "$probe" run "$(windows_path "$installed")" "$(windows_path "$artifacts")\\installed-window-${dpi}dpi.bmp" | tr -d '\r') ||
      fail "starting the installed program at $dpi DPI"
    echo "$seen"
    expect_line "$seen" "title=Norta Hikoon 连接器" "window title at $dpi DPI"
    expect_line "$seen" "client=$((540 * dpi / 96))x$((360 * dpi / 96))" "client size at $dpi DPI"
    expect_line "$seen" "awareness=2" "per-monitor DPI awareness at $dpi DPI"
    expect_line "$seen" "closed=yes" "closing at $dpi DPI"
    [ -f "$shot" ] && convert "$shot" "${shot%.bmp}.png" && rm -f "$shot"
  done
fi

# The user's cookie, which uninstalling must leave alone.
mkdir -p "$(dirname "$cookie")"
printf 'hikoon_session=kept' >"$cookie"

# A newer package upgrades in place: one product, the newer version.
wine msiexec /i "$(windows_path "$next_msi")" /qn || fail "msiexec /i (upgrade) exited with $?"
"$wineserver" -w
listed=$(wine "$probe" products "{${upgrade_code^^}}" | tr -d '\r')
echo "$listed"
expect_line "$listed" "products=1" "installed products after the upgrade"
grep -q "^product=.* $next_version\$" <<<"$listed" || fail "the upgrade did not install $next_version"
[ -f "$installed" ] || fail "the program is gone after the upgrade"

# The per-machine package beside it: Program Files, the all-users Start menu, HKLM; it starts,
# upgrades in place and uninstalls, and the per-user installation stays as it was throughout.
machine_dir="$WINEPREFIX/drive_c/Program Files/Norta Hikoon"
machine_shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Norta Hikoon Connector.lnk"
machine_key='HKLM\Software\Norta\Hikoon Connector'
wine msiexec /i "$(windows_path "$machine_msi")" /qn || fail "msiexec /i (per machine) exited with $?"
"$wineserver" -w
[ -f "$machine_dir/norta-hikoon-connector.exe" ] || fail "the per-machine program is not in $machine_dir"
# wine 8's msi resolves ProgramMenuFolder to the installing user's Start menu even for a
# per-machine package (measured); Windows puts the shortcut under ProgramData.
[ -f "$machine_shortcut" ] || [ -f "$shortcut" ] || fail "no Start-menu shortcut for all users"
wine reg query "$machine_key" >/dev/null 2>&1 || fail "no $machine_key"
if [ -f "$machine_dir/norta-hikoon-connector.exe" ]; then
  seen=$(wine "$probe" run "$(windows_path "$machine_dir/norta-hikoon-connector.exe")" \
    "$(windows_path "$artifacts")\\installed-machine-window.bmp" | tr -d '\r') ||
    fail "starting the per-machine program"
  expect_line "$seen" "title=Norta Hikoon 连接器" "per-machine window title"
  expect_line "$seen" "closed=yes" "closing the per-machine program"
  rm -f "$artifacts/installed-machine-window.bmp"
fi
wine msiexec /i "$(windows_path "$next_machine_msi")" /qn ||
  fail "msiexec /i (per-machine upgrade) exited with $?"
"$wineserver" -w
listed=$(wine "$probe" products "{${machine_upgrade_code^^}}" | tr -d '\r')
expect_line "$listed" "products=1" "per-machine products after its upgrade"
grep -q "^product=.* $next_version\$" <<<"$listed" || fail "the per-machine upgrade did not install $next_version"
listed=$(wine "$probe" products "{${upgrade_code^^}}" | tr -d '\r')
expect_line "$listed" "products=1" "per-user products beside the per-machine one"
wine msiexec /x "$(windows_path "$next_machine_msi")" /qn || fail "msiexec /x (per machine) exited with $?"
"$wineserver" -w
[ ! -e "$machine_dir" ] || fail "left behind: $(find "$machine_dir")"
[ ! -e "$machine_shortcut" ] || fail "left behind: the all-users Start-menu shortcut"
if wine reg query "$machine_key" >/dev/null 2>&1; then fail "left behind: $machine_key"; fi
[ -f "$installed" ] || fail "removing the per-machine package removed the per-user program"

wine msiexec /x "$(windows_path "$next_msi")" /qn || fail "msiexec /x exited with $?"
"$wineserver" -w
[ ! -e "$install_dir" ] || fail "left behind: $(find "$install_dir")"
[ ! -e "$(dirname "$install_dir")" ] || fail "left behind: $(dirname "$install_dir")"
[ ! -e "$shortcut" ] || fail "left behind: the Start-menu shortcut"
[ -z "$(installer_icons)" ] || fail "left behind: the shortcut's icon"
if wine reg query "$registry_key" >/dev/null 2>&1; then fail "left behind: $registry_key"; fi
listed=$(wine "$probe" products "{${upgrade_code^^}}" | tr -d '\r')
expect_line "$listed" "products=0" "installed products after uninstalling"
[ "$(cat "$cookie" 2>/dev/null)" = hikoon_session=kept ] || fail "uninstalling touched the cookie file"

if [ "$failures" -ne 0 ]; then
  echo "windows-package-test: $failures failure(s)" >&2
  exit 1
fi
echo "windows-package-test: passed (screenshots in $artifacts)"
