#pragma once

// A stand-in for the engine's end of the live-mic ring file: creates the file, maps it and
// writes sessions and audio the way the engine does.
#include "shared/LiveMicRingLayout.h"

#include <juce_core/juce_core.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace corvale::test
{
struct TestRing
{
    explicit TestRing (const juce::File& ringFile, std::size_t size = liveMicRing::fileSize) : file (ringFile)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithData (std::string (size, '\0').data(), size);
        // Owner-only, as the engine makes it: the monitor maps no other.
        ::chmod (file.getFullPathName().toRawUTF8(), 0600);
        map = std::make_unique<juce::MemoryMappedFile> (file, juce::MemoryMappedFile::readWrite, false);
        h = liveMicRing::headerAt (map->getData());
        std::memcpy (h->magic, liveMicRing::magic, 4);
        h->version = liveMicRing::version;
        h->sampleRate = liveMicRing::sampleRate;
        h->channels = 1;
        h->capacityFrames = 48000;
        h->targetLatencyFrames = 3840;
        h->safetyFrames = 960;
        h->hostSampleRate = 48000;
    }

    void startSession (std::uint64_t generation, std::uint32_t targetFrames = 3840, std::uint32_t safetyFrames = 960)
    {
        liveMicRing::store (h->liveFlag, std::uint8_t { 0 });
        h->generation = generation;
        h->targetLatencyFrames = targetFrames;
        h->safetyFrames = safetyFrames;
        liveMicRing::store (h->writeIndex, std::uint64_t { 0 });
        liveMicRing::store (h->readIndex, std::uint64_t { 0 });
        h->underrunCount = h->lateDropCount = h->framesRead = h->pluginHeartbeatMs = 0;
        liveMicRing::store (h->liveFlag, std::uint8_t { 1 });
    }

    // Appends frames of a sine at `frequency` (phase continuous across calls).
    void writeTone (std::uint64_t frames, double frequency = 1000.0, float amplitude = 0.5f)
    {
        auto w = liveMicRing::load (h->writeIndex);
        auto* samples = liveMicRing::samplesAt (map->getData());
        for (std::uint64_t k = 0; k < frames; ++k, ++w)
            samples[liveMicRing::slotOf (w)] = amplitude * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * frequency * static_cast<double> (w) / 48000.0));
        liveMicRing::store (h->writeIndex, w);
    }

    juce::File file;
    std::unique_ptr<juce::MemoryMappedFile> map;
    liveMicRing::Header* h = nullptr;
};

// Zero crossings upwards per second.
inline double estimateFrequency (const float* samples, int count, double sampleRate)
{
    int first = -1, last = -1, crossings = 0;
    for (int i = 1; i < count; ++i)
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
        {
            if (first < 0)
                first = i;
            else
                ++crossings;
            last = i;
        }
    return crossings > 0 ? crossings * sampleRate / (last - first) : 0.0;
}

inline float rmsOf (const float* samples, int count)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += static_cast<double> (samples[i]) * samples[i];
    return count > 0 ? static_cast<float> (std::sqrt (sum / count)) : 0.0f;
}
} // namespace corvale::test
