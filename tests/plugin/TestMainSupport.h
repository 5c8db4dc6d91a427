#pragma once

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvale::test
{
// Runs every test with the test thread as the message thread, as a host's would be. The
// processors under test find the live-mic ring and write their cue files under HOME: a
// fresh one, never the user's.
inline int runTestsUnderFreshHome (int argc, char** argv, const std::string& prefix)
{
    std::vector<char> home (prefix.begin(), prefix.end());
    for (char c : std::string ("-XXXXXX"))
        home.push_back (c);
    home.push_back (0);
    if (::mkdtemp (home.data()) != nullptr)
        ::setenv ("HOME", home.data(), 1);
    // No test reaches a shipped service: closed loopback ports unless the caller set its own.
    ::setenv ("CORVALE_UPDATE_URL", "https://127.0.0.1:9/", 0);
    ::setenv ("CORVALE_SIGNALING_URL", "https://127.0.0.1:9/", 0);
    ::setenv ("CORVALE_STUN_SERVER", "stun:127.0.0.1:9", 0);
    ::setenv ("CORVALE_CA_FILE", "/nonexistent/corvale-test-ca.pem", 0);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ::testing::InitGoogleTest (&argc, argv);
        result = RUN_ALL_TESTS();
    }
    juce::File (home.data()).deleteRecursively();
    return result;
}
} // namespace corvale::test
