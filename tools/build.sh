#!/usr/bin/env bash
# Configures and builds Corvale into ./build (or $CORVALE_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVALE_BUILD_DIR:-$root/build}"

# ccache across clones in different folders; juce_core uses __DATE__.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=time_macros

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
