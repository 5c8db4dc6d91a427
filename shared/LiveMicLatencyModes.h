#pragma once

// The live mic's latency modes: how the engine buffers a session, and the packet length,
// target and safety it writes into the ring's header for the plug-in. A new mode is one row.
// Plain C++ on purpose: the engine and the plug-in's tests include it, and the end-to-end tests
// and benchmarks read the struct's fields and the table's rows as text (tests/e2e/live_helpers.py),
// so the rows stay plain literals in the order of the fields.

#include <algorithm>
#include <string_view>

namespace corvale
{
// One latency mode's figures, and what they come to at the session's sample rate.
struct LatencyMode
{
    const char* name;
    int packetDurationMs, jitterBufferTargetMs, jitterBufferMinMs, jitterBufferMaxMs;
    int sharedMemoryTargetMs, pluginSafetyBufferMs, extraMs;

    constexpr int packetFrames (int rate) const
    {
        const int frames = packetDurationMs * rate / 1000;
        return frames < 2 ? 1 : frames;
    }
    constexpr int targetFrames (int rate) const { return std::max (packetFrames (rate), jitterBufferTargetMs * rate / 1000); }
    constexpr int targetPackets() const { return std::max (1, jitterBufferTargetMs / packetDurationMs); }
    constexpr int maxPackets() const { return std::max (targetPackets() + 1, jitterBufferMaxMs / packetDurationMs); }
    constexpr int estimatedLatencyMs() const { return jitterBufferTargetMs + extraMs + packetDurationMs; }
};

inline constexpr LatencyMode latencyModes[] = {
    // name       packet target min  max  ring safety extra
    { "low",      10,    35,    20,  80,  15,  15,    30 },
    { "balanced", 20,    80,    50,  160, 25,  20,    45 },
    { "stable",   30,    180,   100, 300, 50,  40,    90 },
    { "remote",   20,    120,   80,  400, 25,  20,    45 },
};
inline constexpr std::string_view fallbackLatencyMode = "balanced";

constexpr const LatencyMode* findLatencyMode (std::string_view text)
{
    for (const auto& mode : latencyModes)
        if (text == mode.name)
            return &mode;
    return nullptr;
}
constexpr bool isLatencyMode (std::string_view text)
{
    for (const auto& mode : latencyModes)
        if (text == mode.name)
            return true;
    return false;
}
// Asked by name, not by a row's address: GCC's UBSan build takes no address compare as constant.
static_assert (isLatencyMode (fallbackLatencyMode));

// A mode by its exact name; any other text is the fallback.
constexpr const LatencyMode& latencyModeFor (std::string_view text)
{
    const auto* mode = findLatencyMode (text);
    return mode != nullptr ? *mode : *findLatencyMode (fallbackLatencyMode);
}
} // namespace corvale
