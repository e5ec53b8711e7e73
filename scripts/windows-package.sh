#!/usr/bin/env bash
# Signs the Windows program and packs it into its two MSIs, built by msitools' wixl: the per-user
# one (packaging/windows/norta-hikoon.wxs) and, for IT, the per-machine one
# (packaging/windows/norta-hikoon-machine.wxs); then signs both. Run after the program is built:
#   scripts/windows-package.sh build/windows            (make windows-package: a test certificate)
#   scripts/windows-package.sh build/windows-release    (a release: the deployer's certificate)
# Writes BUILD/package/norta-hikoon-connector-VERSION.msi, norta-hikoon-connector-machine-VERSION.msi
# and, beside them, the signed .exe.
# (NORTA_PACKAGE_VERSION and NORTA_PACKAGE_DIR override the package's version and folder: the
# upgrade test packs the same program as a newer version.)
#
# The signing certificate comes from the environment, never from the repository:
#   NORTA_SIGN_PKCS12=file.pfx            a PKCS#12 file with the certificate chain and key, or
#   NORTA_SIGN_CERT=chain.pem NORTA_SIGN_KEY=key.pem
#   NORTA_SIGN_PASSWORD_FILE=file         the password of the PKCS#12 file or of the key (optional)
#   NORTA_SIGN_TIMESTAMP_URL=https://...  an RFC 3161 timestamp server (required for a release:
#                                         without it the signature stops verifying when the
#                                         certificate expires)
# Without them, a build that is not a release is signed with a test authority made here
# (BUILD/test-signing/root.pem verifies it); a release refuses to go unsigned, test-signed or
# without a timestamp.
# Neither the key nor the password is ever printed: osslsigncode reads the password from its file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: windows-package.sh BUILD_DIR}
program=$build/bin/norta-hikoon-connector.exe
icon=$build/src/launcher/norta-hikoon.ico
cache=$build/CMakeCache.txt
if [ ! -f "$program" ] || [ ! -f "$icon" ] || [ ! -f "$cache" ]; then
  echo "windows-package: build the program first ($program is missing)" >&2
  exit 1
fi
version=${NORTA_PACKAGE_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")}
release=$(sed -n 's/^NORTA_RELEASE:BOOL=//p' "$cache")
if [ "${release^^}" = ON ] && [ -z "${NORTA_SIGN_TIMESTAMP_URL:-}" ]; then
  echo "windows-package: a release is timestamped: set NORTA_SIGN_TIMESTAMP_URL to your CA's" \
    "RFC 3161 server, see README.md" >&2
  exit 1
fi

out=${NORTA_PACKAGE_DIR:-$build/package}
stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage"

sign_args=()
if [ -n "${NORTA_SIGN_PKCS12:-}" ]; then
  sign_args=(-pkcs12 "$NORTA_SIGN_PKCS12")
elif [ -n "${NORTA_SIGN_CERT:-}" ] || [ -n "${NORTA_SIGN_KEY:-}" ]; then
  if [ -z "${NORTA_SIGN_CERT:-}" ] || [ -z "${NORTA_SIGN_KEY:-}" ]; then
    echo "windows-package: NORTA_SIGN_CERT and NORTA_SIGN_KEY go together" >&2
    exit 1
  fi
  sign_args=(-certs "$NORTA_SIGN_CERT" -key "$NORTA_SIGN_KEY")
elif [ "${release^^}" = ON ]; then
  echo "windows-package: a release is signed with the deployer's certificate: set NORTA_SIGN_PKCS12" \
    "(or NORTA_SIGN_CERT and NORTA_SIGN_KEY), see README.md" >&2
  exit 1
else
  # A test authority and a code-signing certificate from it, made here (never committed) and
  # kept while they have a day left, so that packages made one after another verify alike.
  certs=$build/test-signing
  mkdir -p "$certs"
  openssl x509 -checkend 86400 -noout -in "$certs/signer.pem" >/dev/null 2>&1 || (
    umask 077
    openssl req -x509 -newkey rsa:3072 -nodes -days 7 -subj "/CN=Norta Test Code Signing Root" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -keyout "$certs/root.key" -out "$certs/root.pem" >/dev/null 2>&1
    printf '%s\n' basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature \
      extendedKeyUsage=codeSigning >"$certs/signer.ext"
    openssl req -new -newkey rsa:3072 -nodes -subj "/O=Norta/CN=Norta (test signature)" \
      -keyout "$certs/signer.key" -out "$certs/signer.csr" >/dev/null 2>&1
    openssl x509 -req -days 7 -in "$certs/signer.csr" -CA "$certs/root.pem" \
      -CAkey "$certs/root.key" -CAcreateserial -extfile "$certs/signer.ext" \
      -out "$certs/signer.pem" >/dev/null 2>&1
    cat "$certs/signer.pem" "$certs/root.pem" >"$certs/chain.pem"
  )
  sign_args=(-certs "$certs/chain.pem" -key "$certs/signer.key")
fi
if [ -n "${NORTA_SIGN_PASSWORD_FILE:-}" ]; then sign_args+=(-readpass "$NORTA_SIGN_PASSWORD_FILE"); fi
if [ -n "${NORTA_SIGN_TIMESTAMP_URL:-}" ]; then sign_args+=(-ts "$NORTA_SIGN_TIMESTAMP_URL"); fi

sign() {  # in out
  rm -f "$2"
  osslsigncode sign "${sign_args[@]}" -h sha256 -n "Norta Hikoon Connector" -in "$1" -out "$2" \
    >/dev/null || { echo "windows-package: signing $1 failed" >&2; exit 1; }
}

# pack WXS MSI CONDITION MESSAGE: one package, with its launch condition (wixl writes none, so
# the row goes into the LaunchCondition table afterwards). Each .wxs has its own UpgradeCode,
# which never changes; the ProductCode is fixed per family and version, so the same version
# built twice is one product and a newer version upgrades its own family in place.
pack() {
  local wxs=packaging/windows/$1 msi=$2 upgrade_code product_code
  upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9a-f-]*\)".*/\1/p' "$wxs")
  product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
    "$upgrade_code" "$version")
  (cd "$stage" && wixl --arch x64 -D Version="$version" -D ProductCode="$product_code" \
    -D ProgramFile=norta-hikoon-connector.exe -D IconFile=norta-hikoon.ico \
    -o unsigned.msi "$OLDPWD/$wxs")
  printf 'Condition\tDescription\ns255\tl255\nLaunchCondition\tCondition\n%s\t%s\n' "$3" "$4" \
    >"$stage/LaunchCondition.idt"
  (cd "$stage" && msibuild unsigned.msi -i LaunchCondition.idt)
  sign "$stage/unsigned.msi" "$out/$msi"
  rm -f "$stage/unsigned.msi" "$stage/LaunchCondition.idt"
  echo "windows-package: $out/$msi (version $version)"
}

sign "$program" "$stage/norta-hikoon-connector.exe"
cp "$icon" "$stage/norta-hikoon.ico"
# The per-user package refuses a per-machine context: ALLUSERS given, or msiexec running as
# LocalSystem (a system-context deployment), which would install for an account no one uses.
pack norta-hikoon.wxs "norta-hikoon-connector-$version.msi" \
  'Installed OR (NOT ALLUSERS AND UserSID <> "S-1-5-18")' \
  "This package installs Norta Hikoon Connector for the current user only. To install it for every user of this PC (ALLUSERS, or a deployment in the system context), use norta-hikoon-connector-machine-$version.msi."
pack norta-hikoon-machine.wxs "norta-hikoon-connector-machine-$version.msi" \
  'Installed OR Privileged' \
  "This package installs Norta Hikoon Connector for every user of this PC and needs administrator rights. To install it for yourself only, use norta-hikoon-connector-$version.msi."
cp "$stage/norta-hikoon-connector.exe" "$out/norta-hikoon-connector.exe"
rm -rf "$stage"
