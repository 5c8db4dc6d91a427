// The rooms service's replies read with bounds and cleaned before the status shows them.
#include "engine/links/RoomsReplies.h"

#include "shared/BoundedJson.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <limits>

namespace corvale::rooms
{
nlohmann::json parseReply (const std::string& body)
{
    auto parsed = parseJsonWithin (body, maxReplyDepth);
    if (! parsed)
        throw SignalingError (serviceUnavailable);
    return std::move (*parsed);
}

nlohmann::json pollRequests (const nlohmann::json& poll, std::int64_t nowMs)
{
    // A reply without "requests" lists none. A malformed list refuses the whole reply, while a
    // malformed entry below is only dropped.
    const auto listed = poll.find ("requests");
    if (listed == poll.end())
        return nlohmann::json::array();
    if (! listed->is_array() || listed->size() > maxRequests)
        throw SignalingError (invalidResponse);

    auto kept = nlohmann::json::array();
    for (const auto& entry : *listed)
    {
        // Non-object entries and entries without a usable id are skipped silently, so the kept
        // array can be shorter than the reply's.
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
    // latest is now plus 24 hours, saturating at the int64 maximum instead of overflowing and
    // raised to 0 when negative: nowMs 1'000 gives 86'401'000.
    const auto latest = std::max<std::int64_t> (0, nowMs > largest - maxExpiryAheadMs ? largest : nowMs + maxExpiryAheadMs);
    // Each JSON number kind is read as its own type, so none passes through a narrower one: an
    // unsigned value above latest becomes latest, a negative integer becomes 0.
    if (expiry.is_number_unsigned())
        return static_cast<std::int64_t> (std::min (expiry.get<std::uint64_t>(), static_cast<std::uint64_t> (latest)));
    if (expiry.is_number_integer())
        return std::clamp (expiry.get<std::int64_t>(), std::int64_t { 0 }, latest);
    const auto value = expiry.get<double>();
    // NaN fails value > 0.0, so NaN, zero and negatives give 0; a fraction is truncated (1500.9
    // gives 1500), and anything at or past latest gives latest, which keeps the cast in range.
    if (! (value > 0.0))
        return 0;
    return value >= static_cast<double> (latest) ? latest : static_cast<std::int64_t> (value);
}

std::string cleanSingerName (const std::string& name)
{
    auto kept = platform::cleanShownText (name);
    std::size_t end = 0;
    // The loop counts characters, not bytes, stepping by the sequence length utf8SequenceAt
    // reports at each position, until 64 characters or the end of the text.
    for (std::size_t characters = 0; end < kept.size() && characters < maxSingerNameCharacters; ++characters)
        end += platform::utf8SequenceAt (kept, end);
    kept.resize (end);
    return kept;
}

bool isRequestId (const std::string& text)
{
    // Exactly 32 lowercase hexadecimal digits; uppercase digits are refused.
    if (text.size() != 32)
        return false;
    for (const char c : text)
        if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}
} // namespace corvale::rooms
