#!/usr/bin/env bash
# `kivora --relay` as an operator runs it: it starts on loopback, creates its
# database and TURN secret, answers /status, and stops cleanly on SIGTERM;
# a domain together with a certificate file stops it with the fixed error.
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$tmp/log" >&2 || true; exit 1; }

"$bin" --relay --listen 127.0.0.1:0 --turn 127.0.0.1:0 --data "$tmp/data" 2>"$tmp/log" &
pid=$!
for _ in $(seq 1 100); do grep -q "relay dinliyor" "$tmp/log" && break; sleep 0.05; done
grep -q "relay dinliyor" "$tmp/log" || fail "no start line"
# Started on port 0, it tells where it really listens, and answers there.
addr=$(sed -n 's/.*relay dinliyor" addr=\([^ ]*\).*/\1/p' "$tmp/log")
turn=$(sed -n 's/.*relay dinliyor.* turn=\([^ ]*\).*/\1/p' "$tmp/log")
case "$addr" in 127.0.0.1:0|127.0.0.1:) fail "unbound address $addr";; 127.0.0.1:*) ;; *) fail "address $addr";; esac
case "$turn" in 127.0.0.1:0|127.0.0.1:) fail "unbound TURN address $turn";; 127.0.0.1:*) ;; *) fail "TURN address $turn";; esac
status=$(curl -s --max-time 5 "http://$addr/status") || fail "no /status answer at $addr"
case "$status" in *'"ws_connections":0'*) ;; *) fail "status $status";; esac
grep -q "TLS kapalı" "$tmp/log" || fail "no plain-HTTP warning"
grep -q "public-ip verilmedi" "$tmp/log" || fail "no public-ip warning"
[ -f "$tmp/data/relay.db" ] || fail "relay.db missing"
[ "$(stat -c %a "$tmp/data/turn.secret")" = 600 ] || fail "turn.secret mode"
[ "$(tr -d '\n' < "$tmp/data/turn.secret" | wc -c)" = 64 ] || fail "turn.secret length"
kill -TERM $pid
set +e; wait $pid; code=$?; set -e
pid=
[ $code -eq 0 ] || fail "exit $code after SIGTERM"
grep -q "relay durdu" "$tmp/log" && fail "stop logged as a failure"
# A closed SQLite database in WAL mode leaves no write-ahead log behind.
[ ! -e "$tmp/data/relay.db-wal" ] || fail "store not closed"

set +e
"$bin" --relay --listen 127.0.0.1:0 --turn 127.0.0.1:0 --data "$tmp/data2" --domain relay.example --cert x.pem 2>"$tmp/log"
code=$?
set -e
[ $code -eq 1 ] || fail "domain with cert exit $code"
grep -q "relay durdu" "$tmp/log" || fail "no run failure line"
grep -q "alan adı (ACME) ve sertifika dosyası birlikte verilemez" "$tmp/log" || fail "error text"
echo ok
