#!/usr/bin/env bash
# Installs a build's Corvale.vst3 for this user in ~/.vst3: tools/install-plugin.sh BUILD_DIR.
# The new bundle is installed aside and renamed into place, so an older copy is replaced whole
# (a DAW that has it loaded keeps the files it opened) and a failed install leaves it as it was.
set -euo pipefail
build="${1:?usage: install-plugin.sh BUILD_DIR}"
target="$HOME/.vst3"
mkdir -p "$target"
stage="$(mktemp -d "$target/.corvale-install-XXXXXX")"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
bundle="$stage/lib/vst3/Corvale.vst3"
for part in "x86_64-linux/Corvale.so" "Helpers/Corvale Engine" "Helpers/corvale-detach"; do
  [ -f "$bundle/Contents/$part" ] || { echo "install-plugin: $build has no built Contents/$part" >&2; exit 1; }
done
if [ -e "$target/Corvale.vst3" ] || [ -L "$target/Corvale.vst3" ]; then
  mv -T "$target/Corvale.vst3" "$stage/previous"
fi
mv -T "$bundle" "$target/Corvale.vst3"
echo "install-plugin: Corvale.vst3 installed in $target"
