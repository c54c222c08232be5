#!/usr/bin/env bash
# Builds Kivora (installing what is missing) and runs it. Arguments are passed
# to the program; without any, it runs headless until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kivora
if [ $# -eq 0 ]; then set -- --headless; fi
exec build/release/src/cmd/kivora/kivora "$@"
