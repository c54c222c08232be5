#!/usr/bin/env bash
# Builds Kivora (installing what is missing) and runs it: without arguments it
# opens the application window; any arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kivora
exec build/release/src/cmd/kivora/kivora "$@"
