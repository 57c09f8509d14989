#!/usr/bin/env bash
# Configures and builds one tree, warnings as errors. Usage: scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# The test programs share precompiled Google Test headers, which ccache caches only when told
# that the compiler's macros and time stamps may be left out of its comparison.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_WERROR=ON "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
