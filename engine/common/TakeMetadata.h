#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvale
{
constexpr std::size_t maxMetadataBytes = 65'536;
constexpr std::uint64_t maxAudioBytes = 1'073'741'824;
// Real take metadata nests 4 deep (an anchor in musicTiming's anchors); the sidecar's
// indented form grows with the square of the depth.
constexpr int maxMetadataDepth = 16;

// The one parse of take metadata for every route that receives takes: none when the text
// is not JSON or nests arrays and objects deeper than maxMetadataDepth (refused while it is
// parsed, before anything deep is built).
std::optional<nlohmann::json> parseTakeMetadata (const std::string& text);
} // namespace corvale
