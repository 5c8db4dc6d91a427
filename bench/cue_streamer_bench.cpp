// The engine's cue streamer at work, for bench/cue_streamer_bench.py.
//   feed SECONDS RATE on|off|stalled
//                              a plug-in processor taps a tone in real time into its cue file,
//                              with the feed switched on or left off; stalled: switched on, but
//                              the host stops calling the processor after half a second
//   stream SETTLE WINDOW RATE  a MusicCueStreamer follows the folder; after SETTLE seconds its
//                              thread's CPU time and context switches are read over WINDOW
//                              seconds. With RATE above 0 a codec-only loop (the converter and
//                              the encoder at the streamer's settings, nothing else) converts
//                              and encodes the same tone at the host's pace over the same window.
// Both modes find the folder under HOME.
#include "engine/links/MusicCueStreamer.h"
#include "plugin/core/PluginProcessor.h"

#include "../tests/plugin/PluginTestSupport.h"

#include <opus.h>
#include <samplerate.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int hostBlock = 512;

float toneSample (std::int64_t frame, double rate)
{
    return 0.5f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * static_cast<double> (frame) / rate));
}

int feed (double seconds, double rate, const juce::String& how)
{
    using namespace corvale;
    EngineSupervisor supervisor { test::quietSupervisor() };
    CorvalePluginAudioProcessor processor ([&]() -> EngineSupervisor& { return supervisor; });
    test::FixedPlayHead playHead;
    playHead.info.setIsPlaying (true);
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (rate, hostBlock);
    processor.prepareToPlay (rate, hostBlock);
    for (int i = 0; i < 400 && ! processor.musicCueTap.isActive(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    processor.musicCueTap.setEnabled (how != "off");

    juce::AudioBuffer<float> buffer (2, hostBlock);
    juce::MidiBuffer midi;
    const auto blocks = static_cast<long> ((how == "stalled" ? 0.5 : seconds) * rate / hostBlock);
    const auto start = Clock::now();
    for (long b = 0; b < blocks; ++b)
    {
        std::this_thread::sleep_until (start + std::chrono::duration<double> (static_cast<double> (b) * hostBlock / rate));
        for (int i = 0; i < hostBlock; ++i)
        {
            const auto s = toneSample (b * hostBlock + i, rate);
            buffer.setSample (0, i, s);
            buffer.setSample (1, i, s);
        }
        playHead.info.setTimeInSamples (b * hostBlock);
        processor.processBlock (buffer, midi);
    }
    std::this_thread::sleep_until (start + std::chrono::duration<double> (seconds));
    processor.setPlayHead (nullptr);
    processor.releaseResources();
    return 0;
}

//==============================================================================
// One thread's account as the kernel keeps it.
struct ThreadUsage
{
    double cpuSeconds = 0;
    long voluntary = 0;   // the thread went to sleep: each one is a wake-up later
    long involuntary = 0; // the thread was preempted
};

ThreadUsage readThreadUsage (pid_t tid)
{
    ThreadUsage usage;
    const auto task = "/proc/self/task/" + std::to_string (tid);
    std::ifstream schedstat (task + "/schedstat");
    long long runNs = 0;
    schedstat >> runNs;
    usage.cpuSeconds = static_cast<double> (runNs) / 1e9;
    std::ifstream status (task + "/status");
    for (std::string line; std::getline (status, line);)
    {
        std::istringstream fields (line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "voluntary_ctxt_switches:")
            usage.voluntary = value;
        else if (key == "nonvoluntary_ctxt_switches:")
            usage.involuntary = value;
    }
    return usage;
}

std::set<pid_t> threadIds()
{
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
        ids.insert (static_cast<pid_t> (std::stol (entry.path().filename().string())));
    return ids;
}

std::string usageJson (const ThreadUsage& before, const ThreadUsage& after, double window)
{
    std::ostringstream out;
    out << "{\"cpuPercent\": " << 100.0 * (after.cpuSeconds - before.cpuSeconds) / window
        << ", \"wakeupsPerSecond\": " << static_cast<double> (after.voluntary - before.voluntary) / window
        << ", \"preemptedPerSecond\": " << static_cast<double> (after.involuntary - before.involuntary) / window << "}";
    return out.str();
}

// The converter and the encoder alone, set up as the streamer sets them up, on the feed's tone.
class CodecOnly
{
public:
    explicit CodecOnly (double hostRate)
        : rate (hostRate), turnCos (std::cos (2.0 * juce::MathConstants<double>::pi * 440.0 / hostRate)),
          turnSin (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 / hostRate))
    {
        int error = 0;
        encoder = opus_encoder_create (corvale::cueOpusSampleRate, corvale::cueOpusChannels, OPUS_APPLICATION_AUDIO, &error);
        converter = src_new (SRC_SINC_FASTEST, corvale::cueOpusChannels, &error);
        opus_encoder_ctl (encoder, OPUS_SET_BITRATE (corvale::cueOpusBitRate));
        opus_encoder_ctl (encoder, OPUS_SET_COMPLEXITY (corvale::cueOpusComplexity));
        pending.reserve (32768);
    }
    ~CodecOnly()
    {
        src_delete (converter);
        opus_encoder_destroy (encoder);
    }

    // One host block in; every whole 20 ms frame it completes encoded. The tone comes from a
    // rotating phasor, so that the loop's own cost is the codec's and not libm's.
    int addBlock()
    {
        for (int i = 0; i < hostBlock; ++i)
        {
            input[static_cast<std::size_t> (2 * i)] = input[static_cast<std::size_t> (2 * i + 1)] = 0.5f * static_cast<float> (im);
            const double re0 = re;
            re = re0 * turnCos - im * turnSin;
            im = re0 * turnSin + im * turnCos;
        }
        const double norm = std::sqrt (re * re + im * im);
        re /= norm;
        im /= norm;
        SRC_DATA data {};
        data.data_in = input.data();
        data.input_frames = hostBlock;
        data.data_out = output.data();
        data.output_frames = static_cast<long> (output.size() / 2);
        data.src_ratio = corvale::cueOpusSampleRate / rate;
        src_process (converter, &data);
        pending.insert (pending.end(), output.begin(), output.begin() + data.output_frames_gen * 2);
        constexpr std::size_t frameSamples = corvale::cueOpusFrameSize * corvale::cueOpusChannels;
        int packets = 0;
        std::size_t used = 0;
        for (; pending.size() - used >= frameSamples; used += frameSamples)
            packets += opus_encode_float (encoder, pending.data() + used, corvale::cueOpusFrameSize, opusBytes.data(),
                                          static_cast<opus_int32> (opusBytes.size()))
                       > 0;
        pending.erase (pending.begin(), pending.begin() + static_cast<std::ptrdiff_t> (used));
        return packets;
    }

private:
    double rate, turnCos, turnSin;
    double re = 1.0, im = 0.0;
    OpusEncoder* encoder = nullptr;
    SRC_STATE* converter = nullptr;
    std::vector<float> input = std::vector<float> (hostBlock * 2);
    std::vector<float> output = std::vector<float> (4096 * 2);
    std::vector<float> pending;
    std::vector<unsigned char> opusBytes = std::vector<unsigned char> (1276);
};

// The codec alone at the host's pace: one block whenever the host would deliver it.
class PacedCodecLoop
{
public:
    explicit PacedCodecLoop (double hostRate) : rate (hostRate)
    {
        thread = std::thread ([this] { run(); });
        while (tid.load() == 0)
            std::this_thread::yield();
    }
    ~PacedCodecLoop()
    {
        stop = true;
        thread.join();
    }
    pid_t threadId() const { return tid.load(); }
    long packets() const { return encoded.load(); }

private:
    void run()
    {
        CodecOnly codec (rate);
        tid = ::gettid();
        const auto start = Clock::now();
        for (std::int64_t b = 0; ! stop; ++b)
        {
            std::this_thread::sleep_until (start + std::chrono::duration<double> (static_cast<double> (b) * hostBlock / rate));
            encoded += codec.addBlock();
        }
    }

    double rate;
    std::atomic<bool> stop { false };
    std::atomic<pid_t> tid { 0 };
    std::atomic<long> encoded { 0 };
    std::thread thread;
};

// The same codec work for `seconds` of audio back to back, caches warm: CPU per second of
// audio, the least of three passes (a pass that another process interrupted counts its wait).
double warmCodecPercent (double rate, double seconds)
{
    double least = 1e9;
    for (int pass = 0; pass < 3; ++pass)
    {
        CodecOnly codec (rate);
        const auto before = readThreadUsage (::gettid());
        const auto blocks = static_cast<long> (seconds * rate / hostBlock);
        for (long b = 0; b < blocks; ++b)
            codec.addBlock();
        least = std::min (least, 100.0 * (readThreadUsage (::gettid()).cpuSeconds - before.cpuSeconds) / seconds);
    }
    return least;
}

int stream (double settle, double window, double codecRate)
{
    std::atomic<long> packets { 0 };
    const auto folder = corvale::getLiveMicRingBufferFile().getParentDirectory();
    std::ostringstream report;
    {
        const auto before = threadIds();
        corvale::MusicCueStreamer streamer ([&] (const std::vector<std::uint8_t>& packet, const nlohmann::json&)
                                            { packets += packet.empty() ? 0 : 1; return true; },
                                            folder.getFullPathName().toStdString());
        pid_t streamerTid = 0;
        for (const auto tid : threadIds())
            if (before.count (tid) == 0)
                streamerTid = tid;
        if (streamerTid == 0)
        {
            std::cerr << "the streamer's thread was not found\n";
            return 1;
        }
        // The engine creates the folder with its ring file just after the streamer starts.
        folder.createDirectory();

        std::unique_ptr<PacedCodecLoop> codec;
        if (codecRate > 0)
            codec = std::make_unique<PacedCodecLoop> (codecRate);

        std::this_thread::sleep_for (std::chrono::duration<double> (settle));
        const auto streamerBefore = readThreadUsage (streamerTid);
        const auto codecBefore = codec ? readThreadUsage (codec->threadId()) : ThreadUsage {};
        const long packetsBefore = packets, codecPacketsBefore = codec ? codec->packets() : 0;
        const auto start = Clock::now();
        std::this_thread::sleep_for (std::chrono::duration<double> (window));
        const auto streamerAfter = readThreadUsage (streamerTid);
        const auto codecAfter = codec ? readThreadUsage (codec->threadId()) : ThreadUsage {};
        const long packetsAfter = packets, codecPacketsAfter = codec ? codec->packets() : 0;
        const double wall = std::chrono::duration<double> (Clock::now() - start).count();

        report << "{\"windowSeconds\": " << wall << ", \"packets\": " << packetsAfter - packetsBefore
               << ", \"streamer\": " << usageJson (streamerBefore, streamerAfter, wall);
        if (codec)
            report << ", \"codecPackets\": " << codecPacketsAfter - codecPacketsBefore
                   << ", \"codec\": " << usageJson (codecBefore, codecAfter, wall);
    }
    // With the streamer gone, so that nothing else runs on the CPU meanwhile.
    if (codecRate > 0)
        report << ", \"codecWarmPercent\": " << warmCodecPercent (codecRate, window);
    std::cout << report.str() << "}" << std::endl;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::String mode (argc > 1 ? argv[1] : "");
    if (! ((mode == "feed" && argc == 5) || (mode == "stream" && argc == 5)))
    {
        std::cerr << "usage: corvale_cue_streamer_bench feed SECONDS RATE on|off|stalled | stream SETTLE WINDOW RATE\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    if (mode == "feed")
        return feed (std::atof (argv[2]), std::atof (argv[3]), argv[4]);
    return stream (std::atof (argv[2]), std::atof (argv[3]), std::atof (argv[4]));
}
