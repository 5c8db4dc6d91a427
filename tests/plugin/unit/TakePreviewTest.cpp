#include "plugin/core/PluginProcessor.h"
#include "../PluginTestSupport.h"
#include "TakeFolder.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace corvale
{
namespace
{
void writeTone (const juce::File& file, double seconds)
{
    juce::WavAudioFormat wav;
    const int frames = static_cast<int> (seconds * 48000);
    juce::AudioBuffer<float> audio (1, frames);
    for (int k = 0; k < frames; ++k)
        audio.setSample (0, k, 0.5f * std::sin (2.0f * juce::MathConstants<float>::pi * 440.0f * k / 48000.0f));
    std::unique_ptr<juce::FileOutputStream> out (file.createOutputStream());
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out.get(), 48000, 1, 16, {}, 0));
    out.release();
    writer->writeFromAudioSampleBuffer (audio, 0, frames);
}

struct PreviewFixture : ::testing::Test
{
    TakeFolder folder;
    EngineSupervisor supervisor { test::quietSupervisor() };
    std::unique_ptr<CorvalePluginAudioProcessor> processor =
        std::make_unique<CorvalePluginAudioProcessor> ([this]() -> EngineSupervisor& { return supervisor; });

    void SetUp() override { processor->takeLibrary.setFolder (folder.folder); }

    // A take stored the way the engine stores it: names start with the time, so a later
    // `createdAtMs` lists first.
    void addTake (const juce::String& id, juce::int64 createdAtMs, bool readable = true)
    {
        const auto stem = juce::String (createdAtMs).paddedLeft ('0', 12) + "_" + id;
        if (readable)
            writeTone (folder.wav (stem), 1.0);
        else
            folder.wav (stem).replaceWithText ("not audio");
        folder.sidecar (stem).replaceWithText (R"({"takeId":")" + id + R"(","title":")" + id
                                               + R"(","sampleRate":48000,"bitDepth":16,"channels":1,"createdAt":)"
                                               + juce::String (createdAtMs) + "}");
    }

    void waitForTakes (std::size_t count)
    {
        processor->takeLibrary.requestRescan();
        test::waitFor ([&] { return processor->takeLibrary.getTakes().size() >= count; }, std::chrono::milliseconds (4000));
        ASSERT_EQ (processor->takeLibrary.getTakes().size(), count);
        processor->handleAsyncUpdate();
    }

    static void restoreLastTake (CorvalePluginAudioProcessor& p, const juce::String& id, bool autoLoad)
    {
        juce::MemoryBlock block;
        juce::XmlElement xml ("CORVALE_SETTINGS");
        xml.setAttribute ("autoLoad", autoLoad ? "1" : "0");
        xml.setAttribute ("lastTakeId", id);
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        p.setStateInformation (block.getData(), (int) block.getSize());
    }

    // Runs blocks until the preview's read-ahead delivers sound; returns the last block's level.
    float playBlocks (int blocks)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        float level = 0.0f;
        for (int b = 0; b < blocks; ++b)
        {
            buffer.clear();
            processor->processBlock (buffer, midi);
            level = buffer.getRMSLevel (0, 0, 512);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
        return level;
    }

    // Blocks until one sounds, as a host's would: the read-ahead thread fills the preview's
    // buffer in its own time, and a busy machine may give it none for a while. Silent blocks
    // are followed by a pause, so the take (a second long) lasts for seconds of waiting.
    float playUntilHeard()
    {
        constexpr int maxBlocks = 60; // 0.64 s of the take
        float level = 0.0f;
        for (int b = 0; b < maxBlocks && level <= 0.2f; ++b)
        {
            level = playBlocks (1);
            if (level <= 0.2f)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
        return level;
    }
};

TEST_F (PreviewFixture, AutoLoadTakesTheNewestOnceAndRespectsAManualChoice)
{
    addTake ("old", 1000);
    waitForTakes (1);
    EXPECT_EQ (processor->getCurrentTake().takeId, "old");

    addTake ("new", 2000);
    waitForTakes (2);
    EXPECT_EQ (processor->getCurrentTake().takeId, "new");

    // The producer picks the older take by hand; a rescan with nothing new keeps it.
    processor->loadTake (processor->takeLibrary.getTakes().back());
    processor->handleAsyncUpdate();
    EXPECT_EQ (processor->getCurrentTake().takeId, "old");

    addTake ("newest", 3000);
    waitForTakes (3);
    EXPECT_EQ (processor->getCurrentTake().takeId, "newest");
}

TEST_F (PreviewFixture, AutoLoadOffLoadsNothing)
{
    processor->autoLoad = false;
    addTake ("a", 1000);
    waitForTakes (1);
    EXPECT_TRUE (processor->getCurrentTake().takeId.isEmpty());
    processor->autoLoad = true; // switching it on does not load a take already seen
    processor->handleAsyncUpdate();
    EXPECT_TRUE (processor->getCurrentTake().takeId.isEmpty());
}

TEST_F (PreviewFixture, RememberedTakeWinsAndAForgottenOneFallsBackToTheNewest)
{
    addTake ("remembered", 1000);
    addTake ("newer", 2000);
    restoreLastTake (*processor, "remembered", true);
    waitForTakes (2);
    EXPECT_EQ (processor->getCurrentTake().takeId, "remembered");

    // Forgotten only once a complete scan after the restore has not found it.
    restoreLastTake (*processor, "deleted", true);
    // The processor's change messages are delivered by hand while waiting.
    test::waitFor ([&] { processor->handleAsyncUpdate(); return processor->getPendingTakeId().isEmpty(); },
                   std::chrono::milliseconds (2000), std::chrono::milliseconds (10));
    EXPECT_EQ (processor->getCurrentTake().takeId, "newer");
    EXPECT_TRUE (processor->getPendingTakeId().isEmpty());
}

TEST_F (PreviewFixture, PlayStopAndRestart)
{
    addTake ("tone", 1000);
    waitForTakes (1);
    processor->prepareToPlay (48000, 512);

    processor->startPreview();
    EXPECT_GT (playUntilHeard(), 0.2f); // a 0.5 sine reaches about 0.35 RMS
    EXPECT_TRUE (processor->isPreviewPlaying());
    EXPECT_GT (processor->getPreviewPositionSeconds(), 0.0);

    processor->stopPreview();
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    buffer.clear();
    processor->processBlock (buffer, midi); // the faded block
    EXPECT_LT (std::abs (buffer.getSample (0, 511)), 0.01f);
    EXPECT_EQ (playBlocks (2), 0.0f);

    processor->startPreview(); // Stop then Play starts again from the beginning
    EXPECT_LT (processor->getPreviewPositionSeconds(), 0.05);
    EXPECT_GT (playUntilHeard(), 0.2f);
}

TEST_F (PreviewFixture, UnreadableTakeCannotPlay)
{
    addTake ("broken", 1000, false);
    waitForTakes (1);
    EXPECT_TRUE (processor->getCurrentTake().unreadable);
    processor->prepareToPlay (48000, 512);
    processor->startPreview();
    EXPECT_FALSE (processor->isPreviewPlaying());
    EXPECT_EQ (playBlocks (3), 0.0f);
}

TEST_F (PreviewFixture, PreviewThatRunsOutEndsWithoutTheTransportAndPlayStartsOver)
{
    addTake ("tone", 1000);
    waitForTakes (1);
    processor->prepareToPlay (48000, 512);
    processor->startPreview();
    EXPECT_GT (playUntilHeard(), 0.2f);

    // One second of audio: well past it the preview has ended on its own.
    for (int i = 0; i < 100 && processor->isPreviewPlaying(); ++i)
        playBlocks (5);
    EXPECT_FALSE (processor->isPreviewPlaying());
    EXPECT_EQ (playBlocks (3), 0.0f);

    processor->startPreview();
    EXPECT_TRUE (processor->isPreviewPlaying());
    EXPECT_LT (processor->getPreviewPositionSeconds(), 0.05);
    EXPECT_GT (playUntilHeard(), 0.2f);
}
} // namespace
} // namespace corvale
