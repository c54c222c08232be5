#!/usr/bin/env bash
# Builds Kivora with AddressSanitizer and UndefinedBehaviorSanitizer (installing
# what is missing) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")"
# Cached objects are shared between clones in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
scripts/deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan "$@"
