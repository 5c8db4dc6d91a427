// The plug-in's audio-thread cost: processBlock with the live-mic monitor playing, the cue
// tap writing and the host's audio passing through ("full"), or with passthrough alone
// ("passthrough", the baseline). Under callgrind only the processBlock calls are collected;
// bench/process_block_callgrind.py runs both and prints instructions per output frame.
#include "plugin/core/PluginProcessor.h"

#include "../tests/plugin/PluginTestSupport.h"

#include "../tests/plugin/unit/TestRing.h"
#include "tests/TestSupport.h"

#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace
{
int runBench (bool full, int blocks, double rate, int blockSize)
{
    using namespace corvale;
    // The ring's session is started only for the full mode, so that the monitor has live-mic audio
    // to play.
    test::TestRing ring (getLiveMicRingBufferFile());
    if (full)
        ring.startSession (1);

    EngineSupervisor supervisor { test::quietSupervisor() };
    CorvalePluginAudioProcessor processor ([&]() -> EngineSupervisor& { return supervisor; });
    test::FixedPlayHead playHead;
    playHead.info.setIsPlaying (true);
    playHead.info.setBpm (120.0);
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (rate, blockSize);
    processor.prepareToPlay (rate, blockSize);
    processor.monitorSource.monitorEnabled = full;
    processor.monitorSource.setGainDb (0.0f);
    processor.musicCueTap.setEnabled (full);
    // Waits up to 400 × 5 ms, about two seconds, for the monitor's IPC and the cue tap, then goes
    // on either way.
    for (int i = 0; i < 400 && ! (processor.monitorSource.isIpcValid() && processor.musicCueTap.isActive()); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    // The cue file is mapped read-write so that the loop can act as its reader.
    juce::MemoryMappedFile cueView (processor.musicCueTap.getCueFile(), juce::MemoryMappedFile::readWrite, false);
    if (cueView.getData() == nullptr)
        return 1;

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    double owed = 0.0;
    std::int64_t t = 0;
    std::chrono::nanoseconds spent { 0 };
    const int warmUp = 200;
    for (int b = 0; b < warmUp + blocks; ++b)
    {
        // Ring frames are owed at 48 kHz per host block, and the fraction is carried. At 44100 Hz
        // with 512 frames, a block owes about 557.28: 557 are written and 0.28 carries over.
        owed += 48000.0 * blockSize / rate;
        const auto frames = static_cast<std::uint64_t> (owed);
        owed -= static_cast<double> (frames);
        if (full)
            ring.writeTone (frames);
        // Moves the read index up to the write index, as if a reader had taken everything written
        // so far.
        cuetap::storeRelease64 (cueView.getData(), cuetap::readIndexOffset, cuetap::loadAcquire64 (cueView.getData(), cuetap::writeIndexOffset));
        // The input is a continuous sine of amplitude 0.25, with its phase carried across blocks
        // by t.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (c, i, 0.25f * std::sin (0.01f * static_cast<float> (t + i)));
        playHead.info.setTimeInSamples (t);
        t += blockSize;

        // Instrumentation starts at the first measured block, so the 200 warm-up blocks are
        // skipped. Collection is toggled around processBlock alone, which leaves out the tone and
        // ring writing.
        if (b == warmUp)
            CALLGRIND_START_INSTRUMENTATION;
        const bool measured = b >= warmUp;
        const auto start = std::chrono::steady_clock::now();
        if (measured)
            CALLGRIND_TOGGLE_COLLECT;
        processor.processBlock (buffer, midi);
        if (measured)
        {
            CALLGRIND_TOGGLE_COLLECT;
            spent += std::chrono::steady_clock::now() - start;
        }
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    // The input tone peaks at 0.25, so a peak above 0.3 in the last block means the monitored
    // audio was mixed in.
    const bool played = ! full || buffer.getMagnitude (0, 0, blockSize) > 0.3f;
    // For example, 2000 blocks of 512 give 1,024,000 frames, and nsPerFrame divides the measured
    // time by that count.
    std::cout << "{\"mode\": \"" << (full ? "full" : "passthrough") << "\", \"frames\": " << static_cast<long> (blocks) * blockSize
              << ", \"nsPerFrame\": " << static_cast<double> (spent.count()) / (static_cast<double> (blocks) * blockSize)
              << ", \"played\": " << (played ? "true" : "false") << "}" << std::endl;
    processor.setPlayHead (nullptr);
    processor.releaseResources();
    return played ? 0 : 2;
}
} // namespace

int main (int argc, char** argv)
{
    // Any first argument except "passthrough" selects the full mode. The defaults are 2000 blocks
    // at 48 kHz.
    const bool full = argc < 2 || juce::String (argv[1]) != "passthrough";
    const int blocks = argc > 2 ? std::atoi (argv[2]) : 2000;
    const double rate = argc > 3 ? std::atof (argv[3]) : 48000.0;
    // HOME is redirected before JUCE starts, so that files found through it are created inside the
    // scratch folder.
    const corvale::test::ScratchFolder home { "corvale-bench" };
    ::setenv ("HOME", home.path().c_str(), 1);
    int result = 0;
    {
        // The initialiser is scoped so that JUCE shuts down before the scratch folder is
        // destroyed.
        juce::ScopedJuceInitialiser_GUI juce;
        result = runBench (full, blocks, rate, 512);
    }
    return result;
}
