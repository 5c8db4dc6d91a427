#include "plugin/core/MusicCueTap.h"
#include "../PluginTestSupport.h"
#include "platform/PrivateFiles.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

namespace corvale
{
namespace
{
using Position = juce::AudioPlayHead::PositionInfo;
using test::waitFor;

struct Slot
{
    std::int64_t timelineSample;
    double ppq, bpm, sampleRate;
    std::uint64_t discontinuity;
    std::int32_t frames;
    std::uint8_t isPlaying, hasTimeline;
    float left (int j) const { return samples[2 * j]; }
    float right (int j) const { return samples[2 * j + 1]; }
    const float* samples;
};

Position at (std::int64_t t, bool playing, std::optional<double> bpm = 120.0, double ppq = 0.0)
{
    Position p;
    p.setTimeInSamples (t);
    p.setIsPlaying (playing);
    if (bpm)
        p.setBpm (*bpm);
    p.setPpqPosition (ppq);
    return p;
}

unsigned modeOf (const juce::File& f)
{
    struct stat info {};
    return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? static_cast<unsigned> (info.st_mode & 0777) : 0u;
}

TEST (CueTapFolder, AnExistingFolderOfOursIsTightened)
{
    const test::ScratchFolder root { "corvale-cue" };
    const auto corvale = juce::File (root.path().string()).getChildFile ("Corvale");
    ASSERT_TRUE (corvale.createDirectory());
    ASSERT_EQ (::chmod (corvale.getFullPathName().toRawUTF8(), 0755), 0);
    {
        MusicCueTap tap (corvale);
        ASSERT_TRUE (waitFor ([&tap] { return tap.isActive(); }));
        EXPECT_EQ (modeOf (corvale), 0700);
        EXPECT_EQ (modeOf (tap.getCueFile()), 0600);
    }
}

struct CueTapFixture : ::testing::Test
{
    test::ScratchFolder scratch { "corvale-cue" };
    juce::File folder { scratch.path().string() };
    std::unique_ptr<MusicCueTap> tap;
    std::unique_ptr<platform::SharedFileView> engineView; // the engine's side of the file

    void SetUp() override
    {
        tap = std::make_unique<MusicCueTap> (folder.getChildFile ("Corvale"));
        ASSERT_TRUE (waitFor ([this] { return tap->isActive(); }));
        // Mapped as the engine maps it: the file the tap made, never one made through the path.
        engineView = platform::SharedFileView::openExisting (tap->getCueFile().getFullPathName().toStdString(), cuetap::fileBytes, false).view;
        ASSERT_NE (engineView, nullptr) << "no cue file of the tap's at " << tap->getCueFile().getFullPathName();
        tap->setEnabled (true);
    }

    void TearDown() override
    {
        tap.reset();
        engineView.reset();
    }

    void* base() const { return engineView->data(); }
    std::uint64_t field (std::size_t offset) const { return cuetap::loadAcquire64 (base(), offset); }
    std::uint64_t writeIndex() const { return field (cuetap::writeIndexOffset); }

    Slot slot (std::uint64_t index) const
    {
        const auto* s = static_cast<const char*> (base()) + cuetap::slotOffset (index);
        using cuetap::readField;
        return { readField<std::int64_t> (s, cuetap::slotTimelineSampleOffset), readField<double> (s, cuetap::slotPpqOffset),
                 readField<double> (s, cuetap::slotBpmOffset), readField<double> (s, cuetap::slotSampleRateOffset),
                 readField<std::uint64_t> (s, cuetap::slotDiscontinuityOffset), readField<std::int32_t> (s, cuetap::slotFramesOffset),
                 readField<std::uint8_t> (s, cuetap::slotIsPlayingOffset), readField<std::uint8_t> (s, cuetap::slotHasTimelineOffset),
                 reinterpret_cast<const float*> (s + cuetap::slotSamplesOffset) };
    }

    // The engine consumed everything so far.
    void consumeAll() { cuetap::storeRelease64 (base(), cuetap::readIndexOffset, writeIndex()); }

    void feed (int frames, double rate, const juce::Optional<Position>& position, int channels = 2, int hostChannels = -1)
    {
        juce::AudioBuffer<float> buffer (channels, frames);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (c, i, static_cast<float> (i % 1000) / 1000.0f * (c == 0 ? 1.0f : -1.0f));
        tap->process (buffer, rate, position, hostChannels);
    }
};

TEST_F (CueTapFixture, FileIsCreatedInitialisedPublishedAndDeleted)
{
    const auto file = tap->getCueFile();
    EXPECT_TRUE (file.getFileName().matchesWildcard ("Cue-*", false));
    EXPECT_EQ (file.getFileName().length(), 36);
    EXPECT_TRUE (file.getFileName().substring (4).containsOnly ("0123456789abcdef"));
    EXPECT_EQ (file.getSize(), 1051696);
    // Owner-only: another local user must not read the host's audio.
    EXPECT_EQ (modeOf (file), 0600);
    EXPECT_EQ (modeOf (file.getParentDirectory()), 0700);
    EXPECT_TRUE (cuetap::isValidCueHeader (base()));
    EXPECT_EQ (writeIndex(), 0u);
    EXPECT_EQ (field (cuetap::readIndexOffset), 0u);
    EXPECT_EQ (field (cuetap::droppedBlocksOffset), 0u);
    for (const std::uint64_t k : { 0u, 63u })
    {
        const auto s = slot (k);
        EXPECT_EQ (s.timelineSample, -1);
        EXPECT_EQ (s.bpm, 120.0);
        EXPECT_EQ (s.sampleRate, 48000.0);
        EXPECT_EQ (s.frames, 0);
    }

    // The publisher carries the switch, its time and the level within 20 ms.
    const auto before = static_cast<std::uint64_t> (juce::Time::currentTimeMillis());
    tap->setEnabled (false);
    tap->setEnabled (true);
    tap->setLevel (0.5f);
    EXPECT_TRUE (waitFor ([&] { return cuetap::loadAcquireFloat (base(), cuetap::levelOffset) == 0.5f; }));
    EXPECT_TRUE (waitFor ([&] { return field (cuetap::enabledAtMsOffset) >= before; }));
    EXPECT_EQ (cuetap::loadAcquire8 (base(), cuetap::enabledOffset), 1);
    tap->setEnabled (false);
    EXPECT_TRUE (waitFor ([&] { return cuetap::loadAcquire8 (base(), cuetap::enabledOffset) == 0; }));

    tap->setEnabled (true);
    EXPECT_TRUE (waitFor ([&] { return cuetap::loadAcquire8 (base(), cuetap::enabledOffset) == 1; }));
    tap.reset();
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (cuetap::loadAcquire8 (base(), cuetap::enabledOffset), 0);
}

TEST_F (CueTapFixture, LargeBlocksAreCutIntoChunksOfAtMost2048Frames)
{
    struct Case
    {
        int frames;
        bool playing;
        std::vector<std::int32_t> chunks;
        std::vector<std::int64_t> times;
    };
    const std::vector<Case> cases {
        { 4096, true, { 2048, 2048 }, { 1000, 3048 } },
        { 5000, true, { 2048, 2048, 904 }, { 1000, 3048, 5096 } },
        { 5000, false, { 2048, 2048, 904 }, { 1000, 1000, 1000 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.frames);
        consumeAll();
        const auto first = writeIndex();
        feed (c.frames, 48000.0, at (1000, c.playing, 90.0, 4.0));
        ASSERT_EQ (writeIndex() - first, c.chunks.size());
        for (std::size_t k = 0; k < c.chunks.size(); ++k)
        {
            const auto s = slot (first + k);
            EXPECT_EQ (s.frames, c.chunks[k]);
            EXPECT_EQ (s.timelineSample, c.times[k]);
            EXPECT_EQ (s.isPlaying, c.playing ? 1 : 0);
            EXPECT_EQ (s.hasTimeline, 1);
            EXPECT_EQ (s.bpm, 90.0);
            EXPECT_DOUBLE_EQ (s.ppq, 4.0 + (c.playing ? 2048.0 * k / 48000.0 * 90.0 / 60.0 : 0.0));
            EXPECT_EQ (s.left (0), static_cast<float> ((2048 * k) % 1000) / 1000.0f);
            EXPECT_EQ (s.right (1), -s.left (1));
        }
    }
}

TEST_F (CueTapFixture, DiscontinuityCounterMarksEveryBreakInTheStream)
{
    struct Step
    {
        const char* name;
        std::function<void()> run;
        int added; // to the counter
    };
    const std::vector<Step> steps {
        { "first block", [&] { feed (512, 48000.0, at (96000 - 1024, true)); }, 1 },
        { "contiguous", [&] { feed (512, 48000.0, at (96000 - 512, true)); }, 0 },
        { "contiguous again", [&] { feed (512, 48000.0, at (96000, true)); }, 0 },
        { "jump back to 0", [&] { feed (512, 48000.0, at (0, true)); }, 1 },
        { "after the jump", [&] { feed (512, 48000.0, at (512, true)); }, 0 },
        { "stop", [&] { feed (512, 48000.0, at (1024, false)); }, 1 },
        { "stopped in place", [&] { feed (512, 48000.0, at (1024, false)); }, 0 },
        { "rate change", [&] { feed (512, 44100.0, at (1024, false)); }, 1 },
        { "same rate", [&] { feed (512, 44100.0, at (1024, false)); }, 0 },
        { "feed switched off and on", [&] { tap->setEnabled (false); tap->setEnabled (true); feed (512, 44100.0, at (1024, false)); }, 1 },
        { "start", [&] { feed (512, 44100.0, at (1024, true)); }, 1 },
        // Outside 8..192 kHz, not a number, no channels, feed off: nothing tapped, nothing counted.
        { "rate too low", [&] { feed (512, 7999.0, at (1536, true)); }, -1 },
        { "rate too high", [&] { feed (512, 192001.0, at (1536, true)); }, -1 },
        { "rate not a number", [&] { feed (512, std::numeric_limits<double>::quiet_NaN(), at (1536, true)); }, -1 },
        { "no channels", [&] { feed (512, 44100.0, at (1536, true), 2, 0); }, -1 },
        { "feed off", [&] { tap->setEnabled (false); feed (512, 44100.0, at (1536, true)); tap->setEnabled (true); }, -1 },
    };
    std::uint64_t counter = 1;
    juce::Thread::sleep (2); // re-enabling must restamp a different millisecond
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        consumeAll();
        const auto before = writeIndex();
        if (juce::String (step.name).contains ("switched"))
            juce::Thread::sleep (2);
        step.run();
        if (step.added < 0)
        {
            EXPECT_EQ (writeIndex(), before);
            continue;
        }
        ASSERT_EQ (writeIndex(), before + 1);
        counter += static_cast<std::uint64_t> (step.added);
        EXPECT_EQ (slot (before).discontinuity, counter);
    }
}

TEST_F (CueTapFixture, FullRingDropsAndCountsChunks)
{
    for (int k = 0; k < 65; ++k)
        feed (512, 48000.0, at (512 * k, true));
    EXPECT_EQ (writeIndex(), 64u);
    EXPECT_EQ (field (cuetap::droppedBlocksOffset), 1u);
    const auto last = slot (63).discontinuity;

    // The engine catches up: the next chunk carries the counter the drop raised.
    cuetap::storeRelease64 (base(), cuetap::readIndexOffset, 10);
    feed (512, 48000.0, at (512 * 65, true));
    EXPECT_EQ (writeIndex(), 65u);
    EXPECT_EQ (slot (64).discontinuity, last + 1);

    // A readIndex ahead of writeIndex is not a full ring.
    cuetap::storeRelease64 (base(), cuetap::readIndexOffset, 1000);
    feed (512, 48000.0, at (512 * 66, true));
    EXPECT_EQ (writeIndex(), 66u);
    EXPECT_EQ (field (cuetap::droppedBlocksOffset), 1u);
}

TEST_F (CueTapFixture, TempoAndPositionFallbacks)
{
    struct Case
    {
        const char* name;
        juce::Optional<Position> position;
        double bpm;
        std::int64_t timeline;
        std::uint8_t playing, hasTimeline;
        double ppq;
    };
    Position noTime;
    noTime.setIsPlaying (true);
    noTime.setBpm (100.0);
    const std::vector<Case> cases {
        { "tempo 0", at (0, false, 0.0, 2.0), 1.0, 0, 0, 1, 2.0 },
        { "tempo 2000", at (0, false, 2000.0, 2.0), 1000.0, 0, 0, 1, 2.0 },
        { "no tempo", at (0, false, std::nullopt, 2.0), 120.0, 0, 0, 1, 2.0 },
        { "tempo not finite", at (0, false, std::numeric_limits<double>::infinity(), 2.0), 120.0, 0, 0, 1, 2.0 },
        { "no time", noTime, 100.0, -1, 1, 0, 0.0 },
        { "no position", juce::nullopt, 120.0, -1, 0, 0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        consumeAll();
        const auto index = writeIndex();
        feed (256, 48000.0, c.position);
        const auto s = slot (index);
        EXPECT_EQ (s.bpm, c.bpm);
        EXPECT_EQ (s.timelineSample, c.timeline);
        EXPECT_EQ (s.isPlaying, c.playing);
        EXPECT_EQ (s.hasTimeline, c.hasTimeline);
        EXPECT_EQ (s.ppq, c.ppq);
        EXPECT_EQ (s.sampleRate, 48000.0);
    }
}

TEST_F (CueTapFixture, MonoInputFillsBothChannels)
{
    for (const auto& [channels, hostChannels] : { std::pair { 1, -1 }, std::pair { 2, 1 } })
    {
        consumeAll();
        const auto index = writeIndex();
        feed (512, 48000.0, at (0, false), channels, hostChannels);
        const auto s = slot (index);
        for (int j = 0; j < 512; ++j)
            ASSERT_EQ (s.right (j), s.left (j));
        EXPECT_GT (s.left (500), 0.4f);
    }
}

TEST (CueTapWithoutFolder, StaysInactiveAndWritesNothing)
{
    MusicCueTap tap { juce::File() };
    tap.setEnabled (true);
    juce::Thread::sleep (50);
    EXPECT_FALSE (tap.isActive());
    EXPECT_EQ (tap.getCueFile(), juce::File());
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    tap.process (buffer, 48000.0, at (0, true)); // no header: nothing to do
}

// The cue file as the engine would find it, read without mapping it (a view of a file that
// was cut short raises SIGBUS when touched): its size, whether its header is valid, and the
// slots written so far.
struct CueFileOnDisk
{
    juce::int64 size = 0;
    bool valid = false;
    std::uint64_t writeIndex = 0;
};

CueFileOnDisk readCueFile (const juce::File& file)
{
    CueFileOnDisk seen;
    seen.size = file.getSize();
    alignas (8) std::uint8_t header[cuetap::headerBytes] {};
    juce::FileInputStream in (file);
    if (in.openedOk() && in.read (header, sizeof (header)) == static_cast<int> (sizeof (header)))
    {
        seen.valid = cuetap::isValidCueHeader (header);
        seen.writeIndex = cuetap::readField<std::uint64_t> (header, cuetap::writeIndexOffset);
    }
    return seen;
}

// Another process of the user cuts the tap's file short or grows it (the audio thread's next
// store into a lost part would raise SIGBUS in the DAW), puts another file or a link in its
// place, removes it or changes its mode: the tap's next pass lets its view go and makes its
// own file again, aside, then in its place; what was put there is replaced, never followed.
TEST (CueTapFile, AFileNoLongerAsMadeIsLetGoAndMadeAgain)
{
    namespace fs = std::filesystem;
    const struct
    {
        const char* name;
        std::function<void (const juce::File&)> damage;
    } cases[] = {
        { "cut to nothing", [] (const juce::File& f) { fs::resize_file (f.getFullPathName().toStdString(), 0); } },
        { "cut inside the slots", [] (const juce::File& f) { fs::resize_file (f.getFullPathName().toStdString(), 100'000); } },
        { "grown in place", [] (const juce::File& f) { fs::resize_file (f.getFullPathName().toStdString(), 2 << 20); } },
        { "replaced", [] (const juce::File& f)
          {
              const auto other = f.getSiblingFile ("other");
              other.replaceWithData (std::string (cuetap::fileBytes, '\x55').data(), cuetap::fileBytes);
              ASSERT_TRUE (other.moveFileTo (f));
          } },
        { "a link to a same-size copy", [] (const juce::File& f)
          {
              const auto copy = f.getSiblingFile ("copy").getFullPathName().toStdString();
              fs::copy_file (f.getFullPathName().toStdString(), copy);
              ASSERT_TRUE (f.deleteFile());
              fs::create_symlink (copy, f.getFullPathName().toStdString());
          } },
        { "mode 000", [] (const juce::File& f) { fs::permissions (f.getFullPathName().toStdString(), fs::perms::none); } },
        { "removed", [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); } },
    };
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const test::ScratchFolder scratch { "corvale-cue" };
        MusicCueTap tap (juce::File (scratch.path().string()).getChildFile ("Corvale"));
        ASSERT_TRUE (waitFor ([&] { return tap.isActive(); }));
        tap.setEnabled (true);
        for (int b = 0; b < 3; ++b)
            tap.process (buffer, 48000.0, at (b * 512, true));
        const auto file = tap.getCueFile();
        ASSERT_EQ (readCueFile (file).writeIndex, 3u);

        // The audio thread is kept out until the tap has its file back.
        c.damage (file);
        ASSERT_TRUE (waitFor ([&]
        {
            const auto seen = readCueFile (file);
            return ! fs::is_symlink (file.getFullPathName().toStdString()) && seen.size == static_cast<juce::int64> (cuetap::fileBytes)
                   && seen.valid && seen.writeIndex == 0 && modeOf (file) == 0600;
        }, std::chrono::milliseconds (3000))) << "the tap's file made again";
        ASSERT_TRUE (waitFor ([&] { return tap.isActive(); }));
        tap.process (buffer, 48000.0, at (3 * 512, true));
        EXPECT_EQ (readCueFile (file).writeIndex, 1u) << "the feed goes on in the new file";
        const auto copy = file.getSiblingFile ("copy");
        if (copy.exists())
        {
            EXPECT_EQ (readCueFile (copy).writeIndex, 3u) << "the link's target is left alone";
        }
        const auto names = file.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*");
        for (const auto& name : names)
            EXPECT_FALSE (name.getFileName().startsWith (".")) << "nothing made aside is left: " << name.getFileName();
    }
}

// Words written over the tap's header: the next publisher pass puts back its magic, version
// and live settings, and the feed goes on.
TEST_F (CueTapFixture, WordsOverTheHeaderAreUndoneByTheNextPass)
{
    tap->setLevel (0.5f);
    feed (512, 48000.0, at (0, true));
    ASSERT_TRUE (waitFor ([&] { return cuetap::loadAcquireFloat (base(), cuetap::levelOffset) == 0.5f; }));
    const auto switchedOnAt = field (cuetap::enabledAtMsOffset);
    std::mt19937_64 random (11);
    for (std::size_t offset = 0; offset < cuetap::headerBytes; offset += 8)
        cuetap::storeRelease64 (base(), offset, random());
    ASSERT_FALSE (cuetap::isValidCueHeader (base()));

    ASSERT_TRUE (waitFor ([&] { return cuetap::isValidCueHeader (base()); }, std::chrono::milliseconds (2000)));
    EXPECT_EQ (cuetap::loadAcquireFloat (base(), cuetap::levelOffset), 0.5f);
    EXPECT_EQ (field (cuetap::enabledAtMsOffset), switchedOnAt);
    EXPECT_EQ (cuetap::loadAcquire8 (base(), cuetap::enabledOffset), 1);

    // The engine's reader finds its place again at the writer; the tap writes on from there.
    consumeAll();
    const auto before = writeIndex();
    feed (512, 48000.0, at (512, true));
    EXPECT_EQ (writeIndex(), before + 1);
}

// Where the file cannot be made (what a full disk does, with a plain file in the folder's
// place instead) the tap has none and writes nothing; it tries again every second, and at once
// when the feed is switched on. Whatever is at its path then is never removed.
TEST (CueTapFile, ATapWithoutAFileWritesNothingAndTriesAgainEverySecond)
{
    const test::ScratchFolder scratch { "corvale-cue" };
    const auto folder = juce::File (scratch.path().string()).getChildFile ("Corvale");
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));
    MusicCueTap tap (folder);
    juce::Thread::sleep (100);
    EXPECT_FALSE (tap.isActive());
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    tap.setEnabled (true); // a try at once, which fails too
    juce::Thread::sleep (200);
    tap.process (buffer, 48000.0, at (0, true)); // no file: nothing to do
    EXPECT_FALSE (tap.isActive());
    EXPECT_FALSE (tap.getCueFile().exists());

    // No switch-on: the next try a second later finds the folder can be made.
    ASSERT_TRUE (folder.deleteFile());
    ASSERT_TRUE (waitFor ([&] { return tap.isActive(); }, std::chrono::milliseconds (2500)));
    EXPECT_EQ (tap.getCueFile().getSize(), static_cast<juce::int64> (cuetap::fileBytes));
    tap.process (buffer, 48000.0, at (512, true));
    EXPECT_EQ (readCueFile (tap.getCueFile()).writeIndex, 1u);
}

// A folder put at the tap's path cannot be replaced: the tap makes nothing, removes nothing
// (neither while it tries nor when it goes) and has its file again once the folder is gone.
TEST (CueTapFile, OnlyAFileTheTapMadeIsEverRemoved)
{
    const test::ScratchFolder scratch { "corvale-cue" };
    const auto folder = juce::File (scratch.path().string()).getChildFile ("Corvale");
    juce::File cueFile;
    {
        MusicCueTap tap (folder);
        ASSERT_TRUE (waitFor ([&] { return tap.isActive(); }));
        cueFile = tap.getCueFile();
        ASSERT_TRUE (cueFile.deleteFile());
        ASSERT_TRUE (cueFile.createDirectory());
        ASSERT_TRUE (waitFor ([&] { return ! tap.isActive(); }));
        juce::Thread::sleep (1200); // at least one more try
        tap.setEnabled (true);      // and one at once
        juce::Thread::sleep (100);
        EXPECT_FALSE (tap.isActive());
        EXPECT_TRUE (cueFile.isDirectory()) << "what another process put there stays";
    }
    EXPECT_TRUE (cueFile.isDirectory()) << "not removed when the tap goes either";

    ASSERT_TRUE (cueFile.deleteRecursively());
    {
        MusicCueTap tap (folder);
        ASSERT_TRUE (waitFor ([&] { return tap.isActive(); }));
        cueFile = tap.getCueFile();
        // Another file in its place when the tap goes: the tap made the one that is gone.
        tap.stopThread (-1); // no pass makes the tap's file again meanwhile
        const auto other = cueFile.getSiblingFile ("other");
        ASSERT_TRUE (other.replaceWithText ("someone else's"));
        ASSERT_TRUE (other.moveFileTo (cueFile));
    }
    EXPECT_EQ (cueFile.loadFileAsString(), "someone else's");
}

// Run by the end-to-end full-disk test: the app-data folder is a small file system kept full
// by the file CORVALE_E2E_FULL_DISK names. Skipped when run alone.
TEST (CueTapOnAFullDisk, HasNoFileUntilThereIsSpaceAgain)
{
    const char* filler = std::getenv ("CORVALE_E2E_FULL_DISK");
    if (filler == nullptr)
        GTEST_SKIP() << "run by the end-to-end full-disk test";
    const juce::File fillerFile (filler);
    const auto folder = fillerFile.getParentDirectory().getChildFile ("Corvale");
    const auto cueFiles = [&] { return folder.findChildFiles (juce::File::findFiles, false, "Cue-*").size(); };

    const auto anyFiles = [&] { return folder.findChildFiles (juce::File::findFiles, false, "*").size(); };

    MusicCueTap tap (folder);
    tap.setEnabled (true); // a switch-on tries again, on the still full disk
    juce::Thread::sleep (1300); // and so does the tap itself, a second later
    EXPECT_FALSE (tap.isActive());
    EXPECT_EQ (anyFiles(), 0) << "no part-made file, not even one made aside";
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    tap.process (buffer, 48000.0, at (0, true)); // no file: nothing to do

    // Space freed: the tap has its file within about a second, without a new switch-on.
    ASSERT_TRUE (fillerFile.deleteFile());
    ASSERT_TRUE (waitFor ([&] { return tap.isActive(); }, std::chrono::milliseconds (3000)));
    EXPECT_EQ (cueFiles(), 1);
    EXPECT_EQ (tap.getCueFile().getSize(), static_cast<juce::int64> (cuetap::fileBytes));
    struct stat info {};
    ASSERT_EQ (::stat (tap.getCueFile().getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_GE (static_cast<std::uint64_t> (info.st_blocks) * 512, cuetap::fileBytes) << "allocated, not sparse";
    tap.process (buffer, 48000.0, at (512, true));
    EXPECT_EQ (readCueFile (tap.getCueFile()).writeIndex, 1u);
}

// The processor hands the cue tap what the host sent: with a mono input and a stereo output
// the right output channel is cleared first, yet the cue carries the input on both sides.
TEST (ProcessorCueTap, MonoInputWithStereoOutputIsTappedAsTheHostSentIt)
{
    EngineSupervisor supervisor { test::quietSupervisor() };
    CorvalePluginAudioProcessor processor ([&]() -> EngineSupervisor& { return supervisor; });
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (processor.setBusesLayout (layout));
    processor.setRateAndBufferSizeDetails (48000.0, 512); // as the host's wrapper does
    processor.prepareToPlay (48000.0, 512);
    auto& tap = processor.musicCueTap;
    ASSERT_TRUE (waitFor ([&] { return tap.isActive(); }));
    tap.setEnabled (true);
    juce::MemoryMappedFile view (tap.getCueFile(), juce::MemoryMappedFile::readOnly, false);
    ASSERT_NE (view.getData(), nullptr);

    juce::AudioBuffer<float> buffer (2, 512);
    for (int i = 0; i < 512; ++i)
    {
        buffer.setSample (0, i, 0.5f * std::sin (0.1f * i));
        buffer.setSample (1, i, 0.25f); // whatever the host left in the output-only channel
    }
    const auto input = buffer;
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    ASSERT_EQ (cuetap::loadAcquire64 (view.getData(), cuetap::writeIndexOffset), 1u);
    const auto* samples = reinterpret_cast<const float*> (static_cast<const char*> (view.getData()) + cuetap::slotOffset (0) + cuetap::slotSamplesOffset);
    for (int j = 0; j < 512; ++j)
    {
        ASSERT_EQ (samples[2 * j], input.getSample (0, j));
        ASSERT_EQ (samples[2 * j + 1], input.getSample (0, j));
        ASSERT_EQ (buffer.getSample (1, j), 0.0f);
    }
    processor.releaseResources();
}
} // namespace
} // namespace corvale
