#pragma once

#include "platform/SharedFile.h"
#include "shared/CueTapLayout.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvale
{
// Hands the host's audio to the engine as the remote singer's music cue: one memory-mapped
// cue tap file per plug-in instance, a ring of 64 slots holding the host's blocks with their
// transport position, tempo and rate, and the feed's live settings published as they change
// (and again every quarter second, so a settings change is never lost, and whatever another
// process wrote over them is put back). Where the file cannot be made (a full disk) the tap
// has none and writes nothing; it tries again every second and when the feed is switched on.
class MusicCueTap : public juce::Thread
{
public:
    static constexpr int publishPeriodMs = 250;
    static constexpr int retryMs = 1000;

    // The tap's file lies in the folder of the live-mic ring file.
    explicit MusicCueTap (const juce::File& ringFolder);
    ~MusicCueTap() override;

    void run() override;

    // The "Stream music to singer" switch; switching on restamps enabledAtMs. Not for the
    // audio thread (it wakes the publishing thread).
    void setEnabled (bool shouldStream);
    bool isEnabled() const { return enabled.load(); }

    // The singer's music level as a linear gain; not for the audio thread either.
    void setLevel (float gain);
    float getLevel() const { return level.load(); }

    // Audio thread. hostChannels is how many of the buffer's channels carry the host's
    // input (the rest are outputs the host gave nothing for); -1 means all of them.
    void process (const juce::AudioBuffer<float>& buffer, double sampleRate,
                  const juce::Optional<juce::AudioPlayHead::PositionInfo>& position, int hostChannels = -1);

    juce::File getCueFile() const { return cueFile; }
    // True once the file is created, mapped and initialised.
    bool isActive() const { return header.load() != nullptr; }

private:
    bool createAndMap();
    void letFileGo();
    void publish (void* base);

    juce::File cueFile;
    // The file's view and the ones the audio thread may still store into; the file it made
    // last is the only one the tap ever removes.
    platform::SharedFile mapping;
    std::atomic<void*> header { nullptr };
    // The file is to be made (at the start, again after it was lost, or at a switch-on).
    std::atomic<bool> createRequested { true };
    std::atomic<bool> enabled { false };
    std::atomic<float> level { 1.0f };
    std::atomic<std::uint64_t> enabledAtMs { 0 };

    // Audio-thread memory of the previous block.
    std::int64_t expectedTimeline = -1;
    bool lastPlaying = false;
    std::uint64_t discontinuity = 1;
    std::uint64_t lastEnabledAtMs = 0;
    double lastSampleRate = 0.0;

    JUCE_DECLARE_NON_COPYABLE (MusicCueTap)
};
} // namespace corvale
