#!/usr/bin/env bash
# Makes the demo stack's secrets once, in its state folder:
#   ca.pem, ca-key.pem            the demo CA; the demo build trusts it beside the
#                                 system's CAs. Name-constrained to 127.0.0.1 and
#                                 localhost, so it can vouch for nothing else.
#   service.pem, service-key.pem  the release service's certificate from that CA
#   release-key.pem, release-key.pub
#                                 the publisher's Ed25519 key pair; the .pub file
#                                 (standard base64 of the 32-byte key) is the demo
#                                 build's release key
#   update-key.pem, update-key.pub
#                                 the publisher's Ed25519 key pair of launcher
#                                 updates; the .pub file (standard base64 of the
#                                 PEM public-key file) is the demo build's
#                                 launcher update key
# Files that exist are kept; a service certificate near its end is made again.
set -euo pipefail
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

dir=${1:-$demo_state}
mkdir -p "$dir"
chmod 700 "$dir"
umask 077

if [[ ! -s $dir/ca.pem || ! -s $dir/ca-key.pem ]]; then
  say "making the demo CA in $dir"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/O=Wintrope demo/CN=Wintrope demo CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost" \
    -keyout "$dir/ca-key.pem.new" -out "$dir/ca.pem.new" 2>/dev/null
  mv "$dir/ca-key.pem.new" "$dir/ca-key.pem"
  mv "$dir/ca.pem.new" "$dir/ca.pem"
  rm -f "$dir/service.pem"
fi

if [[ ! -s $dir/service.pem ]] || ! openssl x509 -checkend $((30 * 86400)) -noout -in "$dir/service.pem" >/dev/null ||
  ! openssl verify -CAfile "$dir/ca.pem" "$dir/service.pem" >/dev/null 2>&1; then
  say "making the release service's certificate"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/O=Wintrope demo/CN=127.0.0.1" -keyout "$dir/service-key.pem.new" -out "$dir/service.csr" 2>/dev/null
  openssl x509 -req -in "$dir/service.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" -CAcreateserial \
    -days 365 -out "$dir/service.pem.new" \
    -extfile <(printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost") 2>/dev/null
  rm -f "$dir/service.csr" "$dir/ca.srl"
  mv "$dir/service-key.pem.new" "$dir/service-key.pem"
  mv "$dir/service.pem.new" "$dir/service.pem"
fi

if [[ ! -s $dir/release-key.pem ]]; then
  say "making the demo release key"
  openssl genpkey -algorithm ed25519 -out "$dir/release-key.pem.new"
  mv "$dir/release-key.pem.new" "$dir/release-key.pem"
  rm -f "$dir/release-key.pub"
fi
if [[ ! -s $dir/release-key.pub ]]; then
  # The last 32 bytes of the public key's DER form are the raw key.
  openssl pkey -in "$dir/release-key.pem" -pubout -outform DER | tail -c 32 | base64 -w0 >"$dir/release-key.pub.new"
  echo >>"$dir/release-key.pub.new"
  mv "$dir/release-key.pub.new" "$dir/release-key.pub"
fi

if [[ ! -s $dir/update-key.pem ]]; then
  say "making the demo launcher update key"
  openssl genpkey -algorithm ed25519 -out "$dir/update-key.pem.new"
  mv "$dir/update-key.pem.new" "$dir/update-key.pem"
  rm -f "$dir/update-key.pub"
fi
if [[ ! -s $dir/update-key.pub ]]; then
  openssl pkey -in "$dir/update-key.pem" -pubout | base64 -w0 >"$dir/update-key.pub.new"
  echo >>"$dir/update-key.pub.new"
  mv "$dir/update-key.pub.new" "$dir/update-key.pub"
fi
