#include "engine/links/MusicCueStreamer.h"
#include "shared/CueTapLayout.h"
#include "tests/TestSupport.h"
#include "tests/unit/CueSink.h"

#include <gtest/gtest.h>

#include <limits>
#include <opus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using namespace corvale;
using corvale::test::waitFor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
TEST (CueRtpPacket, Layout)
{
    const std::uint8_t opus[] = { 0xAA, 0xBB, 0xCC };
    const auto packet = buildCueRtpPacket (0xFFFF, 0x01020304, 1'700'000'000'250, true, opus, sizeof (opus));
    ASSERT_EQ (packet.size(), 31u);
    const std::vector<std::uint8_t> head (packet.begin(), packet.begin() + 17);
    EXPECT_EQ (head, (std::vector<std::uint8_t> { 0x90, 0xEF, 0xFF, 0xFF, 1, 2, 3, 4, 'C', 'V', 'C', 'U', 0xBE, 0xDE, 0, 3, 0x17 }));
    // NTP seconds since 1900 and a quarter second as a binary fraction.
    const std::uint32_t seconds = (packet[17] << 24) | (packet[18] << 16) | (packet[19] << 8) | packet[20];
    const std::uint32_t fraction = (std::uint32_t (packet[21]) << 24) | (packet[22] << 16) | (packet[23] << 8) | packet[24];
    EXPECT_EQ (seconds, 1'700'000'000u + 2'208'988'800u);
    EXPECT_EQ (fraction, 0x40000000u);
    EXPECT_EQ (packet[25] | packet[26] | packet[27], 0);
    EXPECT_EQ (packet[28], 0xAA);
    EXPECT_EQ (buildCueRtpPacket (1, 0, 0, false, opus, 1)[1], 0x6F);
}

TEST (CueTiming, PlayingAndStopped)
{
    CueSlotInfo anchor;
    anchor.timelineSample = 44100;
    anchor.sampleRate = 44100;
    anchor.discontinuity = 3;
    anchor.isPlaying = true;
    anchor.hasTimeline = true;
    CueSlotInfo last = anchor;
    last.ppq = 2.0;
    last.bpm = 120;

    auto timing = makeCueTiming (960, 1000, anchor, 960, last, 312);
    EXPECT_EQ (timing["songSamples"], 44100 + 882);
    EXPECT_NEAR (timing["ppq"].get<double>(), 2.0 + 882.0 / 44100 * 2, 1e-12);
    EXPECT_EQ (timing["generation"], 3);
    EXPECT_EQ (timing["encoderDelayFrames"], 312);
    EXPECT_EQ (timing["type"], "cue_timing");

    anchor.isPlaying = false;
    timing = makeCueTiming (960, 1000, anchor, 96000, last, 312);
    EXPECT_EQ (timing["songSamples"], 44100);
    EXPECT_EQ (timing["ppq"], 2.0);
    EXPECT_EQ (timing["isPlaying"], false);
}

TEST (CueTiming, ExtremeHostPositionsSaturate)
{
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t quarter = std::int64_t { 1 } << 62;
    struct Case
    {
        std::int64_t anchorSample, lastSample, samplesSinceAnchor, songSamples;
    };
    const Case cases[] = {
        { quarter, quarter, 960, quarter + 960 },
        { -quarter, -quarter, 960, -quarter + 960 },
        { top - 100, top - 100, 960, top },
        { top, bottom, top, top },
        { bottom, top, 0, bottom },
        { -quarter - 1, quarter, 0, -quarter - 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.anchorSample);
        CueSlotInfo anchor;
        anchor.timelineSample = c.anchorSample;
        anchor.sampleRate = 48000;
        anchor.isPlaying = true;
        CueSlotInfo last = anchor;
        last.timelineSample = c.lastSample;
        last.bpm = 120;
        const auto timing = makeCueTiming (0, 0, anchor, c.samplesSinceAnchor, last, 0);
        EXPECT_EQ (timing["songSamples"].get<std::int64_t>(), c.songSamples);
        const double expectedPpq = (static_cast<double> (c.songSamples) - static_cast<double> (c.lastSample)) / 48000.0 * 2.0;
        EXPECT_DOUBLE_EQ (timing["ppq"].get<double>(), expectedPpq);
    }
}

TEST (CueSlots, UsableRange)
{
    const std::pair<CueSlotInfo, bool> cases[] = {
        { { -1, 0, 120, 48000, 1, 1, false, false }, true },
        { { -1, 0, 120, 48000, 1, 2048, false, false }, true },
        { { -1, 0, 120, 48000, 1, 2049, false, false }, false },
        { { -1, 0, 120, 48000, 1, 0, false, false }, false },
        { { -1, 0, 120, 7999, 1, 512, false, false }, false },
        { { -1, 0, 120, 192001, 1, 512, false, false }, false },
        { { -1, 0, 120, NAN, 1, 512, false, false }, false },
        { { -1, 0, 120, INFINITY, 1, 512, false, false }, false },
    };
    for (const auto& [slot, usable] : cases)
        EXPECT_EQ (isUsableCueSlot (slot), usable) << slot.frames << " @ " << slot.sampleRate;
}

// A plug-in's side of one cue tap file, written as the plug-in writes it.
class CueTapWriter
{
public:
    CueTapWriter (const fs::path& folder, const std::string& hex)
    {
        path = folder / ("Cue-" + hex);
        // A writer that cannot make its file fails the test saying why, never writes through no view.
        const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        void* mapped = MAP_FAILED;
        if (fd >= 0 && ::ftruncate (fd, static_cast<off_t> (cuetap::fileBytes)) == 0)
            mapped = ::mmap (nullptr, cuetap::fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        const int error = errno;
        if (fd >= 0)
            ::close (fd);
        if (mapped == MAP_FAILED)
            throw std::runtime_error ("cue tap writer: cannot make " + path.string() + ": " + std::strerror (error));
        base = static_cast<std::uint8_t*> (mapped);
        const float level = 1.0f;
        std::memcpy (base + cuetap::levelOffset, &level, 4);
        std::memcpy (base + cuetap::magicOffset, cuetap::magic, 4);
        std::memcpy (base + cuetap::versionOffset, &cuetap::version, 4);
    }
    ~CueTapWriter() { ::munmap (base, cuetap::fileBytes); }

    void enable (std::uint64_t atMs)
    {
        cuetap::storeRelease64 (base, cuetap::enabledAtMsOffset, atMs);
        __atomic_store_n (base + cuetap::enabledOffset, std::uint8_t (1), __ATOMIC_RELEASE);
    }
    void disable() { __atomic_store_n (base + cuetap::enabledOffset, std::uint8_t (0), __ATOMIC_RELEASE); }

    std::uint64_t readIndex() const { return cuetap::loadAcquire64 (base, cuetap::readIndexOffset); }
    std::uint64_t writeIndex() const { return cuetap::loadAcquire64 (base, cuetap::writeIndexOffset); }
    void setReadIndex (std::uint64_t v) { cuetap::storeRelease64 (base, cuetap::readIndexOffset, v); }

    // The streamer moves the reader to the writer when it attaches: a reader placed ahead
    // of the writer beforehand shows when that happened.
    void markUnattached() { setReadIndex (writeIndex() + 1); }
    bool isAttached() const { return readIndex() == writeIndex(); }

    // Writes one block of a sine tone; waits while the ring is full, as the engine drains it.
    void writeBlock (int frames, double rate, std::int64_t timeline, std::uint64_t discontinuity, double hz, bool playing = true)
    {
        while (writeIndex() - readIndex() >= cuetap::slotCount)
            std::this_thread::sleep_for (1ms);
        auto* slot = base + cuetap::slotOffset (writeIndex());
        std::memcpy (slot + cuetap::slotTimelineSampleOffset, &timeline, 8);
        const double ppq = 0, bpm = 120;
        std::memcpy (slot + cuetap::slotPpqOffset, &ppq, 8);
        std::memcpy (slot + cuetap::slotBpmOffset, &bpm, 8);
        std::memcpy (slot + cuetap::slotSampleRateOffset, &rate, 8);
        std::memcpy (slot + cuetap::slotDiscontinuityOffset, &discontinuity, 8);
        std::memcpy (slot + cuetap::slotFramesOffset, &frames, 4);
        slot[cuetap::slotIsPlayingOffset] = playing;
        slot[cuetap::slotHasTimelineOffset] = timeline >= 0;
        auto* samples = reinterpret_cast<float*> (slot + cuetap::slotSamplesOffset);
        for (int i = 0; i < frames; ++i)
            samples[2 * i] = samples[2 * i + 1] = static_cast<float> (0.5 * std::sin (2 * M_PI * hz * double (phase++) / rate));
        cuetap::storeRelease64 (base, cuetap::writeIndexOffset, writeIndex() + 1);
    }

    fs::path path;
    std::uint8_t* base = nullptr;
    std::int64_t phase = 0;
};

class CueStreamer : public ::testing::Test
{
protected:
    test::ScratchFolder scratch { "corvale-cue" };
    const fs::path& folder = scratch.path();
    test::CueSink sink;
};

// Decodes the frames and counts zero crossings of the left channel.
double decodedFrequency (const std::vector<test::CueSink::Sent>& frames)
{
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create (48000, 2, &error);
    std::vector<float> pcm;
    std::vector<float> out (960 * 2);
    for (const auto& f : frames)
    {
        const int n = opus_decode_float (decoder, f.packet.data() + 28, static_cast<opus_int32> (f.packet.size() - 28), out.data(), 960, 0);
        for (int i = 0; i < n; ++i)
            pcm.push_back (out[static_cast<std::size_t> (2 * i)]);
    }
    opus_decoder_destroy (decoder);
    // Skip the encoder's start-up.
    int crossings = 0;
    const std::size_t from = 4800;
    for (std::size_t i = from + 1; i < pcm.size(); ++i)
        crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
    return crossings / 2.0 / (double (pcm.size() - from) / 48000.0);
}

TEST_F (CueStreamer, StreamsTheToneWithTimingAt44k1)
{
    MusicCueStreamer streamer (sink.function(), folder.string());
    EXPECT_TRUE (waitFor ([&] { return sink.statusMessages() > 0; })); // nothing feeds yet: one notice
    EXPECT_EQ (sink.all().front().message, (nlohmann::json { { "type", "cue_status" }, { "streaming", false } }));

    CueTapWriter tap (folder, std::string (32, 'a'));
    tap.markUnattached();
    tap.enable (1000);
    ASSERT_TRUE (waitFor ([&] { return tap.isAttached(); })); // within one scan

    // Two seconds of host audio in 512-frame blocks, playing from sample 44100.
    const int blocks = 2 * 44100 / 512;
    for (int b = 0; b < blocks; ++b)
        tap.writeBlock (512, 44100, 44100 + 512 * b, 1, 440.0);
    const std::size_t expectedPackets = std::size_t (blocks) * 512 * 48000 / 44100 / 960;
    ASSERT_TRUE (waitFor ([&] { return sink.frames().size() + 2 >= expectedPackets; })) << sink.frames().size();

    const auto got = sink.frames();
    EXPECT_EQ (got.front().packet[1], 0xEF); // marker on the first packet of the stretch
    for (std::size_t k = 0; k < got.size(); ++k)
    {
        const auto& m = got[k].message;
        EXPECT_EQ (m["rtpTimestamp"], 960 * k);
        EXPECT_EQ (m["captureTimeMs"].get<std::int64_t>() - got[0].message["captureTimeMs"].get<std::int64_t>(), 20 * std::int64_t (k));
        EXPECT_EQ (m["songSamples"], 44100 + std::llrint (960.0 * double (k) * 44100 / 48000));
        EXPECT_EQ (m["generation"], 1);
        EXPECT_EQ (m["hostSampleRate"], 44100.0);
        EXPECT_TRUE (m["isPlaying"].get<bool>());
        if (k > 0)
        {
            EXPECT_EQ (got[k].packet[1], 0x6F);
        }
    }
    EXPECT_NEAR (decodedFrequency (got), 440.0, 5.0);
    EXPECT_EQ (streamer.status()["state"], "streaming");
    EXPECT_EQ (streamer.status()["source"], "Plugin input (pre-return)");

    // A new discontinuity (the host jumped back) starts a new stretch with the marker. The
    // first stretch's last packet or two may still be on their way: the new one is found by
    // its generation, not by the count before.
    for (int b = 0; b < 20; ++b)
        tap.writeBlock (512, 44100, 512 * b, 2, 440.0);
    std::size_t before = 0;
    ASSERT_TRUE (waitFor ([&]
    {
        const auto frames = sink.frames();
        for (before = 0; before < frames.size(); ++before)
            if (frames[before].message["generation"] == 2)
                return true;
        return false;
    }));
    const auto jumped = sink.frames()[before];
    EXPECT_EQ (jumped.packet[1], 0xEF);
    EXPECT_EQ (jumped.message["generation"], 2);
    EXPECT_EQ (jumped.message["songSamples"], 0);
    EXPECT_EQ (jumped.message["rtpTimestamp"], 960 * before); // the RTP clock runs on

    // Switched off: exactly one notice, status off.
    const int notices = sink.statusMessages();
    tap.disable();
    ASSERT_TRUE (waitFor ([&] { return sink.statusMessages() > notices; }));
    // A second notice must not follow: a bounded wait, longer than a folder scan.
    EXPECT_FALSE (waitFor ([&] { return sink.statusMessages() > notices + 1; }, 400ms));
    EXPECT_EQ (sink.statusMessages(), notices + 1);
    EXPECT_EQ (streamer.status(), (nlohmann::json { { "route", "direct" }, { "state", "off" } }));
}

TEST_F (CueStreamer, FollowsTheFeedSwitchedOnLastAndSkipsBacklog)
{
    CueTapWriter first (folder, std::string (32, '1'));
    CueTapWriter second (folder, std::string (32, '2'));
    first.enable (1000);
    for (int b = 0; b < 10; ++b)
        first.writeBlock (480, 48000, -1, 1, 300.0);
    second.markUnattached();
    second.enable (2000);

    MusicCueStreamer streamer (sink.function(), folder.string());
    EXPECT_TRUE (waitFor ([&] { return second.isAttached(); }));
    // Not attached, so its backlog stays: a bounded wait, longer than a folder scan.
    EXPECT_FALSE (waitFor ([&] { return first.readIndex() != 0u; }, 400ms));
    EXPECT_EQ (first.readIndex(), 0u);

    first.enable (3000); // switched on again: newest once more
    EXPECT_TRUE (waitFor ([&] { return first.readIndex() == first.writeIndex(); })); // attached, backlog skipped
    for (int b = 0; b < 10; ++b)
        first.writeBlock (480, 48000, -1, 2, 300.0);
    ASSERT_TRUE (waitFor ([&] { return sink.frames().size() >= 4; }));
    EXPECT_FALSE (sink.frames().front().message["positionValid"].get<bool>());
}

TEST_F (CueStreamer, ReadIndexAheadOfWriterResynchronises)
{
    CueTapWriter tap (folder, std::string (32, 'f'));
    tap.markUnattached();
    tap.enable (1000);
    MusicCueStreamer streamer (sink.function(), folder.string());
    ASSERT_TRUE (waitFor ([&] { return tap.isAttached(); }));

    tap.setReadIndex (tap.writeIndex() + 1000); // a corrupted reader position
    EXPECT_TRUE (waitFor ([&] { return tap.readIndex() == tap.writeIndex(); }, 1000ms));
    for (int b = 0; b < 10; ++b)
        tap.writeBlock (480, 48000, 0, 1, 300.0);
    ASSERT_TRUE (waitFor ([&] { return sink.frames().size() >= 4; }));
}

// The folder need not be there all along: the engine makes it just after the streamer starts,
// and the user may remove it while the engine runs. A feed that appears afterwards is found.
TEST_F (CueStreamer, FindsAFeedInAFolderThatCameLater)
{
    struct Case
    {
        const char* name;
        bool thereAtStart;
    };
    const Case cases[] = { { "made-after-start", false }, { "removed-and-made-again", true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto watched = folder / c.name;
        if (c.thereAtStart)
            fs::create_directory (watched);
        test::CueSink caseSink;
        MusicCueStreamer streamer (caseSink.function(), watched.string());
        ASSERT_TRUE (waitFor ([&] { return caseSink.statusMessages() > 0; })); // idle, nothing to follow
        if (c.thereAtStart)
            fs::remove_all (watched);
        fs::create_directory (watched);

        CueTapWriter tap (watched, std::string (32, 'c'));
        tap.markUnattached();
        tap.enable (1000);
        EXPECT_TRUE (waitFor ([&] { return tap.isAttached(); }, 2000ms));
    }
}

// Another process of the user cuts the followed file short (reading past its new end raises
// SIGBUS in the engine) or puts another file in its place: the streamer lets its view go
// before it reads it again and follows what the folder holds now.
TEST_F (CueStreamer, ACutOrReplacedFeedIsLetGoBeforeItIsReadAgain)
{
    CueTapWriter tap (folder, std::string (32, 'c'));
    tap.markUnattached();
    tap.enable (1000);
    MusicCueStreamer streamer (sink.function(), folder.string());
    ASSERT_TRUE (waitFor ([&] { return tap.isAttached(); }));
    for (int b = 0; b < 10; ++b)
        tap.writeBlock (480, 48000, -1, 1, 300.0);
    ASSERT_TRUE (waitFor ([&] { return sink.frames().size() >= 4 && tap.isAttached(); }));

    // Put in its place: the new file at the same path is the one followed now.
    CueTapWriter replacement (folder, std::string (32, 'e'));
    replacement.markUnattached();
    replacement.enable (2000);
    fs::rename (replacement.path, tap.path);
    ASSERT_TRUE (waitFor ([&] { return replacement.isAttached(); }, 2000ms));
    for (int b = 0; b < 10; ++b)
        replacement.writeBlock (480, 48000, -1, 1, 300.0);
    ASSERT_TRUE (waitFor ([&] { return replacement.readIndex() == 10u; })) << "read from the new file";

    // Cut to nothing: the streamer stops following it and says so, and nothing else reads it.
    const int notices = sink.statusMessages();
    fs::resize_file (tap.path, 0);
    EXPECT_TRUE (waitFor ([&] { return sink.statusMessages() > notices; }, 2000ms));
    EXPECT_EQ (streamer.status(), (nlohmann::json { { "route", "direct" }, { "state", "off" } }));

    CueTapWriter next (folder, std::string (32, 'd'));
    next.markUnattached();
    next.enable (3000);
    EXPECT_TRUE (waitFor ([&] { return next.isAttached(); }, 2000ms));
}

// Packets leave as the host's blocks complete them, not in bursts: a feed found with a backlog
// (the streamer looked late) settles back to the host's pace.
TEST_F (CueStreamer, PacketsKeepThePaceOfAFeedThatStartsWithABacklog)
{
    CueTapWriter tap (folder, std::string (32, 'b'));
    tap.enable (1000);
    tap.writeBlock (512, 44100, -1, 1, 440.0);
    tap.markUnattached();
    MusicCueStreamer streamer (sink.function(), folder.string());
    ASSERT_TRUE (waitFor ([&] { return tap.isAttached(); }));

    constexpr int backlog = 8;
    constexpr int blocks = 2 * 44100 / 512;
    std::vector<double> lagMs;
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b)
    {
        if (b >= backlog)
            std::this_thread::sleep_until (start + std::chrono::duration<double> ((b - backlog) * 512 / 44100.0));
        tap.writeBlock (512, 44100, -1, 1, 440.0);
        // What the host has written and the streamer not yet sent, once past the backlog.
        if (b > blocks / 4)
            lagMs.push_back ((b + 1) * 512 / 44.1 - static_cast<double> (sink.frames().size()) * 20.0);
    }
    std::sort (lagMs.begin(), lagMs.end());
    // An Opus frame, a block and the converter's delay at most, most of the time.
    EXPECT_LT (lagMs[lagMs.size() / 2], 40.0) << "from " << lagMs.front() << " to " << lagMs.back() << " ms";
}
} // namespace
