// The rooms service's replies read with bounds and cleaned before the status shows them.
#include "engine/links/RoomsReplies.h"

#include "engine/common/BoundedJson.h"
#include "platform/ComputerName.h"

#include <algorithm>
#include <limits>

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
        && ((back (1) >= 0x8B && back (1) <= 0x8F) || (back (1) >= 0xA8 && back (1) <= 0xAE))) // U+200B-U+200F, U+2028-U+202E
        return 3;
    if (n >= 3 && back (3) == 0xE2 && back (2) == 0x81 && back (1) >= 0xA6 && back (1) <= 0xA9) // U+2066-U+2069
        return 3;
    if (n >= 3 && back (3) == 0xEF && back (2) == 0xBB && back (1) == 0xBF) // U+FEFF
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

nlohmann::json pollRequests (const nlohmann::json& poll, std::int64_t nowMs)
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
        auto shown = nlohmann::json::object();
        shown["requestId"] = *id;
        if (const auto name = entry.find ("name"); name != entry.end() && name->is_string())
            shown["name"] = cleanSingerName (name->get_ref<const std::string&>());
        if (const auto expiry = entry.find ("expiresAtMs"); expiry != entry.end())
            if (const auto bounded = expiryWithin (*expiry, nowMs))
                shown["expiresAtMs"] = *bounded;
        kept.push_back (std::move (shown));
    }
    return kept;
}

std::optional<std::int64_t> expiryWithin (const nlohmann::json& expiry, std::int64_t nowMs)
{
    if (! expiry.is_number())
        return std::nullopt;
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    const auto latest = std::max<std::int64_t> (0, nowMs > largest - maxExpiryAheadMs ? largest : nowMs + maxExpiryAheadMs);
    if (expiry.is_number_unsigned())
        return static_cast<std::int64_t> (std::min (expiry.get<std::uint64_t>(), static_cast<std::uint64_t> (latest)));
    if (expiry.is_number_integer())
        return std::clamp (expiry.get<std::int64_t>(), std::int64_t { 0 }, latest);
    const auto value = expiry.get<double>();
    if (! (value > 0.0))
        return 0;
    return value >= static_cast<double> (latest) ? latest : static_cast<std::int64_t> (value);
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

    std::size_t end = 0;
    for (std::size_t characters = 0; end < kept.size() && characters < maxSingerNameCharacters; ++characters)
        end += std::max<std::size_t> (1, platform::utf8SequenceAt (kept, end));
    kept.resize (end);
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
