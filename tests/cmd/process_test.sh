#!/usr/bin/env bash
# The built program as a user runs it: version, help, a bad flag, and a headless
# run that creates its data directory and ends cleanly on SIGTERM.
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$("$bin" --version)" = "kivora 0.1.0" ] || fail "version line"
"$bin" -h 2>/dev/null || fail "-h must exit 0"
set +e; "$bin" --no-such-flag 2>/dev/null; code=$?; set -e
[ $code -eq 2 ] || fail "bad flag exit $code"

XDG_CONFIG_HOME="$tmp/cfg" "$bin" --version >/dev/null
[ ! -e "$tmp/cfg" ] || fail "--version created a directory"

"$bin" --headless --data "$tmp/data" 2>"$tmp/log" &
pid=$!
for _ in $(seq 1 100); do [ -d "$tmp/data" ] && break; sleep 0.05; done
[ -d "$tmp/data" ] || fail "data directory not created"
[ "$(stat -c %a "$tmp/data")" = 700 ] || fail "data directory mode"
for _ in $(seq 1 100); do [ -f "$tmp/data/kivora.db" ] && break; sleep 0.05; done
[ -f "$tmp/data/kivora.db" ] || fail "database not created"
# The identity comes right after the database; on a busy machine "right after" takes a while.
for _ in $(seq 1 100); do [ -f "$tmp/data/identity.json" ] && break; sleep 0.05; done
[ -f "$tmp/data/identity.json" ] || fail "identity not created"
[ "$(stat -c %a "$tmp/data/identity.json")" = 600 ] || fail "identity file mode"
sleep 1.2  # let the ticker run
kill -TERM $pid
set +e; wait $pid; code=$?; set -e
[ $code -eq 0 ] || { cat "$tmp/log" >&2; fail "headless exit $code"; }
echo ok
