#!/usr/bin/env bash
# Builds the parser fuzz target with clang's libFuzzer, ASan and UBSan (by hand, not in CI):
#   bash bench/fuzz/build.sh && ./build/fuzz/parser_fuzz -max_total_time=60 build/fuzz/corpus
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${CORVALE_BUILD_DIR:-$root/build}/fuzz"
mkdir -p "$out/corpus"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" \
  "$root/bench/fuzz/ParserFuzz.cpp" "$root/engine/server/WavValidation.cpp" "$root/engine/common/TakeMetadata.cpp" \
  "$root/engine/links/CvlpPacket.cpp" -o "$out/parser_fuzz"
echo "$out/parser_fuzz"
