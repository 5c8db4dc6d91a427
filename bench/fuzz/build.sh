#!/usr/bin/env bash
# Builds the parser fuzz target with clang's libFuzzer, ASan and UBSan (by hand, not in CI):
#   bash bench/fuzz/build.sh && ./build/fuzz/parser_fuzz -max_total_time=60 build/fuzz/corpus
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${CORVALE_BUILD_DIR:-$root/build}/fuzz"
mkdir -p "$out/corpus"
# Seeds: the first byte picks the parser ("1" take metadata, "3" rooms replies).
printf '%s' '1{"takeId":"t","title":"Song","durationMs":1500,"musicTiming":{"anchors":[[0,0,48000,0,1,true,0]]}}' > "$out/corpus/seed-metadata"
printf '%s' '3{"ok":true,"requests":[{"requestId":"0123456789abcdef0123456789abcdef","name":"Ana","expiresAtMs":1}],"selectedRequestId":"","answer":{"sdp":"v=0"}}' > "$out/corpus/seed-poll"
printf '%s' '3{"ok":true,"code":"123456","roomId":"r","expiresAtMs":9000000000000}' > "$out/corpus/seed-room"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" \
  "$root/bench/fuzz/ParserFuzz.cpp" "$root/engine/server/WavValidation.cpp" "$root/engine/common/TakeMetadata.cpp" \
  "$root/engine/common/BoundedJson.cpp" "$root/engine/links/CvlpPacket.cpp" "$root/engine/links/RoomsReplies.cpp" "$root/platform/TextRules.cpp" -o "$out/parser_fuzz"
echo "$out/parser_fuzz"
