/*
 * Parses outside JSON text with a parser callback that throws on any object or array opening too
 * deep, and turns that throw or any parse error into an empty result.
 */
#include "shared/BoundedJson.h"

namespace corvale
{
namespace
{
struct TooDeep
{
};
} // namespace

std::optional<nlohmann::json> parseJsonWithin (const std::string& text, int maxDepth)
{
    using json = nlohmann::json;
    // depth counts the containers around the one that starts.
    const json::parser_callback_t limitDepth = [maxDepth] (int depth, json::parse_event_t event, json&) {
        // With maxDepth 2, "[[[]]]" is refused: its third array starts at depth 2.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= maxDepth)
            throw TooDeep {};
        // Returning true keeps every parsed value.
        return true;
    };
    try
    {
        return json::parse (text, limitDepth);
    }
    catch (const TooDeep&)
    {
        return std::nullopt;
    }
    catch (const json::exception&)
    {
        return std::nullopt;
    }
}
} // namespace corvale
