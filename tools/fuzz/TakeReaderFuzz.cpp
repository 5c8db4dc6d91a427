// The plug-in's take reader view: any bytes as a take file, then every sample read.
#include "plugin/core/TakeAudioFile.h"
#include "tests/plugin/unit/HostileWav.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The stream is told not to copy, so it reads the fuzzer's buffer in place. A null reader
    // means the bytes were rejected.
    auto reader = corvale::openTakeAudioReader (std::make_unique<juce::MemoryInputStream> (data, size, false));
    if (reader == nullptr)
        return 0;
    juce::AudioBuffer<float> block (static_cast<int> (reader->numChannels), 4096);
    // Reads in blocks of 4096 samples until the reported length is covered, so every sample is
    // decoded.
    for (juce::int64 at = 0; at < reader->lengthInSamples; at += 4096)
        reader->read (&block, 0, 4096, at, true, true);
    return 0;
}

std::vector<std::string> fuzzSeeds()
{
    std::vector<std::string> seeds { corvale::test::eightFrameWav() };
    // Seeds are a plain eight-frame WAV plus one WAV for each hostile tail shorter than 4096
    // bytes.
    for (const auto& [name, tail] : corvale::test::hostileTails())
        if (tail.size() < 4096)
            seeds.push_back (corvale::test::eightFrameWav (tail));
    return seeds;
}
