/*
 * Turns the engine's live status reply into a LiveMicStatus, using the plug-in's own view of the
 * ring to fill the gaps. LiveRingFacts::from samples the monitor source once for each record.
 * buildLiveMicStatus parses the reply text, and the anonymous read() walks the fields in a fixed
 * order. Several defaults lean on fields read just before them, so a field's fallback can differ
 * from its struct default.
 */
#include "plugin/editor/LiveMicStatus.h"

#include "plugin/core/LiveMicMonitorSource.h"
#include "plugin/editor/JsonFields.h"
#include "shared/LiveMicRingLayout.h"

#include <cmath>
#include <limits>

namespace corvale
{
namespace
{
using jsonfields::flag;
using jsonfields::integer;
using jsonfields::real;
using jsonfields::text;
using jsonfields::WrongType;

// Clamps a 64-bit value into Int's range before the cast, so 3000000000 narrowed to int32 gives
// 2147483647 instead of a wrapped negative.
template <typename Int>
Int narrow (juce::int64 value)
{
    return static_cast<Int> (std::clamp<juce::int64> (value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
}

// Any line may throw WrongType, which ends the walk, so this order decides which fields a bad
// reply keeps and which defaults can rely on fields already read.
void read (LiveMicStatus& s, const nlohmann::json& r, const LiveRingFacts& ring)
{
    // isStreaming and active default to each other: a reply with only "active": true leaves both
    // true, one with only "isStreaming": true does the same, and one with neither leaves both
    // false.
    const bool a = flag (r, "isStreaming", false);
    s.active = flag (r, "active", a);
    s.isStreaming = flag (r, "isStreaming", s.active);
    s.state = text (r, "state", s.isStreaming ? "streaming" : "idle");
    s.stoppedBy = text (r, "stoppedBy", {});
    s.stopReason = text (r, "stopReason", {});
    s.currentLevelDb = real (r, "currentLevelDb", -100.0f);
    s.currentRmsDb = real (r, "currentRmsDb", -100.0f);
    s.jitterMs = integer<juce::int32> (r, "jitterMs", 0);
    s.packetLossPercent = real (r, "packetLossPercent", 0.0f);
    s.ringBufferFillMs = integer<juce::int32> (r, "ringBufferFillMs", 0);
    // Without keys of their own, both of these copy the ring fill just read.
    s.sharedMemoryFillMs = integer<juce::int32> (r, "sharedMemoryFillMs", s.ringBufferFillMs);
    s.jitterBufferFillMs = integer<juce::int32> (r, "jitterBufferFillMs", s.ringBufferFillMs);
    // The plug-in's own fill figure stands in only when the ring is mapped; otherwise the default
    // is 0.
    s.pluginBufferFillMs = integer<juce::int32> (r, "pluginBufferFillMs", narrow<juce::int32> (ring.mapped ? ring.pluginBufferFillMs : 0));
    s.packetDurationMs = integer<juce::int32> (r, "packetDurationMs", 20);
    s.jitterBufferTargetMs = integer<juce::int32> (r, "jitterBufferTargetMs", 80);
    s.estimatedLatencyMs = integer<juce::int32> (r, "estimatedLatencyMs", 0);
    s.lastPacketAgeMs = integer<juce::int32> (r, "lastPacketAgeMs", 0);
    s.packetsReceived = integer<juce::int32> (r, "packetsReceived", 0);
    s.packetsLost = integer<juce::int32> (r, "packetsLost", 0);
    s.bytesReceived = integer<juce::int64> (r, "bytesReceived", 0);
    s.framesWritten = integer<juce::int64> (r, "framesWritten", 0);
    s.framesRead = integer<juce::int64> (r, "framesRead", 0);
    s.underrunCount = integer<juce::int64> (r, "underrunCount", 0);
    s.overrunCount = integer<juce::int64> (r, "overrunCount", 0);
    s.lateBufferDropCount = integer<juce::int64> (r, "lateBufferDropCount", ring.mapped ? ring.lateDropCount : 0);
    // "generation" wins, with "sessionGeneration" as its fallback.
    const auto g = integer<juce::int64> (r, "sessionGeneration", 0);
    s.generation = integer<juce::int64> (r, "generation", g);
    s.sampleRate = integer<juce::int32> (r, "sampleRate", 48000);
    s.channels = integer<juce::int32> (r, "channels", 1);
    s.latencyMode = text (r, "latencyMode", "balanced");
    s.activeRoute = text (r, "activeRoute", "unknown");
    // The host block size and sample rate are never read from the reply; they always come from the
    // ring facts.
    s.hostBlockSize = narrow<juce::int32> (ring.hostBlockSize);
    s.hostSampleRate = narrow<juce::int32> (ring.hostSampleRate);
    s.ipcValid = flag (r, "ipcValid", ring.headerValid);
    s.ipcVersion = integer<juce::int32> (r, "ipcVersion", narrow<juce::int32> (ring.mapped ? ring.version : 0));
    s.ipcExpectedVersion = integer<juce::int32> (r, "ipcExpectedVersion", static_cast<juce::int32> (liveMicRing::version));
    s.ipcFileSize = integer<juce::int64> (r, "ipcFileSize", ring.fileSize);
    s.ipcExpectedSize = integer<juce::int64> (r, "ipcExpectedSize", static_cast<juce::int64> (liveMicRing::fileSize));
    s.pluginReadActive = flag (r, "pluginReadActive", false);
    s.lastReadAgeMs = integer<juce::int64> (r, "lastReadAgeMs", 0);
}
} // namespace

// With the header mapped, the block size and rate are the ones the header reports; otherwise the
// monitor's own preparation is used, with the rate floored to whole Hz, so 44100.9 becomes 44100.
LiveRingFacts LiveRingFacts::from (const LiveMicMonitorSource& source)
{
    LiveRingFacts facts;
    facts.mapped = source.hasMappedHeader();
    facts.headerValid = source.isIpcValid();
    facts.pluginBufferFillMs = source.getPluginBufferFillMs();
    // Capped at the largest int64 so the cast cannot turn a huge unsigned count negative.
    facts.lateDropCount = (juce::int64) std::min<std::uint64_t> (source.getLateDropCount(), (std::uint64_t) std::numeric_limits<juce::int64>::max());
    if (facts.mapped)
    {
        facts.hostBlockSize = source.getReportedBlockSize();
        facts.hostSampleRate = source.getReportedSampleRate();
    }
    else
    {
        facts.hostBlockSize = source.getPreparedBlockSize();
        facts.hostSampleRate = static_cast<juce::int64> (std::floor (source.getPreparedSampleRate()));
    }
    facts.version = source.getIpcVersion();
    facts.fileSize = source.getIpcFileSize();
    return facts;
}

LiveMicStatus buildLiveMicStatus (const juce::String& reply, bool engineConnected, const LiveRingFacts& ring)
{
    LiveMicStatus status;
    status.engineConnected = engineConnected;
    if (reply.isEmpty())
        return status;

    // With exceptions off, bad JSON gives a discarded value instead of throwing, so malformed text
    // or a non-object reply returns the defaults with only engineConnected set.
    const auto json = nlohmann::json::parse (reply.toStdString(), nullptr, false);
    if (json.is_discarded() || ! json.is_object())
        return status;
    try
    {
        read (status, json, ring);
    }
    catch (const WrongType&)
    {
        // The fields read so far keep their values; the others keep the defaults.
    }
    return status;
}
} // namespace corvale
