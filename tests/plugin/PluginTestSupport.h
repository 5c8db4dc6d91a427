#pragma once

#include "plugin/core/EngineHttpClient.h"
#include "plugin/core/EngineSupervisor.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace corvale::test
{
// Used by the tests and the benchmarks. A supervisor for processors under test: no worker
// thread, no network, no launch.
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
