#include "plugin/editor/LiveMicStatus.h"

#include "plugin/core/LiveMicMonitorSource.h"
#include "shared/LiveMicRingLayout.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace corvale
{
namespace
{
struct WrongType
{
};

// value (key, fallback) with an explicit type test: nlohmann would turn a flag into a
// number, or a huge number into an undefined cast, without complaint.
class Reader
{
public:
    explicit Reader (const nlohmann::json& object) : json (object) {}

    bool flag (const char* key, bool fallback) const
    {
        const auto* v = find (key);
        if (v == nullptr)
            return fallback;
        if (! v->is_boolean())
            throw WrongType {};
        return v->get<bool>();
    }

    template <typename Int>
    Int integer (const char* key, Int fallback) const
    {
        const auto* v = find (key);
        if (v == nullptr)
            return fallback;
        if (! v->is_number())
            throw WrongType {};
        constexpr auto lo = std::numeric_limits<Int>::min();
        constexpr auto hi = std::numeric_limits<Int>::max();
        if (v->is_number_unsigned())
            return v->get<std::uint64_t>() > static_cast<std::uint64_t> (hi) ? hi : static_cast<Int> (v->get<std::uint64_t>());
        if (v->is_number_integer())
            return static_cast<Int> (std::clamp<std::int64_t> (v->get<std::int64_t>(), lo, hi));
        const auto d = v->get<double>();
        if (! (d > static_cast<double> (lo)))
            return lo;
        if (! (d < static_cast<double> (hi)))
            return hi;
        return static_cast<Int> (d);
    }

    float real (const char* key, float fallback) const
    {
        const auto* v = find (key);
        if (v == nullptr)
            return fallback;
        if (! v->is_number())
            throw WrongType {};
        constexpr auto most = static_cast<double> (std::numeric_limits<float>::max());
        return static_cast<float> (std::clamp (v->get<double>(), -most, most));
    }

    juce::String text (const char* key, const juce::String& fallback) const
    {
        const auto* v = find (key);
        if (v == nullptr)
            return fallback;
        if (! v->is_string())
            throw WrongType {};
        return juce::String::fromUTF8 (v->get_ref<const std::string&>().c_str());
    }

private:
    const nlohmann::json* find (const char* key) const
    {
        const auto it = json.find (key);
        return it == json.end() ? nullptr : &*it;
    }

    const nlohmann::json& json;
};

template <typename Int>
Int narrow (juce::int64 value)
{
    return static_cast<Int> (std::clamp<juce::int64> (value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
}

void read (LiveMicStatus& s, const Reader& r, const LiveRingFacts& ring)
{
    const bool a = r.flag ("isStreaming", false);
    s.active = r.flag ("active", a);
    s.isStreaming = r.flag ("isStreaming", s.active);
    s.state = r.text ("state", s.isStreaming ? "streaming" : "idle");
    s.stoppedBy = r.text ("stoppedBy", {});
    s.stopReason = r.text ("stopReason", {});
    s.currentLevelDb = r.real ("currentLevelDb", -100.0f);
    s.currentRmsDb = r.real ("currentRmsDb", -100.0f);
    s.jitterMs = r.integer<juce::int32> ("jitterMs", 0);
    s.packetLossPercent = r.real ("packetLossPercent", 0.0f);
    s.ringBufferFillMs = r.integer<juce::int32> ("ringBufferFillMs", 0);
    s.sharedMemoryFillMs = r.integer<juce::int32> ("sharedMemoryFillMs", s.ringBufferFillMs);
    s.jitterBufferFillMs = r.integer<juce::int32> ("jitterBufferFillMs", s.ringBufferFillMs);
    s.pluginBufferFillMs = r.integer<juce::int32> ("pluginBufferFillMs", narrow<juce::int32> (ring.mapped ? ring.pluginBufferFillMs : 0));
    s.packetDurationMs = r.integer<juce::int32> ("packetDurationMs", 20);
    s.jitterBufferTargetMs = r.integer<juce::int32> ("jitterBufferTargetMs", 80);
    s.estimatedLatencyMs = r.integer<juce::int32> ("estimatedLatencyMs", 0);
    s.lastPacketAgeMs = r.integer<juce::int32> ("lastPacketAgeMs", 0);
    s.packetsReceived = r.integer<juce::int32> ("packetsReceived", 0);
    s.packetsLost = r.integer<juce::int32> ("packetsLost", 0);
    s.bytesReceived = r.integer<juce::int64> ("bytesReceived", 0);
    s.framesWritten = r.integer<juce::int64> ("framesWritten", 0);
    s.framesRead = r.integer<juce::int64> ("framesRead", 0);
    s.underrunCount = r.integer<juce::int64> ("underrunCount", 0);
    s.overrunCount = r.integer<juce::int64> ("overrunCount", 0);
    s.lateBufferDropCount = r.integer<juce::int64> ("lateBufferDropCount", ring.mapped ? ring.lateDropCount : 0);
    const auto g = r.integer<juce::int64> ("sessionGeneration", 0);
    s.generation = r.integer<juce::int64> ("generation", g);
    s.sampleRate = r.integer<juce::int32> ("sampleRate", 48000);
    s.channels = r.integer<juce::int32> ("channels", 1);
    s.latencyMode = r.text ("latencyMode", "balanced");
    s.activeRoute = r.text ("activeRoute", "unknown");
    s.hostBlockSize = narrow<juce::int32> (ring.hostBlockSize);
    s.hostSampleRate = narrow<juce::int32> (ring.hostSampleRate);
    s.ipcValid = r.flag ("ipcValid", ring.headerValid);
    s.ipcVersion = r.integer<juce::int32> ("ipcVersion", narrow<juce::int32> (ring.mapped ? ring.version : 0));
    s.ipcExpectedVersion = r.integer<juce::int32> ("ipcExpectedVersion", static_cast<juce::int32> (liveMicRing::version));
    s.ipcFileSize = r.integer<juce::int64> ("ipcFileSize", ring.fileSize);
    s.ipcExpectedSize = r.integer<juce::int64> ("ipcExpectedSize", static_cast<juce::int64> (liveMicRing::fileSize));
    s.pluginReadActive = r.flag ("pluginReadActive", false);
    s.lastReadAgeMs = r.integer<juce::int64> ("lastReadAgeMs", 0);
}
} // namespace

LiveRingFacts LiveRingFacts::from (const LiveMicMonitorSource& source)
{
    LiveRingFacts facts;
    facts.mapped = source.hasMappedHeader();
    facts.headerValid = source.isIpcValid();
    facts.pluginBufferFillMs = source.getPluginBufferFillMs();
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

    const auto json = nlohmann::json::parse (reply.toStdString(), nullptr, false);
    if (json.is_discarded() || ! json.is_object())
        return status;
    try
    {
        read (status, Reader (json), ring);
    }
    catch (const WrongType&)
    {
        // The fields read so far keep their values; the others keep the defaults.
    }
    return status;
}
} // namespace corvale
