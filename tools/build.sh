#!/usr/bin/env bash
# Configures and builds Corvale: tools/build.sh [BUILD_DIR [BUILD_TYPE]], by default the
# RelWithDebInfo build in ./build (or $CORVALE_BUILD_DIR) that the tests and benchmarks use.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${CORVALE_BUILD_DIR:-$root/build}}"
type="${2:-RelWithDebInfo}"

# ccache across clones in different folders; juce_core uses __DATE__.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=time_macros

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type"
cmake --build "$build" -j "$(nproc)"
