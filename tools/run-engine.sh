#!/usr/bin/env bash
# Fresh machine to a running engine: installs packages, builds, starts console mode.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh"
exec "${CORVALE_BUILD_DIR:-$root/build}/bin/Corvale Engine" --cli "$@"
