#include "TakeFolder.h"
#include "plugin/core/TakeInfo.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{
juce::String timing (const juce::String& alignment, const juce::String& anchors, int partStart = 1000)
{
    return R"("musicTiming": {"alignment": ")" + alignment + R"(", "partStartSample": )" + juce::String (partStart)
         + R"(, "anchors": [)" + anchors + "]}";
}

// 16-bit stereo with 4,000 bytes of audio: 1,000 frames.
juce::String sidecarWith (const juce::String& extra)
{
    return R"({"takeId": "t1", "title": "Verse", "sampleRate": 48000, "bitDepth": 16, "channels": 2,
               "durationMs": 5000000000, "sizeBytes": 4044, "sha256": "ab", "transferMethod": "remote_p2p",
               "singerName": "Ana", "createdAt": "2026-01-31T09:05:07.250Z")"
         + (extra.isEmpty() ? juce::String() : ", " + extra) + "}";
}

TEST (TakeInfo, ReadsTheSidecarKeys)
{
    TakeFolder dir;
    dir.writeTake ("a", sidecarWith ({}));
    const auto info = loadTakeInfo (dir.sidecar ("a"));
    EXPECT_EQ (info.takeId, "t1");
    EXPECT_EQ (info.title, "Verse");
    EXPECT_EQ (info.wavFile, dir.wav ("a"));
    EXPECT_EQ (info.sampleRate, 48000);
    EXPECT_EQ (info.channels, 2);
    EXPECT_EQ (info.durationMs, static_cast<juce::int32> (5000000000LL));
    EXPECT_EQ (info.sizeBytes, 4044);
    EXPECT_EQ (info.transferMethod, "remote_p2p");
    EXPECT_EQ (info.singerName, "Ana");
    EXPECT_EQ (info.createdAtMs, juce::Time (2026, 0, 31, 9, 5, 7, 250, false).toMilliseconds());
    EXPECT_FALSE (info.missing);
    EXPECT_TRUE (info.anchors.empty());
}

TEST (TakeInfo, UnparsableEmptyOrOversizedSidecarIsNamedAfterTheWav)
{
    TakeFolder dir;
    dir.writeTake ("broken", "{ not json");
    dir.writeTake ("blank", R"({"takeId": "", "sampleRate": 44100})");
    dir.writeTake ("huge", R"({"takeId": "big", "pad": ")" + juce::String::repeatedString ("x", 1024 * 1024) + "\"}");
    dir.writeTake ("nowav", R"({"takeId": "w"})", false);

    for (const auto* stem : { "broken", "huge" })
    {
        const auto info = loadTakeInfo (dir.sidecar (stem));
        EXPECT_EQ (info.takeId, stem);
        EXPECT_EQ (info.title, stem);
        EXPECT_EQ (info.sampleRate, 0);
    }
    const auto blank = loadTakeInfo (dir.sidecar ("blank"));
    EXPECT_EQ (blank.takeId, "blank");
    EXPECT_EQ (blank.title, "blank");
    EXPECT_EQ (blank.sampleRate, 44100);
    EXPECT_TRUE (loadTakeInfo (dir.sidecar ("nowav")).missing);
}

TEST (TakeInfo, KeepsOnlyValidMeasuredAnchors)
{
    TakeFolder dir;
    // Element order: take sample, host position, host rate, -, -, playing, discontinuity.
    const juce::String anchors =
        "[1000, 96000, 48000, 0, 1, true, 3],"      // frame 0, 2 s
        "[1999, 48000, 48000, 0, 1, false, 0],"     // frame 999: last frame of the data
        "[2000, 48000, 48000, 0, 1, true, 0],"      // frame 1000: past the end
        "[999, 0, 48000, 0, 1, true, 0],"           // before partStartSample
        "[1100, 0, 7999, 0, 1, true, 0],"
        "[1100, 0, 192001, 0, 1, true, 0],"
        "[1100, 0, 48000, 0, 1, true],"             // too short
        "[1500, 44100, 44100, 0, 1, true, 1]";
    dir.writeTake ("m", sidecarWith (timing ("measured", anchors)));
    dir.writeTake ("cap", sidecarWith (timing ("Measured", anchors)));

    const auto info = loadTakeInfo (dir.sidecar ("m"));
    ASSERT_EQ (info.anchors.size(), 3u);
    EXPECT_EQ (info.anchors[0].takeFrame, 0);
    EXPECT_DOUBLE_EQ (info.anchors[0].hostSeconds, 2.0);
    EXPECT_DOUBLE_EQ (info.anchors[0].sampleRate, 48000.0);
    EXPECT_EQ (info.anchors[0].discontinuity, 3);
    EXPECT_TRUE (info.anchors[0].playing);
    EXPECT_EQ (info.anchors[1].takeFrame, 999);
    EXPECT_FALSE (info.anchors[1].playing);
    EXPECT_EQ (info.anchors[2].takeFrame, 500);
    EXPECT_DOUBLE_EQ (info.anchors[2].hostSeconds, 1.0);

    EXPECT_TRUE (loadTakeInfo (dir.sidecar ("cap")).anchors.empty());
}

TEST (TakeInfo, HoldsAtMost128Anchors)
{
    TakeFolder dir;
    juce::StringArray anchors;
    for (int i = 0; i < 130; ++i)
        anchors.add ("[" + juce::String (1000 + i) + ", 0, 48000, 0, 1, true, 0]");
    dir.writeTake ("many", sidecarWith (timing ("measured", anchors.joinIntoString (","))));
    const auto info = loadTakeInfo (dir.sidecar ("many"));
    ASSERT_EQ (info.anchors.size(), 128u);
    EXPECT_EQ (info.anchors.back().takeFrame, 127);
}
} // namespace
} // namespace corvale
