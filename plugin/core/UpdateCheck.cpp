#include "plugin/core/UpdateCheck.h"

#include "platform/HttpsClient.h"
#include "platform/ThreadName.h"
#include "shared/BoundedJson.h"

#include <juce_events/juce_events.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace corvale
{
namespace
{
constexpr long feedTimeoutMs = 5000;
constexpr std::size_t maxFeedBytes = 65'536;
constexpr int maxFeedRedirects = 2;
// The feed is a flat object: deeper text is refused while it is parsed.
constexpr int maxFeedNesting = 16;

std::atomic<bool> checkStarted { false };
// Set when the last processor goes, so a check still waiting on the network ends at once.
std::atomic<bool> checkCancelled { false };
std::mutex cacheMutex;
UpdateCheck::Cached cache;

// The leading decimal number of a version part; 0 when it starts otherwise.
juce::uint64 leadingNumber (const juce::String& part)
{
    juce::uint64 value = 0;
    for (auto p = part.getCharPointer(); ! p.isEmpty() && juce::CharacterFunctions::isDigit (*p); ++p)
        value = value > 1'000'000'000'000ull ? value : value * 10 + (juce::uint64) (*p - '0');
    return value;
}

// A feed value as text, in the forms the feed's values have always been read in: numbers
// in decimal (a fraction or exponent as JUCE prints a double), true as "1", false as "0";
// arrays, objects and null as "".
juce::String feedValueText (const nlohmann::json& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type())
    {
        case Type::string:
        {
            const auto& text = value.get_ref<const std::string&>();
            return juce::String::fromUTF8 (text.c_str(), static_cast<int> (text.size()));
        }
        case Type::boolean: return juce::var (value.get<bool>()).toString();
        case Type::number_integer: return juce::String (static_cast<juce::int64> (value.get<std::int64_t>()));
        case Type::number_unsigned: return juce::String (static_cast<juce::uint64> (value.get<std::uint64_t>()));
        case Type::number_float: return juce::var (value.get<double>()).toString();
        default: break;
    }
    return {};
}

juce::StringArray versionParts (const juce::String& version)
{
    const auto trimmed = version.trim();
    juce::StringArray parts;
    if (trimmed.isNotEmpty())
        parts.addTokens (trimmed, ".", "");
    return parts;
}
} // namespace

juce::String activeUpdateSiteBase()
{
    const char* overridden = std::getenv ("CORVALE_UPDATE_URL");
    const juce::String base = overridden != nullptr ? juce::String::fromUTF8 (overridden) : juce::String (updateSiteBaseUrl);
    return base.startsWith ("https://") && base.endsWith ("/") ? base : juce::String();
}

bool isNewerVersion (const juce::String& candidate, const juce::String& current)
{
    const auto a = versionParts (candidate), b = versionParts (current);
    for (int i = 0; i < std::max (a.size(), b.size()); ++i)
    {
        const auto x = leadingNumber (a[i]), y = leadingNumber (b[i]);
        if (x != y)
            return x > y;
    }
    return false;
}

juce::String sanitiseUpdatePageUrl (const juce::String& address, const juce::String& siteBase)
{
    return siteBase.isNotEmpty() && address.startsWith (siteBase) ? address : juce::String();
}

juce::String sanitiseUpdatePageUrl (const juce::String& address)
{
    return sanitiseUpdatePageUrl (address, activeUpdateSiteBase());
}

UpdateInfo parseUpdateFeed (const juce::String& feedText, const juce::String& currentVersion, const juce::String& siteBase)
{
    // Strict JSON only, its depth refused while it is parsed.
    const auto feed = parseJsonWithin (feedText.toStdString(), maxFeedNesting);
    if (! feed || ! feed->is_object())
        return {};
    const auto text = [&feed] (const char* key)
    {
        const auto found = feed->find (key);
        return found != feed->end() ? feedValueText (*found) : juce::String();
    };

    UpdateInfo info;
    info.latestVersion = text ("version");
    if (! isNewerVersion (info.latestVersion, currentVersion))
        return {};

    const auto windows = text ("windows");
    info.pageUrl = sanitiseUpdatePageUrl (text ("page"), siteBase);
    info.downloadUrl = sanitiseUpdatePageUrl (windows, siteBase).isNotEmpty() ? windows : info.pageUrl;
    info.notesUrl = sanitiseUpdatePageUrl (text ("notes"), siteBase);
    return info;
}

UpdateInfo fetchLatestRelease (const juce::String& currentVersion)
{
    const auto base = activeUpdateSiteBase();
    if (base.isEmpty())
        return {};

    platform::HttpsRequest request;
    request.url = (base + "downloads/latest.json").toStdString();
    request.connectTimeoutMs = feedTimeoutMs;
    request.totalTimeoutMs = feedTimeoutMs;
    request.maxReplyBytes = maxFeedBytes;
    request.maxRedirects = maxFeedRedirects;
    request.cancel = &checkCancelled;
    const auto reply = platform::httpsRequest (request);
    if (! reply.completed())
        return {};
    return parseUpdateFeed (juce::String::fromUTF8 (reply.body.data(), (int) reply.body.size()), currentVersion, base);
}

//==============================================================================
UpdateCheck::~UpdateCheck()
{
    // The module may be unloaded once the last processor is gone: the check ends first,
    // cut short rather than holding the host's message thread for its whole time limit.
    if (worker.joinable())
    {
        checkCancelled = true;
        worker.join();
        checkCancelled = false;
    }
}

bool UpdateCheck::startOnce (std::function<void()> onFinished)
{
    if (checkStarted.exchange (true))
        return false;

    // An earlier check of this process has ended; its thread is done.
    if (worker.joinable())
        worker.join();

    try
    {
        worker = std::thread ([finished = std::move (onFinished)]() mutable
        {
            platform::nameCurrentThread ("CorvaleUpdate");
            const auto info = fetchLatestRelease (pluginVersion);
            if (checkCancelled)
            {
                // Cut short by the last processor going: this process may check again later.
                checkStarted = false;
                return;
            }
            {
                std::lock_guard<std::mutex> lock (cacheMutex);
                cache = { info.latestVersion, info.downloadUrl, info.notesUrl };
            }
            juce::MessageManager::callAsync (std::move (finished));
        });
    }
    catch (const std::system_error&)
    {
        // No check ran: a later editor may try again.
        checkStarted = false;
        return false;
    }
    return true;
}

UpdateCheck::Cached UpdateCheck::cached()
{
    std::lock_guard<std::mutex> lock (cacheMutex);
    return cache;
}
} // namespace corvale
