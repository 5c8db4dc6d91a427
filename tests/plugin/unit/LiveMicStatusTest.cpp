/*
 * Tests for buildLiveMicStatus, which merges three inputs into one status record: the engine's
 * JSON reply, a connected flag and LiveRingFacts about the shared ring. Two helpers build the ring
 * facts, one unmapped and one mapped. The tests cover four things. Paired reply keys stand in for
 * each other. Ring facts fill only the fields the reply leaves out. A reply that is not a JSON
 * object gives the defaults. Reading stops at the first value of the wrong type, while
 * out-of-range numbers are clamped and reading goes on.
 */
#include "plugin/editor/LiveMicStatus.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{
// Only the host block size, host rate and file size are set, so mapped stays at its default and
// ipcValid is expected false.
LiveRingFacts unmapped()
{
    LiveRingFacts facts;
    facts.hostBlockSize = 512;
    facts.hostSampleRate = 44100;
    facts.fileSize = 0;
    return facts;
}

// Each nonzero value here is what the second test expects back when the reply is "{}", so a change
// here must be matched there.
LiveRingFacts mappedRing()
{
    LiveRingFacts facts;
    facts.mapped = true;
    facts.headerValid = true;
    facts.pluginBufferFillMs = 120;
    facts.lateDropCount = 4;
    facts.hostBlockSize = 256;
    facts.hostSampleRate = 48000;
    facts.version = 3;
    facts.fileSize = 192240;
    return facts;
}

// "active" also sets isStreaming and the state "streaming"; "ringBufferFillMs" fills both fill
// fields; "sessionGeneration" stands in for "generation".
TEST (LiveMicStatus, FlagsAndFallbacksStandInForEachOther)
{
    const auto a = buildLiveMicStatus (R"({"active": true})", true, unmapped());
    EXPECT_TRUE (a.active);
    EXPECT_TRUE (a.isStreaming);
    EXPECT_EQ (a.state, "streaming");

    const auto b = buildLiveMicStatus (R"({"isStreaming": false, "state": "timed_out"})", true, unmapped());
    EXPECT_FALSE (b.isStreaming);
    EXPECT_EQ (b.state, "timed_out");

    const auto c = buildLiveMicStatus (R"({"ringBufferFillMs": 75, "sessionGeneration": 7})", true, unmapped());
    EXPECT_EQ (c.sharedMemoryFillMs, 75);
    EXPECT_EQ (c.jitterBufferFillMs, 75);
    EXPECT_EQ (c.generation, 7);
    // When both generation keys are present, "generation" wins: 9, not 7.
    EXPECT_EQ (buildLiveMicStatus (R"({"sessionGeneration": 7, "generation": 9})", true, unmapped()).generation, 9);
}

// With "{}", the unmapped rows are 0 except hostBlockSize, which comes from the host facts even
// without a mapping (512).
TEST (LiveMicStatus, RingFactsFillWhatTheReplyLacks)
{
    const auto none = buildLiveMicStatus ("{}", true, unmapped());
    const auto mapped = buildLiveMicStatus ("{}", true, mappedRing());
    EXPECT_FALSE (none.ipcValid);
    EXPECT_TRUE (mapped.ipcValid);
    struct Row
    {
        const char* field;
        juce::int64 unmappedGot, unmappedWant, mappedGot, mappedWant;
    };
    const Row rows[] = {
        { "ipcVersion", none.ipcVersion, 0, mapped.ipcVersion, 3 },
        { "ipcFileSize", none.ipcFileSize, 0, mapped.ipcFileSize, 192240 },
        { "pluginBufferFillMs", none.pluginBufferFillMs, 0, mapped.pluginBufferFillMs, 120 },
        { "lateBufferDropCount", none.lateBufferDropCount, 0, mapped.lateBufferDropCount, 4 },
        { "hostBlockSize", none.hostBlockSize, 512, mapped.hostBlockSize, 256 },
    };
    for (const auto& r : rows)
    {
        EXPECT_EQ (r.unmappedGot, r.unmappedWant) << "unmapped " << r.field;
        EXPECT_EQ (r.mappedGot, r.mappedWant) << "mapped " << r.field;
    }
    // A reply read to its end gives the expected version 3 and size 192240 whether or not the ring
    // is mapped.
    EXPECT_EQ (none.ipcExpectedVersion, 3);
    EXPECT_EQ (none.ipcExpectedSize, 192240);
    EXPECT_EQ (none.hostSampleRate, 44100);

    // Keys in the reply win over the ring facts: ipcValid false beats mapped true, and 9 and 10
    // beat 120 and 192240.
    const auto engineSays = buildLiveMicStatus (R"({"ipcValid": false, "pluginBufferFillMs": 9, "ipcFileSize": 10})", true, mappedRing());
    EXPECT_FALSE (engineSays.ipcValid);
    EXPECT_EQ (engineSays.pluginBufferFillMs, 9);
    EXPECT_EQ (engineSays.ipcFileSize, 10);
}

// None of these is a JSON object, so nothing is read: even with mappedRing, the ring facts are not
// applied.
TEST (LiveMicStatus, EmptyOrUnreadableRepliesGiveTheDefaults)
{
    for (const char* reply : { "", "not json", "[1,2]", "\"text\"", "null", "{" })
    {
        const auto s = buildLiveMicStatus (reply, true, mappedRing());
        EXPECT_TRUE (s.engineConnected) << reply;
        EXPECT_EQ (s.state, "idle") << reply;
        EXPECT_EQ (s.packetDurationMs, 20) << reply;
        EXPECT_EQ (s.ipcExpectedVersion, 0) << "nothing read: " << reply;
        EXPECT_EQ (s.sampleRate, 48000) << reply;
    }
    // engineConnected follows only the flag argument, not the reply.
    EXPECT_FALSE (buildLiveMicStatus ("", false, unmapped()).engineConnected);
}

TEST (LiveMicStatus, AWrongTypeStopsTheReadingThere)
{
    // Every key up to packetsLost is read; packetsLost and all after it keep the defaults.
    const auto s = buildLiveMicStatus (R"({"isStreaming": true, "state": "streaming", "currentLevelDb": -3.5,
        "jitterMs": 12, "packetLossPercent": 0.25, "ringBufferFillMs": 90, "packetsReceived": 500,
        "packetsLost": "many", "bytesReceived": 99, "sampleRate": 44100, "ipcValid": true})", true, mappedRing());
    EXPECT_TRUE (s.isStreaming);
    EXPECT_FLOAT_EQ (s.currentLevelDb, -3.5f);
    EXPECT_EQ (s.jitterMs, 12);
    EXPECT_FLOAT_EQ (s.packetLossPercent, 0.25f);
    EXPECT_EQ (s.packetsReceived, 500);
    EXPECT_EQ (s.pluginBufferFillMs, 120) << "read before the fault, from the ring";
    EXPECT_EQ (s.packetsLost, 0);
    EXPECT_EQ (s.bytesReceived, 0);
    EXPECT_EQ (s.sampleRate, 48000);
    // ipcValid, the expected version and size, and hostBlockSize are set past the point where
    // packetsLost failed, so neither the reply's true nor mappedRing's 256 reaches them.
    EXPECT_FALSE (s.ipcValid);
    EXPECT_EQ (s.ipcExpectedVersion, 0);
    EXPECT_EQ (s.ipcExpectedSize, 0);
    EXPECT_EQ (s.hostBlockSize, 0);

    // Each bad value sits on a key read before jitterMs, so reading stops there and jitterMs and
    // the expected version both stay 0; a null counts as a wrong type.
    struct Case { const char* reply; const char* why; };
    const Case stops[] = {
        { R"({"isStreaming": 1})", "a number for a flag" },
        { R"({"active": "yes"})", "a text for a flag" },
        { R"({"state": 5})", "a number for a text" },
        { R"({"state": null})", "null" },
        { R"({"jitterMs": true})", "a flag for a number" },
        { R"({"jitterMs": [1]})", "an array for a number" },
    };
    for (const auto& c : stops)
    {
        const auto t = buildLiveMicStatus (c.reply, true, mappedRing());
        EXPECT_EQ (t.ipcExpectedVersion, 0) << c.why;
        EXPECT_EQ (t.jitterMs, 0) << c.why;
    }
}

// Out-of-range numbers saturate at the field's limits without stopping the reading. A uint64 max
// clamps to the int32 max. 3000.9 truncates to 3000. 1e300 for a float becomes the float max. -5
// fits, so it is kept.
TEST (LiveMicStatus, NumbersBeyondAFieldAreClamped)
{
    const auto s = buildLiveMicStatus (R"({"jitterMs": 1e20, "estimatedLatencyMs": -1e20, "packetsReceived": 18446744073709551615,
        "bytesReceived": 1e300, "lastPacketAgeMs": 3000.9, "currentLevelDb": 1e300, "packetsLost": -5})", true, unmapped());
    EXPECT_EQ (s.jitterMs, std::numeric_limits<juce::int32>::max());
    EXPECT_EQ (s.estimatedLatencyMs, std::numeric_limits<juce::int32>::min());
    EXPECT_EQ (s.packetsReceived, std::numeric_limits<juce::int32>::max());
    EXPECT_EQ (s.bytesReceived, std::numeric_limits<juce::int64>::max());
    EXPECT_EQ (s.lastPacketAgeMs, 3000);
    EXPECT_EQ (s.currentLevelDb, std::numeric_limits<float>::max());
    EXPECT_EQ (s.packetsLost, -5);
    EXPECT_EQ (s.ipcExpectedVersion, 3) << "read to the end";
}
} // namespace
} // namespace corvale
