// The rooms service's replies read with bounds and cleaned before the status shows them.
#include "engine/links/RoomsReplies.h"

#include "engine/common/BoundedJson.h"

namespace corvale::rooms
{
namespace
{
// The bytes of a control character that `text` ends in, 0 when it ends in none. Only the
// exact UTF-8 forms count: a lone byte that is not UTF-8 stays as received.
std::size_t controlAtEnd (const std::string& text)
{
    const auto n = text.size();
    const auto back = [&] (std::size_t i) { return static_cast<unsigned char> (text[n - i]); };
    if (n >= 1 && (back (1) < 0x20 || back (1) == 0x7F))
        return 1;
    if (n >= 2 && back (2) == 0xC2 && back (1) >= 0x80 && back (1) <= 0x9F) // U+0080-U+009F
        return 2;
    if (n >= 2 && back (2) == 0xD8 && back (1) == 0x9C) // U+061C
        return 2;
    if (n >= 3 && back (3) == 0xE2 && back (2) == 0x80
        && (back (1) == 0x8E || back (1) == 0x8F || (back (1) >= 0xAA && back (1) <= 0xAE))) // U+200E, U+200F, U+202A-U+202E
        return 3;
    if (n >= 3 && back (3) == 0xE2 && back (2) == 0x81 && back (1) >= 0xA6 && back (1) <= 0xA9) // U+2066-U+2069
        return 3;
    return 0;
}
} // namespace

nlohmann::json parseReply (const std::string& body)
{
    auto parsed = parseJsonWithin (body, maxReplyDepth);
    if (! parsed)
        throw SignalingError (serviceUnavailable);
    return std::move (*parsed);
}

nlohmann::json pollRequests (const nlohmann::json& poll)
{
    const auto listed = poll.find ("requests");
    if (listed == poll.end())
        return nlohmann::json::array();
    if (! listed->is_array() || listed->size() > maxRequests)
        throw SignalingError (invalidResponse);

    auto kept = nlohmann::json::array();
    for (const auto& entry : *listed)
    {
        if (! entry.is_object())
            continue;
        const auto id = entry.find ("requestId");
        if (id == entry.end() || ! id->is_string() || ! isRequestId (id->get_ref<const std::string&>()))
            continue;
        auto shown = entry;
        const auto name = shown.find ("name");
        if (name != shown.end() && name->is_string())
            *name = cleanSingerName (name->get_ref<const std::string&>());
        kept.push_back (std::move (shown));
    }
    return kept;
}

std::string cleanSingerName (const std::string& name)
{
    // Dropping a character can join the bytes around it into another one, so each byte is
    // checked as it lands at the end of what is kept; what lies before was checked already.
    std::string kept;
    kept.reserve (name.size());
    for (const char c : name)
    {
        kept += c;
        kept.resize (kept.size() - controlAtEnd (kept));
    }
    return kept;
}

bool isRequestId (const std::string& text)
{
    if (text.size() != 32)
        return false;
    for (const char c : text)
        if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}
} // namespace corvale::rooms
