/*
 * Checks how host time maps to a position in a take and how the renderer plays that take in step
 * with the host. The mapping cases hand anchor lists straight to mapHostSecondsToTakeFrame. The
 * renderer tests write a ramp WAV whose sample values encode their own frame, set it on a
 * TakeSyncRenderer, and wait until hasPreparedTake reports true. They then check each rendered
 * sample against the frame it should come from. A background thread fills the renderer's cache, so
 * renderAt retries until sound appears.
 */
#include "plugin/core/TakeSyncRenderer.h"
#include "TakeFolder.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace corvale;

namespace
{
// The anchor always runs at 48 kHz, and its fourth field is 0 in every case here.
TakeAnchor anchor (juce::int64 frame, double hostSeconds, bool playing = true)
{
    return { frame, hostSeconds, 48000.0, 0, playing };
}

TEST (TakeSyncMapping, AnchorsDecideThePosition)
{
    const std::vector<TakeAnchor> two = { anchor (0, 10.0), anchor (48000, 20.0) };
    const std::vector<TakeAnchor> paused = { anchor (0, 10.0, false), anchor (48000, 20.0) };
    struct Case
    {
        const char* name;
        const std::vector<TakeAnchor>* anchors;
        double hostSeconds;
        juce::int64 totalFrames;
        std::optional<double> expected;
    };
    // Each expected frame is the anchor's frame plus the seconds past its host time times 48000.
    // For example, 10.5 s is 0.5 s past frame 0, which gives 24000. At 19.9 s the first stretch
    // would have reached frame 475200, beyond the next anchor's 48000, so no value is expected. At
    // 20.99 s the position is 48000 + 47520 = 95520, still under the 96000 total.
    const Case cases[] = {
        { "inside the first stretch", &two, 10.5, 96000, 24000.0 },
        { "first stretch would run past the next anchor", &two, 19.9, 96000, std::nullopt },
        { "second anchor applies at its own time", &two, 20.0, 96000, 48000.0 },
        { "before every anchor", &two, 9.0, 96000, std::nullopt },
        { "past the end of the take", &two, 21.0, 96000, std::nullopt },
        { "a paused anchor never plays", &paused, 10.5, 96000, std::nullopt },
        { "last stretch runs to the end", &two, 20.99, 96000, 48000.0 + 0.99 * 48000 },
    };
    for (const auto& c : cases)
    {
        const auto got = mapHostSecondsToTakeFrame (*c.anchors, c.hostSeconds, 48000.0, c.totalFrames);
        // Presence is checked first, so the numeric comparison below only runs when both sides
        // hold a value.
        ASSERT_EQ (got.has_value(), c.expected.has_value()) << c.name;
        if (got)
        {
            EXPECT_NEAR (*got, *c.expected, 1e-6) << c.name;
        }
    }
}

// A take whose sample k holds k / 100000 (left) and -k / 100000 (right), so any rendered
// value tells which take position it came from.
juce::File writeRampTake (const juce::File& file, double rate, int channels, int frames)
{
    juce::WavAudioFormat wav;
    juce::AudioBuffer<float> audio (channels, frames);
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c)
            audio.setSample (c, k, (c == 0 ? 1.0f : -1.0f) * static_cast<float> (k) / 100000.0f);
    std::unique_ptr<juce::FileOutputStream> out (file.createOutputStream());
    // At 32 bits the ramp's step of 1e-5 per frame stays resolvable within the 1e-6 and 1e-5
    // tolerances below; 16-bit steps would be coarser than that.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out.get(), rate, static_cast<unsigned> (channels), 32, {}, 0));
    // The writer now owns the stream. Releasing it here avoids deleting the stream twice.
    out.release();
    writer->writeFromAudioSampleBuffer (audio, 0, frames);
    return file;
}

// Renders one block, giving the renderer thread time to cache the blocks around it first.
juce::AudioBuffer<float> renderAt (TakeSyncRenderer& renderer, int channels, double hostRate, juce::int64 time, int samples = 512)
{
    juce::AudioBuffer<float> out (channels, samples);
    // The loop tries up to 50 times, 10 ms apart. It stops at the first block with any nonzero
    // sample, or after attempt 41, so a test that expects silence still finishes in about 0.4 s.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        out.clear();
        renderer.process (out, hostRate, time, true);
        if (out.getMagnitude (0, samples) > 0.0f || attempt > 40)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    // One more render into a cleared buffer makes the result a single fresh block.
    out.clear();
    renderer.process (out, hostRate, time, true);
    return out;
}

struct RendererFixture : ::testing::Test
{
    TakeFolder folder;
    TakeSyncRenderer renderer;

    void load (const TakeInfo& take, double hostSeconds)
    {
        renderer.setTake (take, hostSeconds);
        // If this assertion fails it leaves only this helper, and the calling test goes on.
        ASSERT_TRUE (corvale::test::waitFor ([&] { return renderer.hasPreparedTake(); }));
    }
};

TEST_F (RendererFixture, TakeWithoutTimingStartsWhereTheHostStoodAtLoad)
{
    TakeInfo take;
    take.wavFile = writeRampTake (folder.wav ("a"), 48000, 1, 96000);
    renderer.setEnabled (true);
    load (take, 12.5);

    // This time is 10 s, before the 12.5 s where the host stood at load, so the take has not
    // begun.
    const auto before = renderAt (renderer, 2, 48000, 10 * 48000);
    EXPECT_EQ (before.getMagnitude (0, 512), 0.0f);

    // 12 × 48000 + 24000 = 600000 samples, which is exactly 12.5 s. Adding 1000 puts the block at
    // take frame 1000, so sample j should hold (1000 + j) / 100000.
    const auto out = renderAt (renderer, 2, 48000, 12 * 48000 + 24000 + 1000);
    for (int j = 0; j < 512; j += 37)
        for (int c = 0; c < 2; ++c) // a mono take feeds both channels
            EXPECT_NEAR (out.getSample (c, j), (1000 + j) / 100000.0f, 1e-6f) << j;

    // Once disabled, the renderer adds nothing even at a time where the take has sound.
    renderer.setEnabled (false);
    juce::AudioBuffer<float> silent (2, 512);
    silent.clear();
    renderer.process (silent, 48000, 12 * 48000 + 24000 + 1000, true);
    EXPECT_EQ (silent.getMagnitude (0, 512), 0.0f);
}

TEST_F (RendererFixture, ResamplesAndMapsChannels)
{
    TakeInfo take;
    take.wavFile = writeRampTake (folder.wav ("b"), 44100, 2, 88200);
    // There is a single playing anchor: take frame 0 at host 1.0 s, counted at the take's 44.1
    // kHz.
    take.anchors = { { 0, 1.0, 44100.0, 0, true } };
    renderer.setEnabled (true);
    load (take, 0.0);

    // At host 1.5 s the take is at frame 22050 and advances 0.91875 frames per output sample.
    const auto out = renderAt (renderer, 6, 48000, 72000);
    for (int j = 0; j < 512; j += 41)
    {
        const double p = 22050.0 + j * 44100.0 / 48000.0;
        EXPECT_NEAR (out.getSample (0, j), p / 100000.0, 1e-5) << j;
        for (int c = 1; c < 6; ++c) // channels past the first take the take's right channel
            EXPECT_NEAR (out.getSample (c, j), -p / 100000.0, 1e-5) << j;
    }
}

TEST_F (RendererFixture, NothingWithoutPlayOrAtImpossibleRates)
{
    TakeInfo take;
    take.wavFile = writeRampTake (folder.wav ("c"), 48000, 1, 48000);
    take.anchors = { anchor (0, 0.0) };
    renderer.setEnabled (true);
    load (take, 0.0);
    // Filling the cache first makes sure the silence below comes from the rate or the stopped
    // transport, not from an empty cache.
    renderAt (renderer, 1, 48000, 1000); // let the cache fill

    // Each probe rate lies just outside 8 kHz to 192 kHz, or is not a number.
    for (const double rate : { 0.0, 7999.0, 192001.0, std::nan ("") })
    {
        juce::AudioBuffer<float> out (1, 256);
        out.clear();
        renderer.process (out, rate, 1000, true);
        EXPECT_EQ (out.getMagnitude (0, 256), 0.0f) << rate;
    }
    juce::AudioBuffer<float> stopped (1, 256);
    stopped.clear();
    // The last argument is false, meaning the host is not playing, so nothing is rendered even at
    // a valid rate.
    renderer.process (stopped, 48000, 1000, false);
    EXPECT_EQ (stopped.getMagnitude (0, 256), 0.0f);
}
} // namespace
