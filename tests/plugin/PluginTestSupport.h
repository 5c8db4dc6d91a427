#pragma once

#include "plugin/core/EngineHttpClient.h"
#include "plugin/core/EngineSupervisor.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace juce
{
// The Linux message loop's own step; the tests run without modal loops.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace corvale::test
{
// Delivers the test thread's messages, as a host's message loop would: for a while, or
// until `done` holds (false when it did not within the time).
inline void pump (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (2);
}

template <typename Predicate>
bool pumpUntil (Predicate done, int timeoutMs = 3000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    return true;
}

// Used by the tests and the benchmarks. A supervisor for processors under test: no worker
// thread, no network, no launch.
inline EngineSupervisor::Dependencies quietSupervisor()
{
    EngineSupervisor::Dependencies deps;
    deps.monotonicMs = [] { return std::int64_t { 5000 }; };
    deps.wallClockMs = [] { return std::int64_t { 0 }; };
    deps.get = [] (const std::string&, const EngineCancel&) { return EngineSupervisor::HttpReply {}; };
    deps.post = [] (const std::string&, const std::string&, const EngineCancel&) { return EngineSupervisor::HttpReply {}; };
    deps.launch = [] (const std::string&, const std::vector<std::string>&, const std::string&) { return platform::LaunchResult {}; };
    deps.modulePath = [] { return std::string ("/nonexistent/Corvale.so"); };
    deps.startWorker = false;
    return deps;
}

// An engine transport for editors under test: nothing answers and nothing leaves the
// process (the real one would reach whatever listens on this machine's port 8080).
inline EngineReply silentEngine (const EngineRequest&)
{
    return {};
}

// A host play head answering from a value it holds.
struct FixedPlayHead : juce::AudioPlayHead
{
    juce::AudioPlayHead::PositionInfo info;
    juce::Optional<juce::AudioPlayHead::PositionInfo> getPosition() const override { return info; }
};

} // namespace corvale::test
