#pragma once

#include "shared/Version.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <thread>

namespace corvale
{
// The maker's update site; CORVALE_UPDATE_URL replaces it (for the feed and for the rule on
// the addresses the feed names).
inline constexpr const char* updateSiteBaseUrl = "https://corvale.app/";
inline constexpr const char* pluginVersion = productVersion;

// A newer release and its pages; all empty when there is none or the check failed.
struct UpdateInfo
{
    juce::String latestVersion, downloadUrl, notesUrl, pageUrl;
};

// The base in force: CORVALE_UPDATE_URL when set, else updateSiteBaseUrl; empty when it is
// not an https address ending in "/".
juce::String activeUpdateSiteBase();

// Numeric comparison part by part ("1.10.0" is newer than "1.3.0"); missing parts count 0.
bool isNewerVersion (const juce::String& candidate, const juce::String& current);

// The address when it starts with the update site's base, else "".
juce::String sanitiseUpdatePageUrl (const juce::String& address);
juce::String sanitiseUpdatePageUrl (const juce::String& address, const juce::String& siteBase);

// The feed's text read against the current version and the site's base.
UpdateInfo parseUpdateFeed (const juce::String& feedText, const juce::String& currentVersion, const juce::String& siteBase);

// Blocking: one bounded HTTPS request for the feed. Never on the message thread.
UpdateInfo fetchLatestRelease (const juce::String& currentVersion);

// The update check, once per process. Every processor holds this object (through a
// SharedResourcePointer); a check runs on a thread of its own that no editor waits for,
// and the last processor to go waits for it, which the request's time limit bounds.
class UpdateCheck
{
public:
    UpdateCheck() = default;
    ~UpdateCheck();

    UpdateCheck (const UpdateCheck&) = delete;
    UpdateCheck& operator= (const UpdateCheck&) = delete;

    // Starts the check unless this process already did; `onFinished` then runs on the
    // message thread once the result is cached. False when a check was started before.
    bool startOnce (std::function<void()> onFinished);

    struct Cached
    {
        juce::String version, pageUrl, notesUrl;
    };

    // What the check found so far in this process (empty before it ends, or without news).
    static Cached cached();

private:
    std::thread worker;
};
} // namespace corvale
