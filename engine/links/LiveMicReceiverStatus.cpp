/*
 * Maps a latency mode's name to its fixed durations in ms and derives frame and packet counts from
 * them for a given rate.
 */
#include "engine/links/LiveMicReceiverStatus.h"

#include <algorithm>

namespace corvale
{
int LatencyMode::packetFrames (int rate) const
{
    const int frames = packetDurationMs * rate / 1000;
    // At least 1 frame; 10 ms at 48000 Hz gives 480.
    return frames < 2 ? 1 : frames;
}

int LatencyMode::targetFrames (int rate) const
{
    return std::max (packetFrames (rate), jitterBufferTargetMs * rate / 1000);
}

int LatencyMode::targetPackets() const
{
    return std::max (1, jitterBufferTargetMs / packetDurationMs);
}

int LatencyMode::maxPackets() const
{
    // Always at least one more than the target: the low mode gives max(3 + 1, 80 / 10) = 8.
    return std::max (targetPackets() + 1, jitterBufferMaxMs / packetDurationMs);
}

LatencyMode latencyModeFor (const std::string& text)
{
    //      packet target min  max  ring  safety extra
    if (text == "remote")
        return { 20, 120, 80, 400, 25, 20, 45 };
    if (text == "low")
        return { 10, 35, 20, 80, 15, 15, 30 };
    if (text == "stable")
        return { 30, 180, 100, 300, 50, 40, 90 };
    // Any other text, including an empty string, gets this default row.
    return { 20, 80, 50, 160, 25, 20, 45 };
}
} // namespace corvale
