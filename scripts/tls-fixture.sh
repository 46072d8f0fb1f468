#!/usr/bin/env bash
# An HTTPS server on 127.0.0.1 whose certificate nobody trusts (self-signed),
# for the tests that check a refused certificate.
#   scripts/tls-fixture.sh start   prints the port; the server runs in the background
#   scripts/tls-fixture.sh peers   also the TLS peers of scripts/tls-peers.py
#                                  (a test root, certificates signed by it, HTTPS
#                                  servers, a CONNECT proxy); prints the
#                                  "export TESSALY_PEERS_DIR=... TESSALY_PEER_<NAME>=<port>"
#                                  lines for eval
#   scripts/tls-fixture.sh stop     stops both
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/tls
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
    mkdir -p "$dir/peers"
    rm -f "$dir/peers/ports"
    python3 "$root/scripts/tls-peers.py" "$dir/peers" >"$dir/peers/ports" 2>"$dir/peers/errors" &
    echo $! > "$dir/peers.pid"
    for _ in $(seq 300); do
      [ "$(wc -l <"$dir/peers/ports")" -ge 9 ] && break
      sleep 0.1
    done
    echo "export TESSALY_PEERS_DIR=$dir/peers"
    while IFS='=' read -r name port; do
      echo "export TESSALY_PEER_${name^^}=$port"
    done <"$dir/peers/ports"
    ;;
  stop)
    for pid in server.pid peers.pid; do
      [ -f "$dir/$pid" ] && kill "$(cat "$dir/$pid")" 2>/dev/null || true
      rm -f "$dir/$pid"
    done
    ;;
esac
