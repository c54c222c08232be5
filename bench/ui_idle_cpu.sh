#!/usr/bin/env bash
# Idle CPU of the window: starts the program under Xvfb, leaves it alone past
# the 2 s idle threshold, then reads its CPU time over a quiet span.
# Usage: bench/ui_idle_cpu.sh path/to/kivora [seconds]
set -euo pipefail
bin=$1
span=${2:-20}
tmp=$(mktemp -d)
exec 3<> "$tmp/fd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -dpi 96 -nolisten tcp 2>/dev/null &
xvfb=$!
trap 'kill $app 2>/dev/null || true; kill $xvfb 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 1 100); do [ -s "$tmp/fd" ] && break; sleep 0.05; done
display=:$(head -n1 "$tmp/fd")
DISPLAY=$display "$bin" --data "$tmp/data" 2>"$tmp/log" &
app=$!
DISPLAY=$display timeout 60 xdotool search --sync --onlyvisible --class kivora >/dev/null
sleep 5
hz=$(getconf CLK_TCK)
read -r u0 s0 < <(awk '{print $14, $15}' /proc/$app/stat)
sleep "$span"
read -r u1 s1 < <(awk '{print $14, $15}' /proc/$app/stat)
ticks=$(( (u1 - u0) + (s1 - s0) ))
awk -v t="$ticks" -v hz="$hz" -v s="$span" 'BEGIN { printf "idle CPU: %.3f%% of one core (%d ticks of 1/%d s in %d s)\n", 100 * t / hz / s, t, hz, s }'
