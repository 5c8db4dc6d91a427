#!/usr/bin/env bash
# Fresh machine to a running engine: installs packages, makes the Release build in
# ./build-release, installs its plug-in for this user in ~/.vst3 and starts that build's
# engine in console mode.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-release"
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh" "$build" Release
bash "$root/tools/install-plugin.sh" "$build"
exec "$build/bin/Corvale Engine" --cli "$@"
