#include "plugin/core/LiveMicMonitorSource.h"

#include "TestRing.h"
#include "platform/MonotonicClock.h"
#include "shared/LiveMicLatencyModes.h"
#include "shared/LiveMicReaderStamp.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include <sys/stat.h>

namespace corvale
{
namespace
{
using test::TestRing;
using test::waitFor;

struct MonitorFixture : ::testing::Test
{
    test::ScratchFolder scratch { "corvale-monitor" };
    juce::File folder { scratch.path().string() };
    juce::File ringFile = folder.getChildFile ("Corvale/LiveMicRingBuffer");

    static void startPlaying (LiveMicMonitorSource& monitor, double rate, int block = 512)
    {
        monitor.monitorEnabled = true;
        monitor.setGainDb (0.0f);
        monitor.prepareToPlay (block, rate);
    }

    // The monitor maps the ring, the phone starts session `generation`, the host plays.
    static void startLive (LiveMicMonitorSource& monitor, TestRing& ring, std::uint64_t generation, double rate, int block = 512)
    {
        ASSERT_TRUE (waitFor ([&] { return monitor.isIpcValid(); }));
        ring.startSession (generation);
        startPlaying (monitor, rate, block);
    }

    // Runs `seconds` of host time in blocks; the writer adds 48,000 × (1 + skew) frames per
    // host second. Returns the output of channel 0; `beforeBlock` runs after each write,
    // when the backlog is what the block will find.
    static std::vector<float> play (LiveMicMonitorSource& monitor, TestRing& ring, double rate, double seconds,
                                    double skew = 0.0, int block = 512, const std::function<void()>& beforeBlock = {})
    {
        juce::AudioBuffer<float> buffer (2, block);
        std::vector<float> out;
        const auto blocks = static_cast<long> (seconds * rate / block);
        out.reserve (static_cast<std::size_t> (blocks * block));
        double owed = 0.0;
        for (long b = 0; b < blocks; ++b)
        {
            owed += 48000.0 * (1.0 + skew) * block / rate;
            const auto frames = static_cast<std::uint64_t> (owed);
            owed -= static_cast<double> (frames);
            ring.writeTone (frames);
            if (beforeBlock)
                beforeBlock();
            monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
            for (int i = 0; i < block; ++i)
            {
                EXPECT_EQ (buffer.getSample (0, i), buffer.getSample (1, i));
                out.push_back (buffer.getSample (0, i));
            }
        }
        return out;
    }
};

TEST_F (MonitorFixture, StatusTextFollowsTheRingFile)
{
    struct Case
    {
        const char* name;
        std::function<void (TestRing*&)> make;
        const char* status;
        bool valid;
    };
    std::unique_ptr<TestRing> keep;
    TestRing* ring = nullptr;
    const std::vector<Case> cases {
        { "missing", [] (TestRing*&) {}, "IPC missing", false },
        { "one byte long", [&] (TestRing*& r) { keep = std::make_unique<TestRing> (ringFile, liveMicRing::fileSize + 1); r = keep.get(); }, "IPC size mismatch", false },
        { "wrong magic", [&] (TestRing*& r) { keep = std::make_unique<TestRing> (ringFile); r = keep.get(); r->h->magic[0] = 'X'; }, "IPC unmapped", false },
        { "wrong version", [&] (TestRing*& r) { keep = std::make_unique<TestRing> (ringFile); r = keep.get(); r->h->version = 2; }, "IPC unmapped", false },
        { "other rate", [&] (TestRing*& r) { keep = std::make_unique<TestRing> (ringFile); r = keep.get(); r->h->sampleRate = 44100; }, "IPC sample-rate mismatch", false },
        { "ready", [&] (TestRing*& r) { keep = std::make_unique<TestRing> (ringFile); r = keep.get(); std::strcpy (r->h->routeType, "wifi_lan"); }, "IPC ready", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        keep.reset();
        ringFile.deleteFile();
        ring = nullptr;
        c.make (ring);
        LiveMicMonitorSource monitor (ringFile);
        if (ring != nullptr && ringFile.getSize() == (juce::int64) liveMicRing::fileSize && juce::String (c.status) != "IPC unmapped")
            ASSERT_TRUE (waitFor ([&] { return monitor.getIpcStatusText() != "IPC unmapped"; }));
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        EXPECT_EQ (monitor.getIpcStatusText(), c.status);
        EXPECT_EQ (monitor.isIpcValid(), c.valid);
        EXPECT_EQ (monitor.getIpcFileSize(), ring == nullptr ? 0 : ringFile.getSize());
        if (c.valid)
        {
            EXPECT_EQ (monitor.getRouteType(), "wifi_lan");
        }
        else if (monitor.getIpcStatusText() != "IPC sample-rate mismatch")
        {
            EXPECT_EQ (monitor.getRouteType(), "unknown");
        }

        // Whatever the file, the output of a live ring that fails the test is silence.
        if (ring != nullptr)
            ring->startSession (1);
        startPlaying (monitor, 48000.0);
        std::vector<float> out;
        if (ring != nullptr)
            out = play (monitor, *ring, 48000.0, 0.5);
        const bool anySound = std::any_of (out.begin(), out.end(), [] (float s) { return s != 0.0f; });
        EXPECT_EQ (anySound, c.valid);
    }
}

TEST_F (MonitorFixture, MapsTheRingOnceTheEngineCreatesIt)
{
    LiveMicMonitorSource monitor (ringFile);
    EXPECT_EQ (monitor.getIpcStatusText(), "IPC missing");
    EXPECT_EQ (monitor.getReportedSampleRate(), 48000);
    TestRing ring (ringFile);
    monitor.wakeWatcher();
    EXPECT_TRUE (waitFor ([&] { return monitor.isIpcValid(); }));
    EXPECT_EQ (monitor.getIpcVersion(), 3u);
}

// A test whose ring cannot be made fails saying why, before anything writes through a view
// that does not exist; and the ring is the engine's kind of file, made without a map by path.
TEST_F (MonitorFixture, TheTestsRingIsTheEnginesKindOfFileOrSaysWhyNot)
{
    const auto message = [] (const juce::File& file) -> std::string
    {
        try
        {
            TestRing ring (file);
        }
        catch (const std::runtime_error& e)
        {
            return e.what();
        }
        return {};
    };
    ASSERT_TRUE (folder.getChildFile ("Blocked").replaceWithText ("a plain file where the folder goes"));
    const auto blocked = message (folder.getChildFile ("Blocked/LiveMicRingBuffer"));
    EXPECT_NE (blocked.find ("cannot make the folder of"), std::string::npos) << blocked;
    const auto tooLong = message (folder.getChildFile (std::string (300, 'r')));
    EXPECT_NE (tooLong.find (std::strerror (ENAMETOOLONG)), std::string::npos) << tooLong;

    TestRing ring (ringFile);
    struct stat info {};
    ASSERT_EQ (::lstat (ringFile.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISREG (info.st_mode));
    EXPECT_EQ (info.st_mode & 07777, 0600u);
    EXPECT_EQ (info.st_size, (off_t) liveMicRing::fileSize);
    EXPECT_EQ (std::memcmp (ring.h->magic, liveMicRing::magic, 4), 0);
}

TEST_F (MonitorFixture, AMonitorStillFillingToItsTargetCountsAsReading)
{
    // The engine trims the backlog only while no plug-in heartbeat is fresh; a monitor that
    // waits for its 80 ms target must not look absent, or the first fill counts as a drop.
    for (const bool monitoring : { true, false })
    {
        SCOPED_TRACE (monitoring);
        TestRing ring (ringFile);
        LiveMicMonitorSource monitor (ringFile);
        ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 9, 48000.0));
        monitor.monitorEnabled = monitoring;

        const auto out = play (monitor, ring, 48000.0, 0.05);
        EXPECT_TRUE (std::all_of (out.begin(), out.end(), [] (float s) { return s == 0.0f; }));
        const auto* h = ring.h;
        ASSERT_LT (h->writeIndex, 3840u);
        if (monitoring)
        {
            EXPECT_GT (h->pluginHeartbeatMs, 0u);
            EXPECT_LT (platform::monotonicMilliseconds() - h->pluginHeartbeatMs, 1500u);
        }
        else
        {
            EXPECT_EQ (h->pluginHeartbeatMs, 0u);
        }
        EXPECT_EQ (h->lateDropCount, 0u);
        EXPECT_EQ (h->framesRead, 0u);
    }
}

TEST_F (MonitorFixture, PlaysTheToneAtTheHostRateAndReportsBackWhileMonitoring)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        TestRing ring (ringFile);
        LiveMicMonitorSource monitor (ringFile);
        ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 7, rate));

        const auto out = play (monitor, ring, rate, 2.0);
        const int second = static_cast<int> (rate);
        const float* tail = out.data() + out.size() - static_cast<std::size_t> (second);
        EXPECT_NEAR (test::estimateFrequency (tail, second, rate), 1000.0, 2.0);
        EXPECT_NEAR (test::rmsOf (tail, second), 0.5f / std::sqrt (2.0f), 0.01f);
        EXPECT_NEAR (monitor.rmsDb, 20.0f * std::log10 (0.5f / std::sqrt (2.0f)), 0.5f);
        EXPECT_NEAR (monitor.peakDb, 20.0f * std::log10 (0.5f), 0.5f);

        const auto* h = ring.h;
        const auto w = h->writeIndex;
        EXPECT_GT (h->readIndex, 0u);
        EXPECT_LE (h->readIndex, w);
        EXPECT_GT (h->framesRead, 90000u);
        EXPECT_EQ (h->hostBlockSize, 512u);
        EXPECT_EQ (h->hostSampleRate, static_cast<std::uint32_t> (rate));
        EXPECT_GT (h->pluginHeartbeatMs, 0u);
        EXPECT_EQ (h->pluginBufferFillMs, (w - h->readIndex) * 1000 / 48000);
        EXPECT_EQ (h->underrunCount, 0u);
        EXPECT_EQ (h->lateDropCount, 0u);
        EXPECT_EQ (monitor.getFramesAvailable(), w - h->readIndex);
        EXPECT_TRUE (monitor.isEngineStreaming());
        const auto scope = monitor.getScopeSnapshot();
        EXPECT_TRUE (std::any_of (scope.begin(), scope.end(), [] (float s) { return std::abs (s) > 0.1f; }));
    }
}

TEST_F (MonitorFixture, GainMuteAndSafeLimit)
{
    struct Case
    {
        const char* name;
        float gainDb;
        bool safe, mutedSwitch, monitor;
        float rms; // of the steady output
    };
    const float toneRms = 0.5f / std::sqrt (2.0f);
    const std::vector<Case> cases {
        { "unity", 0.0f, true, false, true, toneRms },
        { "-12 dB", -12.0f, true, false, true, toneRms * std::pow (10.0f, -12.0f / 20.0f) },
        { "+12 dB held at unity by the safe limit", 12.0f, true, false, true, toneRms },
        { "+12 dB unlimited clips at full scale", 12.0f, false, false, true, -1.0f },
        { "muted", 0.0f, true, true, true, 0.0f },
        { "monitor off", 0.0f, true, false, false, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestRing ring (ringFile);
        LiveMicMonitorSource monitor (ringFile);
        ASSERT_TRUE (waitFor ([&] { return monitor.isIpcValid(); }));
        ring.startSession (1);
        monitor.prepareToPlay (512, 48000.0);
        monitor.setGainDb (c.gainDb);
        monitor.safeMonitoring = c.safe;
        monitor.muted = c.mutedSwitch;
        monitor.monitorEnabled = c.monitor;
        const auto out = play (monitor, ring, 48000.0, 1.0);
        const float* tail = out.data() + out.size() - 24000;
        if (c.rms >= 0.0f)
            EXPECT_NEAR (test::rmsOf (tail, 24000), c.rms, 0.005f);
        else
        {
            EXPECT_EQ (*std::max_element (tail, tail + 24000), 1.0f);
            EXPECT_EQ (*std::min_element (tail, tail + 24000), -1.0f);
        }
        // With the monitor off the source reads on but writes nothing into the header.
        EXPECT_EQ (ring.h->pluginHeartbeatMs == 0, ! c.monitor);
        EXPECT_EQ (ring.h->framesRead == 0, ! c.monitor);
        // The meters measure the signal before gain.
        EXPECT_NEAR (monitor.peakDb, 20.0f * std::log10 (0.5f), 0.5f);
    }
}

TEST_F (MonitorFixture, GainChangesAndSwitchingOffRampOverFiftyMilliseconds)
{
    TestRing ring (ringFile);
    LiveMicMonitorSource monitor (ringFile);
    ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 1, 48000.0, 480));
    play (monitor, ring, 48000.0, 0.5, 0.0, 480);

    monitor.monitorEnabled = false;
    const auto heartbeat = ring.h->pluginHeartbeatMs;
    const auto out = play (monitor, ring, 48000.0, 0.1, 0.0, 480);
    // 2,400 samples of ramp: the first block still sounds, the ramp lands on 0 at sample 2,400.
    EXPECT_GT (test::rmsOf (out.data(), 480), 0.2f);
    EXPECT_GT (test::rmsOf (out.data() + 1920, 480), 0.0f);
    EXPECT_LT (test::rmsOf (out.data() + 1920, 480), 0.05f);
    EXPECT_EQ (test::rmsOf (out.data() + 2400, (int) out.size() - 2400), 0.0f);
    EXPECT_EQ (ring.h->pluginHeartbeatMs, heartbeat);
}

TEST_F (MonitorFixture, TooMuchBacklogJumpsToTheTargetAndCountsALateDrop)
{
    // Balanced mode with 512-sample blocks: u = 3,840, limit = min(2 × 3840 + 512, 48000 − 1024) = 8,192.
    for (const std::uint64_t backlog : { std::uint64_t { 8192 }, std::uint64_t { 8193 } })
    {
        SCOPED_TRACE (backlog);
        TestRing ring (ringFile);
        LiveMicMonitorSource monitor (ringFile);
        ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 1, 48000.0));
        play (monitor, ring, 48000.0, 0.2);
        const auto read = ring.h->readIndex;
        ring.writeTone (read + backlog - ring.h->writeIndex);

        juce::AudioBuffer<float> buffer (2, 512);
        monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 512));
        const auto w = ring.h->writeIndex;
        if (backlog > 8192)
        {
            EXPECT_EQ (ring.h->lateDropCount, 1u);
            EXPECT_GE (ring.h->readIndex, w - 3840 + 500);
            EXPECT_LE (ring.h->readIndex, w - 3840 + 520);
        }
        else
        {
            EXPECT_EQ (ring.h->lateDropCount, 0u);
            EXPECT_LE (ring.h->readIndex, read + 520);
        }
    }
}

TEST_F (MonitorFixture, UnderrunFadesCountsOnceAndRebuffers)
{
    TestRing ring (ringFile);
    LiveMicMonitorSource monitor (ringFile);
    ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 1, 48000.0));
    play (monitor, ring, 48000.0, 0.5);

    // The writer stops: the backlog drains, one block fades, then silence while rebuffering.
    auto out = play (monitor, ring, 48000.0, 0.5, -1.0);
    EXPECT_EQ (ring.h->underrunCount, 1u);
    EXPECT_EQ (out.back(), 0.0f);

    // Back: silent until the backlog is at the target again, then sound.
    out = play (monitor, ring, 48000.0, 0.5);
    EXPECT_EQ (ring.h->underrunCount, 1u);
    EXPECT_EQ (test::rmsOf (out.data(), 512 * 5), 0.0f);
    EXPECT_GT (test::rmsOf (out.data() + out.size() - 4800, 4800), 0.3f);
}

TEST_F (MonitorFixture, NewSessionResynchronisesAndRebuffers)
{
    TestRing ring (ringFile);
    LiveMicMonitorSource monitor (ringFile);
    ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 1, 48000.0));
    play (monitor, ring, 48000.0, 0.5);

    ring.startSession (2);
    ring.writeTone (100);
    juce::AudioBuffer<float> buffer (2, 512);
    monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 512));
    // writeIndex is below the target, so the read position is writeIndex itself.
    EXPECT_EQ (ring.h->readIndex, 100u);
    EXPECT_EQ (ring.h->pluginBufferFillMs, 0u);
    EXPECT_EQ (buffer.getSample (0, 511), 0.0f);
    EXPECT_EQ (monitor.getGeneration(), 2u);

    const auto out = play (monitor, ring, 48000.0, 0.5);
    EXPECT_GT (test::rmsOf (out.data() + out.size() - 4800, 4800), 0.3f);
    EXPECT_EQ (ring.h->underrunCount, 0u);
}

TEST_F (MonitorFixture, BlocksBeyondTheScratchAndRatesThatAreNotFiniteStaySafe)
{
    TestRing ring (ringFile);
    LiveMicMonitorSource monitor (ringFile);
    ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 1, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ (monitor.getReportedSampleRate(), 48000);
    auto out = play (monitor, ring, 48000.0, 0.5);
    EXPECT_GT (test::rmsOf (out.data() + out.size() - 4800, 4800), 0.3f);

    // Larger than the 32,768 frames prepared for: a silent fade, nothing read.
    const auto read = ring.h->readIndex;
    ring.writeTone (40000);
    juce::AudioBuffer<float> big (2, 40000);
    monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&big, 0, 40000));
    EXPECT_EQ (big.getSample (0, 39999), 0.0f);
    EXPECT_EQ (ring.h->readIndex, read);
}

// The writer runs 0.4 % fast or slow against the host for ten minutes of host time: the
// speed correction settles the backlog off target in proportion to the skew (about
// 1.4 × or 0.6 × the target) without underruns or late drops.
TEST_F (MonitorFixture, DriftCorrectionHoldsTheBacklogAgainstClockSkew)
{
    for (const double skew : { 0.004, -0.004 })
    {
        SCOPED_TRACE (skew);
        TestRing ring (ringFile);
        LiveMicMonitorSource monitor (ringFile);
        ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 1, 48000.0));
        ring.writeTone (3840);

        const double target = 3840.0;
        long blocks = 0;
        double lowest = 1e9, highest = 0.0;
        play (monitor, ring, 48000.0, 600.0, skew, 512, [&]
        {
            // Settled after the first minute.
            if (++blocks < 48000 * 60 / 512)
                return;
            const auto backlog = static_cast<double> (ring.h->writeIndex - ring.h->readIndex);
            lowest = std::min (lowest, backlog);
            highest = std::max (highest, backlog);
        });
        EXPECT_GE (lowest, 0.5 * target);
        EXPECT_LE (highest, 1.5 * target);
        EXPECT_EQ (ring.h->underrunCount, 0u);
        EXPECT_EQ (ring.h->lateDropCount, 0u);
        std::cout << "skew " << skew << ": backlog " << lowest << " .. " << highest << " frames\n";
    }
}

TEST_F (MonitorFixture, HostileRingSamplesReachTheHostFiniteAndBounded)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    constexpr float huge = 3e38f, top = std::numeric_limits<float>::max();
    const struct
    {
        const char* name;
        std::vector<float> values;
        double rate;
        bool silent;
    } cases[] = {
        { "not numbers", { nan, inf, -inf, std::numeric_limits<float>::signaling_NaN() }, 48000.0, true },
        { "huge, alternating sign, resampled", { huge, -huge }, 44100.0, false },
        { "huge, alternating sign", { huge, -huge, -top, top }, 48000.0, false },
        { "huge, one sign, resampled", { top, huge, top }, 96000.0, false },
        { "huge among not numbers", { huge, nan, -top, inf, -huge }, 44100.0, false },
        { "just past full scale", { 1.5f, -1.5f, 2.0f }, 44100.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ringFile.deleteFile();
        TestRing ring (ringFile);
        LiveMicMonitorSource monitor (ringFile);
        ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 3, c.rate));
        monitor.safeMonitoring = false;
        monitor.setGainDb (12.0f);

        auto* samples = liveMicRing::samplesAt (ring.map->data());
        std::size_t k = 0;
        int blocks = 0;
        const auto out = play (monitor, ring, c.rate, 1.0, 0.0, 512, [&]
        {
            // Every slot the writer just filled is replaced by a hostile value.
            const auto w = liveMicRing::load (ring.h->writeIndex);
            for (std::uint64_t i = w > 2048 ? w - 2048 : 0; i < w; ++i)
                samples[liveMicRing::slotOf (i)] = c.values[k++ % c.values.size()];
            // Gain changes now and then, so ramps run over the hostile signal too.
            if (++blocks % 16 == 0)
                monitor.setGainDb (blocks % 32 == 0 ? 12.0f : 0.0f);
        });
        EXPECT_TRUE (std::all_of (out.begin(), out.end(), [] (float s) { return std::isfinite (s) && std::abs (s) <= 1.0f; }));
        // The meters read the signal before gain: a full-scale input, give or take the
        // interpolator's overshoot.
        EXPECT_TRUE (std::isfinite (monitor.peakDb) && std::isfinite (monitor.rmsDb));
        EXPECT_LE (monitor.peakDb, 6.0f);
        if (c.silent)
        {
            EXPECT_TRUE (std::all_of (out.begin(), out.end(), [] (float s) { return s == 0.0f; }));
            EXPECT_LE (monitor.peakDb, LiveMicMonitorSource::floorDb);
        }
        else
        {
            EXPECT_TRUE (std::any_of (out.begin(), out.end(), [] (float s) { return std::abs (s) > 0.5f; })) << "played, not silenced";
        }
    }
}

// Another process of the user cuts the ring file short (touching the lost part of a view
// raises SIGBUS, here in the DAW), puts another file in its place or removes it. The watcher's
// next pass lets the view go before anything reads it, the host hears silence, and the
// monitor waits for the engine's new file as for a missing one: it never makes or grows it.
TEST_F (MonitorFixture, ACutOrReplacedRingIsLetGoBeforeAnyReadAndWaitedFor)
{
    const struct
    {
        const char* name;
        std::optional<std::uintmax_t> cutTo; // else removed
        const char* statusText;
    } cases[] = {
        { "cut to nothing", 0, "IPC size mismatch" },
        { "cut inside the samples", 100'000, "IPC size mismatch" },
        { "removed", std::nullopt, "IPC missing" },
    };
    const auto path = std::filesystem::path (ringFile.getFullPathName().toStdString());
    juce::AudioBuffer<float> buffer (2, 512);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto ring = std::make_unique<TestRing> (ringFile);
        LiveMicMonitorSource monitor (ringFile);
        ASSERT_NO_FATAL_FAILURE (startLive (monitor, *ring, 1, 48000.0));
        play (monitor, *ring, 48000.0, 0.3);

        // From here on only the monitor's own threads may touch the old view.
        if (c.cutTo)
            std::filesystem::resize_file (path, *c.cutTo);
        else
            std::filesystem::remove (path);
        monitor.wakeWatcher();
        ASSERT_TRUE (waitFor ([&] { return ! monitor.hasMappedHeader(); })) << "the watcher let the view go";
        ring.reset(); // the test's own view of the cut file, unmapped untouched

        // One block fades out what played last, then silence.
        for (int b = 0; b < 20; ++b)
        {
            monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 512));
            if (b > 0)
            {
                EXPECT_EQ (buffer.getMagnitude (0, 512), 0.0f);
            }
        }
        monitor.wakeWatcher();
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        EXPECT_FALSE (monitor.hasMappedHeader());
        EXPECT_EQ (monitor.getIpcStatusText(), c.statusText);
        if (c.cutTo)
        {
            EXPECT_EQ (std::filesystem::file_size (path), *c.cutTo) << "the monitor never grows the ring";
        }
        else
        {
            EXPECT_FALSE (std::filesystem::exists (path)) << "the monitor never makes the ring";
        }

        // The engine makes the file again: the monitor maps it and plays.
        TestRing again (ringFile);
        monitor.wakeWatcher();
        ASSERT_NO_FATAL_FAILURE (startLive (monitor, again, 2, 48000.0));
        const auto out = play (monitor, again, 48000.0, 0.5);
        EXPECT_GT (test::rmsOf (out.data() + out.size() - 4800, 4800), 0.3f);
    }
}

// The watcher maps the engine's own file only, opened as it is found: a link is not followed
// (whatever it points at), a FIFO is not waited on, and nothing is ever created at the path.
// Of what the engine would not keep either (another size or mode), nothing is mapped; the
// engine replaces it and the watcher's next pass maps that.
TEST_F (MonitorFixture, MapsOnlyTheEnginesOwnFileAndNeverCreatesOrFollowsOne)
{
    namespace fs = std::filesystem;
    const auto path = fs::path (ringFile.getFullPathName().toStdString());
    const auto target = ringFile.getSiblingFile ("target");
    const struct
    {
        const char* name;
        std::function<void()> put;
    } cases[] = {
        { "nothing", [] {} },
        { "a link to a valid ring", [&]
          {
              TestRing elsewhere (target);
              elsewhere.startSession (3);
              fs::create_symlink (target.getFullPathName().toStdString(), path);
          } },
        { "a link to /dev/zero", [&] { fs::create_symlink ("/dev/zero", path); } },
        { "a FIFO", [&] { ASSERT_EQ (::mkfifo (path.c_str(), 0600), 0); } },
        { "a valid ring others can read", [&]
          {
              TestRing open (ringFile);
              open.startSession (3);
              fs::permissions (path, fs::perms::others_read, fs::perm_options::add);
          } },
        { "a valid ring without access", [&]
          {
              TestRing closed (ringFile);
              closed.startSession (3);
              fs::permissions (path, fs::perms::none);
          } },
        { "a valid ring one page longer", [&]
          {
              TestRing longer (ringFile, liveMicRing::fileSize + 4096);
              longer.startSession (3);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.put();
        const auto before = fs::exists (fs::symlink_status (path)) ? fs::symlink_status (path).type() : fs::file_type::not_found;
        {
            LiveMicMonitorSource monitor (ringFile);
            monitor.refreshMapping();
            monitor.wakeWatcher();
            std::this_thread::sleep_for (std::chrono::milliseconds (30));
            EXPECT_FALSE (monitor.hasMappedHeader());
            EXPECT_EQ (monitor.getGeneration(), 0u);
        }
        const auto after = fs::exists (fs::symlink_status (path)) ? fs::symlink_status (path).type() : fs::file_type::not_found;
        EXPECT_EQ (after, before) << "nothing made or changed at the path";
        fs::remove (path);
        target.deleteFile();
    }

    // The engine's own file, and what becomes of it while mapped.
    const struct
    {
        const char* name;
        std::function<void()> damage;
    } damages[] = {
        { "grown in place", [&] { fs::resize_file (path, 1 << 20); } },
        { "mode 000", [&] { fs::permissions (path, fs::perms::none); } },
        { "behind a link", [&]
          {
              fs::rename (path, target.getFullPathName().toStdString());
              fs::create_symlink (target.getFullPathName().toStdString(), path);
          } },
    };
    for (const auto& d : damages)
    {
        SCOPED_TRACE (d.name);
        TestRing ring (ringFile);
        LiveMicMonitorSource monitor (ringFile);
        ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 1, 48000.0));
        d.damage();
        monitor.wakeWatcher();
        EXPECT_TRUE (waitFor ([&] { return ! monitor.hasMappedHeader(); })) << "let go";
        fs::remove (path);
        target.deleteFile();

        TestRing again (ringFile);
        monitor.wakeWatcher();
        ASSERT_NO_FATAL_FAILURE (startLive (monitor, again, 2, 48000.0));
        const auto out = play (monitor, again, 48000.0, 0.5);
        EXPECT_GT (test::rmsOf (out.data() + out.size() - 4800, 4800), 0.3f);
    }
}

TEST_F (MonitorFixture, AReplacedRingIsFollowedToTheNewFile)
{
    TestRing ring (ringFile);
    LiveMicMonitorSource monitor (ringFile);
    ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 1, 48000.0));
    play (monitor, ring, 48000.0, 0.3);
    const auto readBefore = ring.h->readIndex;

    // Made beside it and renamed over it: the old view stays whole, but it is no longer the ring.
    const auto beside = ringFile.getSiblingFile ("LiveMicRingBuffer.new");
    auto replacement = std::make_unique<TestRing> (beside);
    replacement->startSession (7);
    ASSERT_TRUE (beside.moveFileTo (ringFile));
    monitor.wakeWatcher();
    ASSERT_TRUE (waitFor ([&] { return monitor.getGeneration() == 7u; })) << "the monitor maps the file now at the path";
    const auto out = play (monitor, *replacement, 48000.0, 0.5);
    EXPECT_GT (test::rmsOf (out.data() + out.size() - 4800, 4800), 0.3f);
    EXPECT_EQ (ring.h->readIndex, readBefore) << "nothing more read from the old file";
}

// The monitors' clock in the tests below: only the test moves it.
std::atomic<std::uint64_t> testNowNs { 7'000'000'000'000 };
std::uint64_t testClock() { return testNowNs.load(); }

TEST_F (MonitorFixture, TheDriftStepIsLeftAloneWhileAGapHoldsTheWriter)
{
    // The writer runs 0.4 % fast, so the correction settles away from 1. Then it stops, as a
    // missing packet holds the engine's writer: once its last write is older than a packet
    // and a block, the correction stays where it was however far the backlog drains, and it
    // moves again once the writer catches up.
    TestRing ring (ringFile);
    LiveMicMonitorSource monitor (ringFile, testClock);
    ASSERT_NO_FATAL_FAILURE (startLive (monitor, ring, 1, 48000.0));
    ring.h->packetDurationMs = 20;
    juce::AudioBuffer<float> buffer (2, 512);
    double owed = 0.0;
    const auto block = [&] (double framesToWrite)
    {
        testNowNs += 10'666'667;
        owed += framesToWrite;
        if (owed >= 1.0)
        {
            const auto frames = static_cast<std::uint64_t> (owed);
            owed -= static_cast<double> (frames);
            ring.writeTone (frames);
            liveMicRing::store (ring.h->lastWriteNs, testNowNs.load());
        }
        monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 512));
        return monitor.getDriftCorrection();
    };

    for (int b = 0; b < 3000; ++b)
        block (512 * 1.004);
    const double settled = monitor.getDriftCorrection();
    EXPECT_NEAR (settled, 1.004, 0.001);

    // Held: the first two blocks still see a write within a packet and a block.
    std::vector<double> held;
    for (int b = 0; b < 8; ++b)
        held.push_back (block (0.0));
    EXPECT_NE (held[0], settled);
    EXPECT_NE (held[1], held[0]);
    for (std::size_t b = 2; b < held.size(); ++b)
        EXPECT_EQ (held[b], held[1]) << "held block " << b;
    EXPECT_EQ (ring.h->underrunCount, 0u);

    // The gap closes: what was held back comes at once, then the stream goes on.
    EXPECT_NE (block (8 * 512 + 512 * 1.004), held.back());
    EXPECT_EQ (ring.h->underrunCount, 0u);
}

// What a session of a latency mode puts in the ring's header, at 48 kHz as the engine writes it.
struct RingMode
{
    const char* name;
    int packetMs, targetFrames, safetyFrames, targetPackets;
};

RingMode ringModeOf (const char* name)
{
    const auto& mode = latencyModeFor (name);
    return { mode.name, mode.packetDurationMs, mode.targetFrames (48000), mode.pluginSafetyBufferMs * 48, mode.targetPackets() };
}

// The modes the concealment tests below play: the default and the one with the longest packets.
const RingMode concealedModes[] = { ringModeOf ("balanced"), ringModeOf ("stable") };

// The engine's side for the test below: packets of a latency mode written on time, a lost
// one held back until the header's reader is the engine's conceal lead from running dry (asked
// at every arrival, as the engine does) or until the mode's target of later packets waits.
struct ConcealingWriter
{
    TestRing& ring;
    int packetMs, targetPackets;
    std::deque<bool> queued; // true: a packet, false: the missing one at the front
    std::optional<std::uint64_t> deadline;
    int concealed = 0;

    void arrive (bool lost, std::uint64_t nowNs)
    {
        queued.push_back (! lost);
        drain (nowNs);
    }

    void drain (std::uint64_t nowNs)
    {
        deadline.reset();
        while (! queued.empty())
        {
            if (queued.front())
            {
                write (true, nowNs);
                continue;
            }
            if (queued.size() == 1)
                return; // nothing after the gap yet
            if (static_cast<int> (queued.size()) - 1 < targetPackets)
            {
                const auto dry = liveMicReaderRunsDryAtNs (loadReaderStamp (*ring.h), ring.h->writeIndex, nowNs);
                if (dry && nowNs + concealLeadNs < *dry)
                {
                    deadline = *dry - concealLeadNs;
                    return;
                }
            }
            ++concealed;
            write (false, nowNs);
        }
    }

    void tick (std::uint64_t nowNs)
    {
        if (deadline && nowNs >= *deadline)
            drain (nowNs);
    }

    void write (bool tone, std::uint64_t nowNs)
    {
        queued.pop_front();
        const auto frames = static_cast<std::uint64_t> (packetMs * 48);
        if (tone)
            ring.writeTone (frames);
        else
        {
            auto w = liveMicRing::load (ring.h->writeIndex);
            for (std::uint64_t k = 0; k < frames; ++k, ++w)
                liveMicRing::samplesAt (ring.map->data())[liveMicRing::slotOf (w)] = 0.0f;
            liveMicRing::store (ring.h->writeIndex, w);
        }
        liveMicRing::store (ring.h->lastWriteNs, nowNs);
    }
};

TEST_F (MonitorFixture, InstancesOfTwoHostsBothPlayThroughGapsConcealedOnTheHeadersDeadline)
{
    // Two instances on one ring, as two DAWs: 512 samples at 48 kHz and 128 at 44.1 kHz, out
    // of step. The header shows whichever runs dry first, so a gap concealed on its deadline
    // leaves neither short. Then the one the header shows is switched off: its stamp ages out
    // and the other's takes its place.
    for (const auto& mode : concealedModes)
    {
        SCOPED_TRACE (mode.name);
        TestRing ring (ringFile);
        struct Instance
        {
            std::unique_ptr<LiveMicMonitorSource> monitor;
            int block;
            double rate, nextNs;
            juce::AudioBuffer<float> buffer;
        };
        Instance instances[] = { { std::make_unique<LiveMicMonitorSource> (ringFile, testClock), 512, 48000.0, 3.3e6, {} },
                                 { std::make_unique<LiveMicMonitorSource> (ringFile, testClock), 128, 44100.0, 10.3e6, {} } };
        for (auto& i : instances)
        {
            ASSERT_TRUE (waitFor ([&] { return i.monitor->isIpcValid(); }));
            i.buffer.setSize (2, i.block);
        }
        ring.startSession (3, static_cast<std::uint32_t> (mode.targetFrames), static_cast<std::uint32_t> (mode.safetyFrames));
        ring.h->packetDurationMs = static_cast<std::uint32_t> (mode.packetMs);
        for (auto& i : instances)
            startPlaying (*i.monitor, i.rate, i.block);

        ConcealingWriter writer { ring, mode.packetMs, mode.targetPackets, {}, {}, 0 };
        const auto origin = testNowNs.load();
        int packet = 0;
        const auto run = [&] (double untilMs)
        {
            for (double t = 0.0; t <= untilMs * 1e6; t += 250'000.0)
            {
                testNowNs = origin + static_cast<std::uint64_t> (t);
                writer.tick (testNowNs);
                for (; packet * mode.packetMs * 1e6 <= t; ++packet)
                    writer.arrive (packet >= 60 && packet % 23 == 0, testNowNs);
                for (auto& i : instances)
                    for (; i.nextNs <= t; i.nextNs += i.block * 1e9 / i.rate)
                        i.monitor->getNextAudioBlock (juce::AudioSourceChannelInfo (&i.buffer, 0, i.block));
            }
        };
        run (200.0 * mode.packetMs);
        EXPECT_EQ (ring.h->underrunCount, 0u);
        EXPECT_GE (writer.concealed, 5);
        EXPECT_GT (ring.h->framesRead, static_cast<std::uint64_t> (48 * 150 * mode.packetMs));

        const auto shown = ring.h->hostBlockSize;
        ASSERT_TRUE (shown == 512 || shown == 128);
        auto& off = instances[shown == 512 ? 0 : 1];
        auto& on = instances[shown == 512 ? 1 : 0];
        off.monitor->monitorEnabled = false;
        run (200.0 * mode.packetMs + 2 * off.block * 1e3 / off.rate + 1.0 + 2 * on.block * 1e3 / on.rate);
        EXPECT_EQ (ring.h->hostBlockSize, static_cast<std::uint32_t> (on.block));
        EXPECT_EQ (ring.h->hostSampleRate, static_cast<std::uint32_t> (on.rate));
        EXPECT_LE (testNowNs / 1'000'000 - ring.h->pluginHeartbeatMs, static_cast<std::uint64_t> (on.block * 1e3 / on.rate) + 1);
    }
}

TEST_F (MonitorFixture, GapsConcealedOnTheDeadlineLeaveNoLatencyBehind)
{
    // A minute of a session on the test's clock, with one packet lost every 5 s and 1 % at
    // random, against the same minute without loss: how far the reader lags behind the
    // phone's stream stays where it was. Each gap drains the backlog while the writer is
    // held and refills it at once; a drift step pulling on that would run the reader fast
    // afterwards and leave it lagging further behind (about +1 ms in balanced mode, +3.5 ms
    // in stable).
    for (const auto& mode : concealedModes)
        for (const double jitterMs : { 0.0, 20.0 })
            for (const auto& [block, rate] : { std::pair { 512, 48000.0 }, std::pair { 128, 44100.0 } })
            {
                const auto label = std::string (mode.name) + ", jitter " + std::to_string (static_cast<int> (jitterMs))
                                   + ", " + std::to_string (block) + " at " + std::to_string (static_cast<int> (rate));
                double lagMs[2] {};
                for (const bool lossy : { false, true })
                {
                    TestRing ring (ringFile);
                    LiveMicMonitorSource monitor (ringFile, testClock);
                    ASSERT_TRUE (waitFor ([&] { return monitor.isIpcValid(); }));
                    ring.startSession (3, static_cast<std::uint32_t> (mode.targetFrames), static_cast<std::uint32_t> (mode.safetyFrames));
                    ring.h->packetDurationMs = static_cast<std::uint32_t> (mode.packetMs);
                    startPlaying (monitor, rate, block);
                    juce::AudioBuffer<float> buffer (2, block);

                    // The same arrivals in both runs: late by up to the jitter, never overtaking.
                    std::mt19937 random (7);
                    std::uniform_real_distribution<double> uniform (0.0, 1.0);
                    std::vector<std::pair<double, bool>> arrivals; // ms, lost
                    double last = 0.0;
                    for (int k = 0; k * mode.packetMs < 60'000; ++k)
                    {
                        last = std::max (last, k * mode.packetMs + jitterMs * uniform (random));
                        const bool drop = uniform (random) < 0.01 || k % (5000 / mode.packetMs) == 0;
                        arrivals.push_back ({ last, lossy && k * mode.packetMs > 10'000 && drop });
                    }

                    ConcealingWriter writer { ring, mode.packetMs, mode.targetPackets, {}, {}, 0 };
                    const auto origin = testNowNs.load();
                    std::size_t next = 0;
                    double blockAt = 3.3, lagSum = 0.0;
                    long lagCount = 0;
                    for (double t = 0.0; t < 60'000.0; t += 0.25)
                    {
                        testNowNs = origin + static_cast<std::uint64_t> (t * 1e6);
                        writer.tick (testNowNs);
                        for (; next < arrivals.size() && arrivals[next].first <= t; ++next)
                            writer.arrive (arrivals[next].second, testNowNs);
                        for (; blockAt <= t; blockAt += block * 1e3 / rate)
                        {
                            monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
                            if (t > 12'000.0)
                            {
                                lagSum += t - static_cast<double> (ring.h->readIndex) / 48.0;
                                ++lagCount;
                            }
                        }
                    }
                    lagMs[lossy] = lagSum / static_cast<double> (lagCount);
                    EXPECT_EQ (ring.h->underrunCount, 0u) << label << (lossy ? ", lossy" : ", control");
                    if (lossy)
                    {
                        EXPECT_GE (writer.concealed, 15) << label;
                    }
                }
                EXPECT_NEAR (lagMs[1], lagMs[0], 0.5) << label;
            }
}

TEST (LiveMicHeaderText, RouteTypeIsReadBoundedAndOnlyAsValidUtf8)
{
    const struct
    {
        const char* name;
        std::string field;
        juce::String expected;
    } cases[] = {
        { "plain", "wifi_lan", "wifi_lan" },
        { "empty", "", "unknown" },
        { "continuation byte first", "\x80" + std::string (30, 'A'), "unknown" },
        { "cut multi-byte sequence", "ab\xe2\x82", "unknown" },
        { "overlong form", "\xc0\xaf", "unknown" },
        { "no terminator", std::string (liveMicRing::routeTypeSize, 'B'), juce::String::repeatedString ("B", 31) },
        { "UTF-8 text", "caf\xc3\xa9", juce::String::fromUTF8 ("caf\xc3\xa9") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        char field[liveMicRing::routeTypeSize];
        std::memset (field, 0, sizeof (field));
        std::memcpy (field, c.field.data(), std::min (c.field.size(), sizeof (field)));
        EXPECT_EQ (routeTypeText (field), c.expected);
    }
}
} // namespace
} // namespace corvale
