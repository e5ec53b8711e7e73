#!/usr/bin/env bash
# Makes fresh TLS material for the tests in DIR (certificates are never committed: they would
# expire). Used by tests/support/test_certs.cpp (Linux) and scripts/windows-tests.sh (wine).
# Usage: make-test-certs.sh DIR
#
# DIR/ca.pem, ca.key          the test authority
# DIR/other-ca.pem, .key      an unrelated authority
# DIR/server.pem, .key        signed by ca for 127.0.0.1, ::1, localhost, *.localhost and the
#                             storage service's virtual-hosted names
# DIR/expired.pem, .key       as server, but its validity ended yesterday
# DIR/not-yet-valid.pem, .key as server, but valid only from tomorrow
# DIR/wrong-name.pem, .key    signed by ca for wrong.example only
# DIR/unknown-ca.pem, .key    as server, but signed by other-ca
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "make-test-certs: $1 failed" >&2; exit 1; }; }

authority() {  # NAME SUBJECT
  quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
    -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$1.key" -out "$1.pem"
}

names='IP:127.0.0.1,IP:::1,DNS:localhost,DNS:*.localhost,DNS:*.cos.ap-shanghai.localhost'
# `openssl ca` (not `x509 -req`) because it takes any start and end date.
leaf() {  # NAME AUTHORITY SUBJECT_ALT_NAMES START END (YYYYMMDDHHMMSSZ)
  local db=$1.db
  rm -rf "$db" && mkdir "$db" && : >"$db/index.txt"
  cat >"$1.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $db/index.txt
new_certs_dir = $db
serial = $db/serial
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = leaf
unique_subject = no
[any]
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $3
CNF
  openssl rand -hex 16 >"$db/serial"
  quiet openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj /CN=localhost -keyout "$1.key" -out "$1.csr"
  quiet openssl ca -batch -notext -config "$1.cnf" -cert "$2.pem" -keyfile "$2.key" \
    -startdate "$4" -enddate "$5" -in "$1.csr" -out "$1.pem"
  rm -rf "$db" "$1.cnf" "$1.csr"
}

stamp() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
authority ca "Norta Test CA"
authority other-ca "Unrelated Test CA"
leaf server ca "$names" "$(stamp '1 day ago')" "$(stamp '7 days')"
leaf expired ca "$names" "$(stamp '30 days ago')" "$(stamp '1 day ago')"
leaf not-yet-valid ca "$names" "$(stamp '1 day')" "$(stamp '30 days')"
leaf wrong-name ca 'DNS:wrong.example' "$(stamp '1 day ago')" "$(stamp '7 days')"
leaf unknown-ca other-ca "$names" "$(stamp '1 day ago')" "$(stamp '7 days')"
