#!/usr/bin/env bash
# TLS servers on 127.0.0.1 for the tests.
#   scripts/tls-fixture.sh start   an HTTPS server whose certificate nobody trusts
#                                  (self-signed); prints its port
#   scripts/tls-fixture.sh peers   the certificate-check and feedback peers below;
#                                  prints "export TESSALY_PEERS_DIR=..." and
#                                  "export TESSALY_PEER_<NAME>=<port>" lines for eval
#   scripts/tls-fixture.sh stop    stops them all
#
# The peers. openssl makes a test root (the tests trust it), an intermediate CA
# under it, an untrusted root with an intermediate of its own, and, for each
# certificate kind
#   valid       for localhost, issued by the test root
#   expired     for localhost, valid January to March 2020
#   notyet      for localhost, valid from 2099
#   othername   for other.example
#   selfsigned  for localhost, signed by its own key
#   untrusted   for localhost, issued by the untrusted root
# an RSA and an ECDSA certificate, and one issued by the kind's intermediate.
# `openssl s_server -www` serves every kind as
#   <kind>_rsa12 <kind>_ec12   TLS 1.2 only, RSA or ECDSA key
#   <kind>_rsa13 <kind>_ec13   TLS 1.3 only
#   <kind>_chain               the certificate issued by the intermediate, sent
#                              with the intermediate (TLS 1.2 and 1.3)
#   <kind>_sni                 the kind's certificate only to a client that names
#                              localhost in its server name indication; any other
#                              name is refused with a fatal alert, and a client
#                              that names none gets a certificate for decoy.example
# scripts/tls-peers.py serves what openssl cannot: the site-rating service of the
# feedback tests, a server that closes after the request headers (closing), one
# that hangs up on the first bytes of the handshake (hangup), a port that accepts
# and never says a word (silent) and an HTTP CONNECT proxy (proxy) that logs its
# targets to proxy.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/tls
peers=$dir/peers
kinds="valid expired notyet othername selfsigned untrusted"

# Signs `name`.csr with the CA `ca` (ca.pem, ca.key) into `name`.pem, with the
# extensions of `name`.ext and the given dates (openssl ca, so that dates in the
# past and in the future can be set).
sign() {
  local ca=$1 name=$2
  shift 2
  openssl ca -batch -config ca.cnf -cert "$ca.pem" -keyfile "$ca.key" -in "$name.csr" -out "$name.pem" \
    -extfile "$name.ext" -notext "$@"
}

# A key (rsa or ec) and its request for `host`.
request() {
  local name=$1 key=$2 host=$3
  if [ "$key" = ec ]; then
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$name.key" -out "$name.csr" \
      -subj "/CN=$host"
  else
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$host"
  fi
}

leaf_ext() {
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n' "$1"
}

make_certificates() {
  rm -rf "$peers/certs"
  mkdir -p "$peers/certs"
  cd "$peers/certs"
  printf '[ca]\ndefault_ca=tca\n[tca]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\n' >ca.cnf
  printf 'policy=pol\nunique_subject=no\n[pol]\ncommonName=supplied\n' >>ca.cnf
  : >index.txt
  echo 1000 >serial
  local ca_ext='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
  for ca in root untrusted-root; do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca.key" -out "$ca.pem" -days 60 \
      -subj "/CN=Tessaly Test ${ca^}" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign
  done
  openssl x509 -in root.pem -outform DER -out root.der
  for ca in root untrusted-root; do
    local inter=${ca%root}inter
    inter=${inter#-}
    request "$inter" rsa "Tessaly Test ${inter^}"
    printf "$ca_ext" >"$inter.ext"
    sign "$ca" "$inter" -days 60
  done
  request decoy rsa decoy.example
  leaf_ext decoy.example >decoy.ext
  sign root decoy -days 30
  local kind key host issuer inter dates
  for kind in $kinds; do
    host=localhost issuer=root inter=inter dates="-days 30"
    case $kind in
      expired) dates="-startdate 20200101000000Z -enddate 20200301000000Z" ;;
      notyet) dates="-startdate 20990101000000Z -enddate 20990301000000Z" ;;
      othername) host=other.example ;;
      untrusted) issuer=untrusted-root inter=untrusted-inter ;;
    esac
    for key in rsa ec chain; do
      local name=$kind-$key
      request "$name" "${key/chain/rsa}" "$host"
      leaf_ext "$host" >"$name.ext"
      if [ "$kind" = selfsigned ]; then
        openssl x509 -req -in "$name.csr" -signkey "$name.key" -out "$name.pem" -days 30 -extfile "$name.ext"
      elif [ "$key" = chain ]; then
        # shellcheck disable=SC2086
        sign "$inter" "$name" $dates
      else
        # shellcheck disable=SC2086
        sign "$issuer" "$name" $dates
      fi
      # What the chain server sends after its certificate: the intermediate
      # (a self-signed certificate has none; it gets the test one, unrelated).
      [ "$key" = chain ] && cp "$inter.pem" "$name.issuers.pem"
    done
  done
  cp root.der root.pem "$peers/"
  cd - >/dev/null
}

# Starts `openssl s_server` as peer `name` with the given options; its port is
# read from the "ACCEPT" line it prints.
serve() {
  local name=$1
  shift
  (cd "$peers/certs" && exec openssl s_server -accept 127.0.0.1:0 -www "$@" \
    </dev/null >"$peers/run/$name.out" 2>"$peers/run/$name.err") &
  echo $! >>"$dir/peers.pids"
}

case "${1:-start}" in
  start)
    mkdir -p "$dir"
    if [ ! -f "$dir/cert.pem" ]; then
      openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" \
        -days 30 -subj "/CN=untrusted.test" >/dev/null 2>&1
    fi
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
    openssl s_server -accept "127.0.0.1:$port" -cert "$dir/cert.pem" -key "$dir/key.pem" -www -quiet \
      </dev/null >/dev/null 2>&1 &
    echo $! > "$dir/server.pid"
    for _ in $(seq 50); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      sleep 0.1
    done
    echo "$port"
    ;;
  peers)
    mkdir -p "$peers/run"
    # The certificates are made again before the valid ones (30 days) run out.
    if [ -z "$(find "$peers/certs/decoy.pem" -mtime -20 2>/dev/null)" ]; then
      make_certificates >"$peers/run/certificates.log" 2>&1
    fi
    rm -f "$peers"/run/*.out "$peers/ports" "$dir/peers.pids"
    for kind in $kinds; do
      serve "${kind}_rsa12" -cert "$kind-rsa.pem" -key "$kind-rsa.key" -tls1_2
      serve "${kind}_ec12" -cert "$kind-ec.pem" -key "$kind-ec.key" -tls1_2
      serve "${kind}_rsa13" -cert "$kind-rsa.pem" -key "$kind-rsa.key" -tls1_3
      serve "${kind}_ec13" -cert "$kind-ec.pem" -key "$kind-ec.key" -tls1_3
      serve "${kind}_chain" -cert "$kind-chain.pem" -key "$kind-chain.key" -cert_chain "$kind-chain.issuers.pem"
      serve "${kind}_sni" -cert decoy.pem -key decoy.key -servername localhost -servername_fatal \
        -cert2 "$kind-rsa.pem" -key2 "$kind-rsa.key"
    done
    python3 "$root/scripts/tls-peers.py" "$peers" >"$peers/run/python.ports" 2>"$peers/run/python.err" &
    echo $! >>"$dir/peers.pids"
    expected=$(( $(echo $kinds | wc -w) * 6 ))
    for _ in $(seq 300); do
      started=$(cat "$peers"/run/*.out 2>/dev/null | grep -c '^ACCEPT' || true)
      [ "$started" -ge "$expected" ] && [ "$(wc -l <"$peers/run/python.ports")" -ge 5 ] && break
      sleep 0.1
    done
    for out in "$peers"/run/*.out; do
      port=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$out")
      [ -n "$port" ] && echo "$(basename "$out" .out)=$port" >>"$peers/ports"
    done
    cat "$peers/run/python.ports" >>"$peers/ports"
    echo "export TESSALY_PEERS_DIR=$peers"
    while IFS='=' read -r name port; do
      echo "export TESSALY_PEER_${name^^}=$port"
    done <"$peers/ports"
    ;;
  stop)
    for pid in server.pid peers.pids; do
      [ -f "$dir/$pid" ] && while read -r p; do kill "$p" 2>/dev/null || true; done <"$dir/$pid"
      rm -f "$dir/$pid"
    done
    ;;
esac
