// The music cue from end to end inside one process: real plug-in processors tap the host's
// audio into their real cue tap files, and the engine's real streamer reads the newest
// enabled one, converts it, encodes it with Opus and hands RTP packets and "cue_timing"
// messages to the test's sink, which decodes the audio again.
#include "engine/links/MusicCueStreamer.h"
#include "../PluginTestSupport.h"
#include "../TestMainSupport.h"
#include "tests/TestSupport.h"
#include "tests/unit/CueSink.h"
#include "plugin/core/PluginProcessor.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace corvale
{
namespace
{
using test::waitFor;
using namespace std::chrono_literals;

// One plug-in instance in a host that plays a tone through it.
struct HostedPlugin
{
    EngineSupervisor supervisor { test::quietSupervisor() };
    CorvalePluginAudioProcessor processor { [this]() -> EngineSupervisor& { return supervisor; } };
    test::FixedPlayHead playHead;
    double rate;
    double frequency;
    std::int64_t frame = 0; // phase of the tone

    HostedPlugin (double sampleRate, double toneHz) : rate (sampleRate), frequency (toneHz)
    {
        processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (rate, 512);
        processor.prepareToPlay (rate, 512);
        playHead.info.setBpm (120.0);
        playHead.info.setPpqPosition (0.0);
    }

    ~HostedPlugin()
    {
        processor.setPlayHead (nullptr);
        processor.releaseResources();
    }

    // `blocks` host blocks from host time t (advancing while playing), paced a little
    // faster than real time.
    std::int64_t run (int blocks, std::int64_t t, bool playing)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        playHead.info.setIsPlaying (playing);
        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < 512; ++i, ++frame)
            {
                const auto s = 0.5f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * frequency * static_cast<double> (frame) / rate));
                buffer.setSample (0, i, s);
                buffer.setSample (1, i, s);
            }
            playHead.info.setTimeInSamples (t);
            playHead.info.setPpqPosition (static_cast<double> (t) / rate * 2.0); // 120 bpm
            processor.processBlock (buffer, midi);
            if (playing)
                t += 512;
            std::this_thread::sleep_for (std::chrono::microseconds (static_cast<int> (512.0 / rate * 0.7e6)));
        }
        return t;
    }

    std::uint64_t cueReadIndex() const { return cueField (cuetap::readIndexOffset); }
    std::uint64_t cueWriteIndex() const { return cueField (cuetap::writeIndexOffset); }
    // What the engine sees of the switch, once the tap has published it.
    bool cueEnabled() const { return cueField (cuetap::enabledOffset, true) != 0; }

    std::uint64_t cueField (std::size_t offset, bool oneByte = false) const
    {
        juce::MemoryMappedFile view (processor.musicCueTap.getCueFile(), juce::MemoryMappedFile::readOnly, false);
        if (view.getData() == nullptr)
            return 0;
        return oneByte ? cuetap::loadAcquire8 (view.getData(), offset) : cuetap::loadAcquire64 (view.getData(), offset);
    }
};

std::uint32_t big32 (const std::uint8_t* p) { return (std::uint32_t) p[0] << 24 | (std::uint32_t) p[1] << 16 | (std::uint32_t) p[2] << 8 | p[3]; }

struct Decoded
{
    std::vector<float> left, right;
};

Decoded decode (const std::vector<test::CueSink::Sent>& frames, std::size_t from, std::size_t to)
{
    int error = 0;
    auto* decoder = opus_decoder_create (48000, 2, &error);
    Decoded out;
    std::vector<float> pcm (5760 * 2);
    for (std::size_t k = from; k < to; ++k)
    {
        const auto& p = frames[k].packet;
        const int n = opus_decode_float (decoder, p.data() + 28, static_cast<opus_int32> (p.size() - 28), pcm.data(), 5760, 0);
        for (int i = 0; i < n; ++i)
        {
            out.left.push_back (pcm[static_cast<std::size_t> (2 * i)]);
            out.right.push_back (pcm[static_cast<std::size_t> (2 * i + 1)]);
        }
    }
    opus_decoder_destroy (decoder);
    return out;
}

double frequencyOf (const std::vector<float>& s)
{
    int first = -1, last = -1, crossings = 0;
    for (int i = 1; i < (int) s.size(); ++i)
        if (s[(size_t) i - 1] < 0.0f && s[(size_t) i] >= 0.0f)
        {
            if (first < 0)
                first = i;
            else
                ++crossings;
            last = i;
        }
    return crossings > 0 ? crossings * 48000.0 / (last - first) : 0.0;
}

float rmsOf (const std::vector<float>& s)
{
    double sum = 0.0;
    for (float v : s)
        sum += (double) v * v;
    return s.empty() ? 0.0f : (float) std::sqrt (sum / (double) s.size());
}

struct CueLink : ::testing::Test
{
    juce::File ringFolder = getLiveMicRingBufferFile().getParentDirectory();
    test::CueSink sink;
};

TEST_F (CueLink, ToneWithTimelineJumpAndStopAt44k1)
{
    HostedPlugin plugin (44100.0, 1000.0);
    ASSERT_TRUE (waitFor ([&] { return plugin.processor.musicCueTap.isActive(); }));
    plugin.processor.musicCueTap.setLevel (0.5f);
    plugin.processor.musicCueTap.setEnabled (true);
    MusicCueStreamer streamer (sink.function(), ringFolder.getFullPathName().toStdString());

    // The streamer attaches within a scan (250 ms); what the tap wrote before is skipped.
    auto t = plugin.run (40, 96000, true);
    ASSERT_TRUE (waitFor ([&] { return plugin.cueReadIndex() == plugin.cueWriteIndex() && ! sink.frames().empty(); }));
    const auto attachAt = sink.frames().size();
    t = plugin.run (150, t, true);       // about 1.7 s playing
    plugin.run (80, 0, true);            // the host jumps back to 0
    plugin.run (80, 40960, false);       // stopped
    ASSERT_TRUE (waitFor ([&] { return plugin.cueReadIndex() == plugin.cueWriteIndex(); }));
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    const auto frames = sink.frames();
    ASSERT_GT (frames.size(), attachAt + 100);
    EXPECT_EQ (streamer.status()["state"], "streaming");
    EXPECT_EQ (streamer.status()["source"], "Plugin input (pre-return)");

    std::vector<std::size_t> anchors;
    for (std::size_t k = 0; k < frames.size(); ++k)
    {
        const auto& p = frames[k].packet;
        const auto& m = frames[k].message;
        ASSERT_GT (p.size(), 28u);
        EXPECT_EQ (p[0], 0x90);
        EXPECT_EQ (p[1] & 0x7F, 111);
        EXPECT_EQ (std::string (p.begin() + 8, p.begin() + 12), "CVCU");
        EXPECT_EQ (p[12], 0xBE);
        EXPECT_EQ (p[13], 0xDE);
        EXPECT_EQ (p[15], 3);
        EXPECT_EQ (p[16], 0x17);
        const std::uint32_t timestamp = big32 (p.data() + 4);
        EXPECT_EQ (m["type"], "cue_timing");
        EXPECT_EQ (m["rtpTimestamp"].get<std::uint32_t>(), timestamp);
        const auto captureMs = m["captureTimeMs"].get<std::int64_t>();
        EXPECT_EQ (big32 (p.data() + 17), (std::uint32_t) (captureMs / 1000 + 2208988800LL));
        EXPECT_EQ (big32 (p.data() + 21), (std::uint32_t) (((std::uint64_t) (captureMs % 1000) << 32) / 1000));
        EXPECT_EQ (m["hostSampleRate"].get<double>(), 44100.0);
        if (k > 0)
        {
            const auto& before = frames[k - 1];
            EXPECT_EQ ((std::uint16_t) (p[2] << 8 | p[3]), (std::uint16_t) (((before.packet[2] << 8) | before.packet[3]) + 1));
            EXPECT_EQ (timestamp, big32 (before.packet.data() + 4) + 960);
            EXPECT_EQ (captureMs, before.message["captureTimeMs"].get<std::int64_t>() + 20);
        }
        if (p[1] & 0x80)
            anchors.push_back (k);
    }

    // Three stretches: playing from 96,000, the jump to 0, the stop.
    ASSERT_EQ (anchors.size(), 3u);
    const auto& first = frames[anchors[0]].message;
    const auto& jump = frames[anchors[1]].message;
    const auto& stop = frames[anchors[2]].message;
    EXPECT_TRUE (first["isPlaying"].get<bool>());
    EXPECT_TRUE (first["positionValid"].get<bool>());
    EXPECT_GE (first["songSamples"].get<std::int64_t>(), 96000);
    EXPECT_EQ (jump["songSamples"].get<std::int64_t>(), 0);
    EXPECT_GT (jump["generation"].get<std::uint64_t>(), first["generation"].get<std::uint64_t>());
    EXPECT_FALSE (stop["isPlaying"].get<bool>());
    EXPECT_EQ (stop["songSamples"].get<std::int64_t>(), 40960);
    EXPECT_GT (stop["generation"].get<std::uint64_t>(), jump["generation"].get<std::uint64_t>());

    // While playing songSamples advances by 960 × 44100 / 48000 = 882 host samples a packet;
    // stopped it stays at the anchor, ppq with it.
    for (std::size_t k = anchors[0] + 1; k < anchors[1]; ++k)
        EXPECT_EQ (frames[k].message["songSamples"].get<std::int64_t>() - frames[k - 1].message["songSamples"].get<std::int64_t>(), 882);
    for (std::size_t k = anchors[2] + 1; k < frames.size(); ++k)
    {
        EXPECT_EQ (frames[k].message["songSamples"].get<std::int64_t>(), 40960);
        EXPECT_EQ (frames[k].message["ppq"].get<double>(), frames[anchors[2]].message["ppq"].get<double>());
    }
    // ppq follows songSamples at 120 bpm: 2 quarter notes a second.
    const auto& mid = frames[anchors[0] + 40].message;
    EXPECT_NEAR (mid["ppq"].get<double>(), mid["songSamples"].get<std::int64_t>() / 44100.0 * 2.0, 1e-6);

    // The sound: a 1 kHz tone at the singer's level 0.5, the same on both sides.
    const auto audio = decode (frames, anchors[0] + 5, anchors[1]);
    EXPECT_NEAR (frequencyOf (audio.left), 1000.0, 3.0);
    EXPECT_NEAR (rmsOf (audio.left), 0.25f / std::sqrt (2.0f), 0.01f);
    EXPECT_NEAR (rmsOf (audio.right), rmsOf (audio.left), 0.005f);
}

TEST_F (CueLink, FollowsTheFeedSwitchedOnLastAndTellsThePhoneWhenAllAreOff)
{
    HostedPlugin one (48000.0, 500.0), two (48000.0, 1500.0);
    ASSERT_TRUE (waitFor ([&] { return one.processor.musicCueTap.isActive() && two.processor.musicCueTap.isActive(); }));
    one.processor.musicCueTap.setEnabled (true);
    juce::Thread::sleep (5);
    two.processor.musicCueTap.setEnabled (true);
    ASSERT_TRUE (waitFor ([&] { return one.cueEnabled() && two.cueEnabled(); }));
    sink.accept = false;
    MusicCueStreamer streamer (sink.function(), ringFolder.getFullPathName().toStdString());

    std::int64_t t = 0;
    const auto runBoth = [&] (int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            one.run (1, t, true);
            two.run (1, t, true);
            t += 512;
        }
    };
    runBoth (60);
    // The one switched on last is followed; the other's slots are left alone.
    EXPECT_TRUE (waitFor ([&] { return two.cueReadIndex() == two.cueWriteIndex(); }));
    EXPECT_EQ (one.cueReadIndex(), 0u);
    EXPECT_EQ (streamer.status()["state"], "waiting");
    const auto secondTone = sink.frames();
    ASSERT_GT (secondTone.size(), 10u);
    EXPECT_NEAR (frequencyOf (decode (secondTone, secondTone.size() - 8, secondTone.size()).left), 1500.0, 10.0);

    // Switched off and on again, the first takes over within a scan.
    one.processor.musicCueTap.setEnabled (false);
    ASSERT_TRUE (waitFor ([&] { return ! one.cueEnabled(); }));
    one.processor.musicCueTap.setEnabled (true);
    runBoth (50);
    EXPECT_TRUE (waitFor ([&] { return one.cueReadIndex() == one.cueWriteIndex() && one.cueReadIndex() > 0; }));
    const auto before = sink.frames().size();
    runBoth (40);
    ASSERT_TRUE (waitFor ([&] { return sink.frames().size() > before + 10; }));
    const auto now = sink.frames();
    EXPECT_NEAR (frequencyOf (decode (now, now.size() - 8, now.size()).left), 500.0, 10.0);

    // All feeds off: one "cue_status" message, then the status is off.
    const int statusBefore = sink.statusMessages();
    one.processor.musicCueTap.setEnabled (false);
    two.processor.musicCueTap.setEnabled (false);
    EXPECT_TRUE (waitFor ([&] { return streamer.status()["state"] == "off"; }));
    // A second message must not follow: a bounded wait, longer than a folder scan.
    EXPECT_FALSE (waitFor ([&] { return sink.statusMessages() > statusBefore + 1; }, 400ms));
    EXPECT_EQ (sink.statusMessages(), statusBefore + 1);
    EXPECT_EQ (streamer.status(), (nlohmann::json { { "state", "off" }, { "route", "direct" } }));
}
// Whether the tone at `hz` reaches the sink from `plugin` within `timeout`, in frames sent
// after this call began: the host keeps playing meanwhile.
bool hearsTone (HostedPlugin& plugin, test::CueSink& sink, double hz, std::int64_t& t, std::chrono::milliseconds timeout)
{
    const auto from = sink.frames().size();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        t = plugin.run (20, t, true);
        const auto frames = sink.frames();
        if (frames.size() < from + 12)
            continue;
        const auto audio = decode (frames, frames.size() - 8, frames.size());
        if (std::abs (frequencyOf (audio.left) - hz) < 10.0 && rmsOf (audio.left) > 0.2f)
            return true;
    }
    return false;
}

// Another process of the user damages a tap's file while the cue streams: a link put at its
// path, words written over its header, or a folder in its place so that no new file can be
// made until it goes. The tap puts its file right by itself (no switch-on), and the cue comes
// back from the same instance, from a new instance and to a new streamer (a new session).
TEST_F (CueLink, TheCueComesBackAfterItsFileIsDamaged)
{
    namespace fs = std::filesystem;
    const struct
    {
        const char* name;
        std::function<void (const fs::path& file)> damage;
    } cases[] = {
        { "a link to a same-size copy", [] (const fs::path& file)
          {
              // Named so that it is no cue file of its own for the streamer to find.
              const auto copy = file.parent_path() / "copy";
              fs::copy_file (file, copy);
              fs::create_symlink (copy, file.parent_path() / "link");
              fs::rename (file.parent_path() / "link", file);
          } },
        { "random words over the header", [] (const fs::path& file)
          {
              std::mt19937_64 random (5);
              std::fstream out (file, std::ios::binary | std::ios::in | std::ios::out);
              for (std::size_t offset = 0; offset < cuetap::headerBytes; offset += 8)
              {
                  const auto word = random();
                  out.write (reinterpret_cast<const char*> (&word), sizeof (word));
              }
          } },
        { "a folder in its place for a while", [] (const fs::path& file)
          {
              fs::remove (file);
              fs::create_directory (file);
              std::this_thread::sleep_for (1500ms); // the tap tries and fails meanwhile
              fs::remove (file);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::int64_t t = 0, t2 = 0;
        auto plugin = std::make_unique<HostedPlugin> (48000.0, 1000.0);
        ASSERT_TRUE (waitFor ([&] { return plugin->processor.musicCueTap.isActive(); }));
        plugin->processor.musicCueTap.setEnabled (true);
        auto streamer = std::make_unique<MusicCueStreamer> (sink.function(), ringFolder.getFullPathName().toStdString());
        ASSERT_TRUE (hearsTone (*plugin, sink, 1000.0, t, 5s)) << "before the damage";

        const auto file = fs::path (plugin->processor.musicCueTap.getCueFile().getFullPathName().toStdString());
        // The host plays on while the file is damaged, and then while it is made again.
        std::atomic<bool> damaged { false };
        std::thread damage ([&]
        {
            c.damage (file);
            damaged = true;
        });
        while (! damaged)
            t = plugin->run (5, t, true);
        damage.join();
        EXPECT_TRUE (hearsTone (*plugin, sink, 1000.0, t, 8s)) << "the same instance";
        EXPECT_TRUE (fs::is_regular_file (fs::symlink_status (file)));
        EXPECT_EQ (fs::file_size (file), cuetap::fileBytes);

        {
            HostedPlugin other (48000.0, 1500.0);
            ASSERT_TRUE (waitFor ([&] { return other.processor.musicCueTap.isActive(); }));
            other.processor.musicCueTap.setEnabled (true);
            EXPECT_TRUE (hearsTone (other, sink, 1500.0, t2, 5s)) << "a new instance";
        }

        streamer = std::make_unique<MusicCueStreamer> (sink.function(), ringFolder.getFullPathName().toStdString());
        plugin->processor.musicCueTap.setEnabled (true); // the newest again, for the new streamer
        EXPECT_TRUE (hearsTone (*plugin, sink, 1000.0, t, 5s)) << "a new session";
        streamer.reset();
        plugin.reset();
        fs::remove (file.parent_path() / "copy");
    }
}
} // namespace
} // namespace corvale

int main (int argc, char** argv)
{
    return corvale::test::runTestsUnderFreshHome (argc, argv, "corvale-cue-link");
}
