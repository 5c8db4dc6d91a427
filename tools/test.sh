#!/usr/bin/env bash
# Fresh machine to a full test run: installs packages, builds, runs every test.
# The end-to-end tests create network namespaces, so this runs as root.
set -euo pipefail
# Network namespaces need root: re-run through sudo when started as another user.
if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${CORVALE_BUILD_DIR:-$root/build}"
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh"
cd "$build"
ctest -j "${CORVALE_TEST_JOBS:-4}" --output-on-failure --timeout 300 --no-tests=error "$@"
