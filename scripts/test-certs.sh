#!/usr/bin/env bash
# Throwaway TLS certificates for the tests and the benchmarks, made in this one place (EC P-256
# keys, valid for a day or two). Writes into DIR, which must exist.
#
#   test-certs.sh authority DIR
#       A certificate authority (ca.pem, ca.key) and a server certificate it issued for
#       IP 127.0.0.1 (cert.pem, key.pem).
#   test-certs.sh self-signed DIR NAME ALT_NAMES
#       A self-signed server certificate (cert.pem, key.pem) with the subject CN=NAME and the
#       subjectAltName ALT_NAMES, for example IP:127.0.0.1 or DNS:gate.example.
#   test-certs.sh self-signed-files CERT KEY NAME [EXTENSION...]
#       A self-signed certificate CERT with its key KEY for CN=NAME and the X.509 extensions given
#       ("subjectAltName=IP:127.0.0.1", "extendedKeyUsage=clientAuth"), e.g. a client's.
#
# On a failure the command and openssl's words go to standard error and the exit status is not 0.
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

# openssl talks on standard error even when it succeeds: its words are shown only on a failure.
quiet() {
  local out
  if ! out=$("$@" 2>&1); then
    echo "test-certs.sh: $*: $out" >&2
    exit 1
  fi
}

usage() {
  echo "usage: test-certs.sh authority DIR | self-signed DIR NAME ALT_NAMES |" \
    "self-signed-files CERT KEY NAME [EXTENSION...]" >&2
  exit 2
}

ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
[[ $# -ge 2 ]] || usage
command=$1 dir=$2
case $command in
  authority)
    [[ $# -eq 2 ]] || usage
    quiet openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
      -subj "/CN=orvane test CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign"
    quiet openssl req "${ec[@]}" -keyout "$dir/key.pem" -out "$dir/cert.csr" -subj "/CN=127.0.0.1"
    printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=CA:FALSE" \
      "extendedKeyUsage=serverAuth" >"$dir/cert.ext"
    quiet openssl x509 -req -in "$dir/cert.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -set_serial 1 -days 1 -extfile "$dir/cert.ext" -out "$dir/cert.pem"
    ;;
  self-signed)
    [[ $# -eq 4 ]] || usage
    quiet openssl req -x509 "${ec[@]}" -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 1 \
      -subj "/CN=$3" -addext "subjectAltName=$4"
    ;;
  self-signed-files)
    [[ $# -ge 4 ]] || usage
    cert=$2 key=$3 name=$4
    shift 4
    extensions=()
    for e in "$@"; do extensions+=(-addext "$e"); done
    quiet openssl req -x509 "${ec[@]}" -keyout "$key" -out "$cert" -days 1 -subj "/CN=$name" \
      "${extensions[@]}"
    ;;
  *)
    usage
    ;;
esac
