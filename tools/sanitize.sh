#!/usr/bin/env bash
# Builds the engine's and the plug-in's unit tests with AddressSanitizer and UBSan in their
# own build folder (./build-asan or $CORVALE_ASAN_BUILD_DIR) and runs them; any report fails.
#   bash tools/sanitize.sh [gtest arguments, e.g. --gtest_filter=RoomsReplies.*]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVALE_ASAN_BUILD_DIR:-$root/build-asan}"
# GCC leaves float-to-integer overflow out of "undefined", and numbers from outside (JSON
# bodies, sidecars) reach exactly such conversions.
flags="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=time_macros
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$build" -j "${CORVALE_BUILD_JOBS:-3}" --target corvale_engine_tests corvale_plugin_tests

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The unit tests reach no service, but keep them off the shipped ones and out of $HOME.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export CORVALE_SIGNALING_URL="https://127.0.0.1:9/" CORVALE_STUN_SERVER="stun:127.0.0.1:9"
export CORVALE_UPDATE_URL="https://127.0.0.1:9/" CORVALE_CA_FILE="/nonexistent/corvale-test-ca.pem"
"$build/tests/corvale_engine_tests" "$@"
"$build/tests/plugin/corvale_plugin_tests" "$@"
