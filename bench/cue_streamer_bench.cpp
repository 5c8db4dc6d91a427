// The engine's cue streamer at work. "feed SECONDS RATE": a plug-in processor taps a tone in
// real time into its cue file, feed on. "stream SECONDS": a MusicCueStreamer follows the
// folder and reports its process's CPU time over the wall time. Both find the folder under
// HOME; bench/cue_streamer_bench.py runs them together and idle for a baseline.
#include "engine/links/MusicCueStreamer.h"
#include "plugin/core/PluginProcessor.h"

#include "../tests/plugin/PluginTestSupport.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

namespace
{
double cpuSeconds()
{
    rusage usage {};
    ::getrusage (RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int feed (double seconds, double rate)
{
    using namespace corvale;
    EngineSupervisor supervisor { test::quietSupervisor() };
    CorvalePluginAudioProcessor processor ([&]() -> EngineSupervisor& { return supervisor; });
    test::FixedPlayHead playHead;
    playHead.info.setIsPlaying (true);
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (rate, 512);
    processor.prepareToPlay (rate, 512);
    for (int i = 0; i < 400 && ! processor.musicCueTap.isActive(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    processor.musicCueTap.setEnabled (true);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    const auto blocks = static_cast<long> (seconds * rate / 512);
    const auto start = std::chrono::steady_clock::now();
    for (long b = 0; b < blocks; ++b)
    {
        std::this_thread::sleep_until (start + std::chrono::duration<double> (static_cast<double> (b) * 512 / rate));
        for (int i = 0; i < 512; ++i)
        {
            const auto s = 0.5f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * static_cast<double> (b * 512 + i) / rate));
            buffer.setSample (0, i, s);
            buffer.setSample (1, i, s);
        }
        playHead.info.setTimeInSamples (b * 512);
        processor.processBlock (buffer, midi);
    }
    processor.setPlayHead (nullptr);
    processor.releaseResources();
    return 0;
}

int stream (double seconds)
{
    std::atomic<long> packets { 0 };
    const auto folder = corvale::getLiveMicRingBufferFile().getParentDirectory();
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    {
        corvale::MusicCueStreamer streamer ([&] (const std::vector<std::uint8_t>& packet, const nlohmann::json&)
                                            { packets += packet.empty() ? 0 : 1; return true; },
                                            folder.getFullPathName().toStdString());
        std::this_thread::sleep_for (std::chrono::duration<double> (seconds));
    }
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    std::cout << "{\"cpuSeconds\": " << cpu << ", \"wallSeconds\": " << wall << ", \"cpuPercent\": " << 100.0 * cpu / wall
              << ", \"packets\": " << packets.load() << "}" << std::endl;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: corvale_cue_streamer_bench feed SECONDS [RATE] | stream SECONDS\n";
        return 2;
    }
    const juce::String mode (argv[1]);
    const double seconds = std::atof (argv[2]);
    juce::ScopedJuceInitialiser_GUI juce;
    if (mode == "feed")
        return feed (seconds, argc > 3 ? std::atof (argv[3]) : 44100.0);
    return stream (seconds);
}
