#pragma once

#include "tests/TestSupport.h"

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
    const ScratchFolder home { prefix };
    ::setenv ("HOME", home.path().c_str(), 1);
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
    return result;
}
} // namespace corvale::test
