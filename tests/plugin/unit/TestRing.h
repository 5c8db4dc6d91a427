#pragma once

// A stand-in for the engine's end of the live-mic ring file: makes the file as the engine does
// (a plain owner-only file of exactly its size, made aside and renamed into place, mapped from
// the descriptor that made it), and writes sessions and audio the way the engine does.
#include "platform/PrivateFiles.h"
#include "shared/LiveMicRingLayout.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvale::test
{
struct TestRing
{
    // Throws when the file cannot be made, with the reason: a test that cannot set up its
    // ring fails saying so instead of writing through a view that does not exist.
    explicit TestRing (const juce::File& ringFile, std::size_t size = liveMicRing::fileSize) : file (ringFile)
    {
        const auto path = file.getFullPathName().toStdString();
        // As the engine makes it. JUCE's createDirectory gives up when another thread (a
        // processor's cue tap) makes a parent folder at the same moment, and a map by path then
        // creates an empty file where the ring should be.
        errno = 0;
        if (! platform::createPrivateFolder (file.getParentDirectory().getFullPathName().toStdString()))
            throw std::runtime_error ("test ring: cannot make the folder of " + path + ": " + std::strerror (errno));
        errno = 0;
        auto made = platform::SharedFileView::createInPlaceOf (path, size, [] (void* base)
        {
            auto* header = liveMicRing::headerAt (base);
            std::memcpy (header->magic, liveMicRing::magic, 4);
            header->version = liveMicRing::version;
            header->sampleRate = liveMicRing::sampleRate;
            header->channels = 1;
            header->capacityFrames = 48000;
            header->targetLatencyFrames = 3840;
            header->safetyFrames = 960;
            header->hostSampleRate = 48000;
        });
        if (made.view == nullptr)
            throw std::runtime_error ("test ring: cannot make " + path + ": "
                                      + (made.result == platform::PreparedFile::noSpace ? std::string ("no space left")
                                         : errno != 0                                   ? std::string (std::strerror (errno))
                                                                                        : std::string ("failed")));
        map = std::move (made.view);
        h = liveMicRing::headerAt (map->data());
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
        auto* samples = liveMicRing::samplesAt (map->data());
        for (std::uint64_t k = 0; k < frames; ++k, ++w)
            samples[liveMicRing::slotOf (w)] = amplitude * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * frequency * static_cast<double> (w) / 48000.0));
        liveMicRing::store (h->writeIndex, w);
    }

    juce::File file;
    std::unique_ptr<platform::SharedFileView> map;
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
