#pragma once

#include "platform/WakeSignal.h"

#include "plugin/core/TakeInfo.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace corvale
{
// The take frame the host position maps to through the take's playing anchors; the last
// anchor whose stretch holds the position wins. Empty outside every stretch.
std::optional<double> mapHostSecondsToTakeFrame (const std::vector<TakeAnchor>& anchors, double hostSeconds,
                                                 double takeSampleRate, juce::int64 totalFrames);

// Plays the loaded take at the song position where it was recorded, following the host's
// transport. A thread keeps the audio around the play position cached; the audio thread
// only reads that cache.
class TakeSyncRenderer : private juce::Thread
{
public:
    static constexpr int blockFrames = 4096;
    static constexpr int cacheSlots = 16;
    static constexpr int prefetchFrames = 32768;
    // While the host plays, the cache is topped up this often; once the play position has
    // stood still for restAfterStillMs the thread sleeps until the host plays again.
    static constexpr int playingFillPeriodMs = 2;
    static constexpr juce::uint32 restAfterStillMs = 250;
    static constexpr int restPeriodMs = 1000;

    TakeSyncRenderer();
    ~TakeSyncRenderer() override;

    void setEnabled (bool shouldRender) { enabled.store (shouldRender); }
    bool isEnabled() const { return enabled.load(); }

    // Message thread.
    void setTake (const TakeInfo& take, double hostSecondsAtLoad);

    // Audio thread: adds the take into `buffer`; no lock, no allocation.
    void process (juce::AudioBuffer<float>& buffer, double hostSampleRate, juce::int64 timeInSamples, bool isPlaying);

    // True once the take handed over last is prepared (for tests and the editor).
    bool hasPreparedTake() const { return preparedTake.load() != nullptr; }

private:
    struct CachedBlock
    {
        enum State : int { free = 0, ready = 1, held = 2, filling = 3 };
        std::atomic<int> state { free };
        juce::int64 startFrame = 0;
        juce::int64 generation = 0;
        std::array<std::array<float, blockFrames + 1>, 2> samples {};
    };

    struct PreparedTake
    {
        double sampleRate = 48000.0;
        juce::int64 totalFrames = 0;
        juce::int64 generation = 0;
        std::vector<TakeAnchor> anchors;
    };

    void run() override;
    void rest (juce::int64 frameSeen);
    void prepareNewTake (std::unique_ptr<juce::AudioFormatReader>& reader);
    void fillCache (juce::AudioFormatReader& reader, const PreparedTake& prepared, juce::int64 frame);

    std::atomic<bool> enabled { false };
    std::array<CachedBlock, cacheSlots> blockCache;
    std::atomic<PreparedTake*> preparedTake { nullptr };
    std::vector<std::pair<juce::uint32, std::unique_ptr<PreparedTake>>> retiredTakes; // renderer thread only
    std::atomic<juce::int64> playFrame { -1 };
    std::atomic<bool> resting { false };
    platform::WakeSignal wakeSignal;
    // Renderer thread only.
    juce::int64 lastFrame = -1;
    juce::uint32 lastMovedAtMs = 0;
    juce::int64 nextGeneration = 1;

    juce::CriticalSection takeLock;
    TakeInfo pendingTake;
    bool newTakePending = false;
    double hostSecondsAtLoad = 0.0;
};
} // namespace corvale
