#pragma once

#include "plugin/core/EngineSupervisor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvale::test
{
// A supervisor for processors under test: no worker thread, no network, no launch.
inline EngineSupervisor::Dependencies quietSupervisor()
{
    EngineSupervisor::Dependencies deps;
    deps.monotonicMs = [] { return std::int64_t { 5000 }; };
    deps.wallClockMs = [] { return std::int64_t { 0 }; };
    deps.get = [] (const std::string&) { return EngineSupervisor::HttpReply {}; };
    deps.post = [] (const std::string&, const std::string&) { return EngineSupervisor::HttpReply {}; };
    deps.launch = [] (const std::string&, const std::vector<std::string>&, const std::string&) { return platform::LaunchResult {}; };
    deps.modulePath = [] { return std::string ("/nonexistent/Corvale.so"); };
    deps.startWorker = false;
    return deps;
}

// A host play head answering from a value it holds.
struct FixedPlayHead : juce::AudioPlayHead
{
    juce::AudioPlayHead::PositionInfo info;
    juce::Optional<juce::AudioPlayHead::PositionInfo> getPosition() const override { return info; }
};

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
