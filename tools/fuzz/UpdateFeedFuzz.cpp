// The plug-in's update feed reader and version comparison: any bytes as the feed, and its
// first line against the rest as two versions.
#include "plugin/core/UpdateCheck.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const juce::String site = "https://corvale.app/";
    const juce::String text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (size));
    const auto info = corvale::parseUpdateFeed (text, corvale::pluginVersion, site);

    // Nothing but a newer release, and no address off the site.
    const bool empty = info.latestVersion.isEmpty() && info.downloadUrl.isEmpty() && info.notesUrl.isEmpty() && info.pageUrl.isEmpty();
    const auto onSite = [&site] (const juce::String& address) { return address.isEmpty() || address.startsWith (site); };
    if (! empty && ! corvale::isNewerVersion (info.latestVersion, corvale::pluginVersion))
        std::abort();
    if (! onSite (info.downloadUrl) || ! onSite (info.notesUrl) || ! onSite (info.pageUrl))
        std::abort();

    // Versions come from the feed's strings, which the JSON reader has checked as UTF-8;
    // JUCE's string operations are not safe on anything else.
    if (! juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data), static_cast<int> (size)))
        return 0;
    const auto lineEnd = text.indexOfChar ('\n');
    const auto a = lineEnd < 0 ? text : text.substring (0, lineEnd), b = lineEnd < 0 ? juce::String() : text.substring (lineEnd + 1);
    if (corvale::isNewerVersion (a, a) || (corvale::isNewerVersion (a, b) && corvale::isNewerVersion (b, a)))
        std::abort();
    return 0;
}

std::vector<std::string> fuzzSeeds()
{
    return {
        R"({"version":"1.4.0","windows":"https://corvale.app/d/win.zip","page":"https://corvale.app/download","notes":"https://corvale.app/notes"})",
        R"({"version":2,"page":"https://corvale.app/p","x":[[{"y":1e99999}]],"n":-99999999999999999999999,"t":true})",
        R"({"version":'1.4.0',"page":['"',[[[[[[[[[[[[[[[[[[[[[[[[[[)",
        "1.10.0.99999999999999999999\n 1.3.0-beta.v2",
    };
}
