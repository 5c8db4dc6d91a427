/*
 * Tests how a take's JSON sidecar becomes a TakeInfo through loadTakeInfo and parseTakeInfo. A
 * sidecar that does not parse, is too large or is nested too deep is refused whole, and the take
 * is then named after its WAV stem. Numbers are clamped into the int32 range, and music-timing
 * anchors are kept only when measured and inside the take. timing and sidecarWith build the
 * sidecar text around the fields each test varies.
 */
#include "TakeFolder.h"
#include "plugin/core/TakeInfo.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvale
{
namespace
{
// Anchor take samples count from partStartSample, 1000 unless given, so a take sample of 1000 is
// frame 0.
juce::String timing (const juce::String& alignment, const juce::String& anchors, int partStart = 1000)
{
    return R"("musicTiming": {"alignment": ")" + alignment + R"(", "partStartSample": )" + juce::String (partStart)
         + R"(, "anchors": [)" + anchors + "]}";
}

// 16-bit stereo with 4,000 bytes of audio: 1,000 frames.
juce::String sidecarWith (const juce::String& extra)
{
    // 4044 bytes are a 44-byte header plus 4000 of audio. A durationMs of five billion lies past
    // the int32 range.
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
    EXPECT_EQ (info.durationMs, std::numeric_limits<juce::int32>::max()); // clamped, not wrapped
    EXPECT_EQ (info.sizeBytes, 4044);
    EXPECT_EQ (info.transferMethod, "remote_p2p");
    EXPECT_EQ (info.singerName, "Ana");
    // juce::Time counts months from zero, and false means UTC, so this is the createdAt string's
    // own instant, milliseconds included.
    EXPECT_EQ (info.createdAtMs, juce::Time (2026, 0, 31, 9, 5, 7, 250, false).toMilliseconds());
    EXPECT_FALSE (info.missing);
    // A sidecar without musicTiming gives no anchors.
    EXPECT_TRUE (info.anchors.empty());
}

TEST (TakeInfo, UnparsableEmptyOrOversizedSidecarIsNamedAfterTheWav)
{
    TakeFolder dir;
    dir.writeTake ("broken", "{ not json");
    dir.writeTake ("blank", R"({"takeId": "", "sampleRate": 44100})");
    // A sidecar of over 1 MiB is refused just like one that does not parse.
    dir.writeTake ("huge", R"({"takeId": "big", "pad": ")" + juce::String::repeatedString ("x", 1024 * 1024) + "\"}");
    dir.writeTake ("nowav", R"({"takeId": "w"})", false);

    for (const auto* stem : { "broken", "huge" })
    {
        const auto info = loadTakeInfo (dir.sidecar (stem));
        // Refused sidecars give the stem as both id and title and leave the numbers at 0.
        EXPECT_EQ (info.takeId, stem);
        EXPECT_EQ (info.title, stem);
        EXPECT_EQ (info.sampleRate, 0);
    }
    const auto blank = loadTakeInfo (dir.sidecar ("blank"));
    // An empty takeId alone falls back to the stem, while the other keys, such as sampleRate, are
    // still read.
    EXPECT_EQ (blank.takeId, "blank");
    EXPECT_EQ (blank.title, "blank");
    EXPECT_EQ (blank.sampleRate, 44100);
    // A sidecar without its WAV still loads but is marked missing.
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

    // Traced with partStartSample 1000 and 1000 frames: take sample 1000 is frame 0 at 96000 /
    // 48000 = 2 s, and 1999 is frame 999. 2000 lies past the end and 999 before the part, so both
    // are dropped. The rates 7999 and 192001 and the six-element array are dropped too. 1500 is
    // frame 500 at 44100 / 44100 = 1 s.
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

    // The alignment must be exactly "measured"; "Measured" keeps no anchors.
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
    // Of 130 valid anchors only the first 128 stay, the last at take sample 1127, frame 127.
    ASSERT_EQ (info.anchors.size(), 128u);
    EXPECT_EQ (info.anchors.back().takeFrame, 127);
}

TEST (TakeInfo, SidecarNestedTooDeepIsSkippedLikeOneThatDoesNotParse)
{
    TakeFolder dir;
    const auto nested = [] (int depth, const juce::String& open, const juce::String& close)
    { return R"({"takeId": "deep", "x": )" + juce::String::repeatedString (open, depth) + juce::String::repeatedString (close, depth) + "}"; };
    // A depth of 100000, in arrays or in objects, must come back refused and named after the stem.
    dir.writeTake ("arrays", nested (100000, "[", "]"));
    dir.writeTake ("objects", nested (100000, R"({"a":)", "}"));
    dir.writeTake ("limit", nested (63, "[", "]"));
    dir.writeTake ("over", nested (64, "[", "]"));
    // Brackets inside strings do not count.
    dir.writeTake ("quoted", R"({"takeId": "q", "title": ")" + juce::String::repeatedString ("[{\\\"", 1000) + R"("})");

    for (const auto* stem : { "arrays", "objects", "over" })
    {
        SCOPED_TRACE (stem);
        EXPECT_EQ (loadTakeInfo (dir.sidecar (stem)).takeId, stem);
    }
    // 63 nested arrays inside the root object still parse; 64 are refused.
    EXPECT_EQ (loadTakeInfo (dir.sidecar ("limit")).takeId, "deep");
    // The title's brackets sit after escaped quotes inside one string, so they add no depth.
    EXPECT_EQ (loadTakeInfo (dir.sidecar ("quoted")).takeId, "q");
}

TEST (TakeInfo, ExtremeNumbersAreClampedOrRefusedNeverCast)
{
    constexpr auto i32max = std::numeric_limits<juce::int32>::max();
    constexpr auto i32min = std::numeric_limits<juce::int32>::min();
    // Each text goes into five integer fields at once. Values beyond int32 clamp to its limits, a
    // fraction is dropped, and a quoted number is read as a number. true gives 1, while null, an
    // array or "nan" give 0. Text that is not a JSON number, or an exponent past a double's range,
    // refuses the whole sidecar.
    const struct
    {
        const char* text;
        bool parses;
        juce::int32 expected;
    } numbers[] = {
        { "48000", true, 48000 },
        { "1e300", true, i32max },
        { "-1e300", true, i32min },
        { "1.5e9", true, 1500000000 },
        { "4294967296", true, i32max },
        { "-9223372036854775807", true, i32min },
        { "9223372036854775808", true, i32max },
        { "44100.9", true, 44100 },
        { "\"96000\"", true, 96000 },
        { "\"1e400\"", true, i32max },
        { "\"nan\"", true, 0 },
        { "true", true, 1 },
        { "null", true, 0 },
        { "[1]", true, 0 },
        { "99999999999999999999", true, i32max },
        { "1e99999999999", false, 0 },              // out of a double's range: not a number
        { "1e-99999999999", true, 0 },
        { "1e0000000000000300", true, i32max },     // leading zeros of an exponent are harmless
        { "12345678901234567890.5", true, i32max },
        { "-  42", false, 0 },
        { "-x9999999999999999", false, 0 },
    };
    TakeFolder dir;
    for (const auto& n : numbers)
    {
        SCOPED_TRACE (n.text);
        const juce::String value (n.text);
        dir.writeTake ("n", R"({"takeId": "id", "sampleRate": )" + value + R"(, "bitDepth": )" + value + R"(, "channels": )" + value
                               + R"(, "durationMs": )" + value + R"(, "sizeBytes": )" + value + "}");
        const auto info = loadTakeInfo (dir.sidecar ("n"));
        EXPECT_EQ (info.takeId, n.parses ? "id" : "n"); // a refused sidecar is named after its WAV
        // A refused sidecar leaves every field at 0, which is what its rows expect.
        for (const auto field : { info.sampleRate, info.bitDepth, info.channels, info.durationMs, info.sizeBytes })
            EXPECT_EQ (field, n.expected);
    }
}

TEST (TakeInfo, ExtremeAnchorValuesAreSkippedWithoutOverflow)
{
    const auto i64max = juce::String ("9223372036854775807");
    const auto i64min = juce::String ("-9223372036854775807");
    TakeFolder dir;
    // partStartSample at the bottom of the range: takeSample - partStart overflows.
    dir.writeTake ("a", sidecarWith (R"("musicTiming": {"alignment": "measured", "partStartSample": )" + i64min
                                     + R"(, "anchors": [[)" + i64max + R"(, 96000, 48000, 0, 0, true, 1e300],
                                                       [1e300, 96000, 48000, 0, 0, true, 0],
                                                       [1000, 1e300, 1e-300, 0, 0, true, 0],
                                                       [1000, "2e0", "48000", 0, 0, "yes", -1e300]]})"));
    // Every anchor in "a" is skipped, because each take sample, 1e300 among them, minus this
    // partStartSample lies beyond the int64 range.
    const auto info = loadTakeInfo (dir.sidecar ("a"));
    EXPECT_TRUE (info.anchors.empty());

    // With partStartSample 1000, both anchors stay, at frames 500 and 600.
    dir.writeTake ("b", sidecarWith (timing ("measured", R"([1500, 96000, 48000, 0, 0, "yes", -1e300], [1600, 96000, 48000, 0, 0, 1e300, 1e300])")));
    const auto ok = loadTakeInfo (dir.sidecar ("b"));
    ASSERT_EQ (ok.anchors.size(), 2u);
    EXPECT_EQ (ok.anchors[0].takeFrame, 500);
    // Values in the playing slot that are not booleans, the string "yes" and 1e300, count as
    // playing. Discontinuity clamps to the int64 limits instead of wrapping.
    EXPECT_TRUE (ok.anchors[0].playing);
    EXPECT_EQ (ok.anchors[0].discontinuity, std::numeric_limits<juce::int64>::min());
    EXPECT_TRUE (ok.anchors[1].playing);
    EXPECT_EQ (ok.anchors[1].discontinuity, std::numeric_limits<juce::int64>::max());
}

// Found by fuzzing JUCE's own parser, which reads such numbers with signed overflow: a stray
// byte it decodes as a quote, single-quoted strings. Neither is JSON.
TEST (TakeInfo, TextThatIsNotJsonIsNamedAfterTheWav)
{
    // Each text is refused, so the id falls back to the stem of the path given.
    const char* texts[] = {
        "{\"takeId\": \"id\", \"x\xa2: 99999999999999999999}",
        "{\"takeId\": \"id\", \"a\": ['\"', 99999999999999999999]}",
        "{\"takeId\": \"id\", \"a\": -\xea" "9223372036854775808}",
    };
    for (const auto* text : texts)
    {
        SCOPED_TRACE (text);
        // parseTakeInfo takes the text itself; the path, which need not exist, only supplies the
        // fallback name.
        EXPECT_EQ (parseTakeInfo (juce::File ("/nonexistent/stem.json"), juce::String::fromUTF8 (text)).takeId, "stem");
    }
}
} // namespace
} // namespace corvale
