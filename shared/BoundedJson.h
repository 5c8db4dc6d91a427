#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace corvale
{
// Strict JSON from outside, none when the text does not parse or nests arrays and objects
// deeper than maxDepth. The depth is refused while the text is parsed, before anything deep
// is built: copying a deep value recurses once per level.
std::optional<nlohmann::json> parseJsonWithin (const std::string& text, int maxDepth);
} // namespace corvale
