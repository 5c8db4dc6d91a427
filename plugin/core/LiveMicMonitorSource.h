// The live mic in the host's audio: reads the engine's ring file and plays it at the host's
// rate with the monitor settings applied.
#pragma once

#include "platform/SharedFile.h"
#include "plugin/core/PluginSettings.h"
#include "shared/LiveMicReaderStamp.h"
#include "shared/LiveMicRingLayout.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvale
{
// The engine's live-mic ring file: the user's application-data folder + "Corvale/LiveMicRingBuffer".
juce::File getLiveMicRingBufferFile();

// A text field of a shared header: at most fieldSize - 1 bytes up to the first NUL, and
// only when they are valid UTF-8 (else empty).
juce::String readHeaderText (const volatile char* field, std::size_t fieldSize);
// The ring's route type, "unknown" when it holds no valid text.
juce::String routeTypeText (const volatile char* field);

// The plug-in's reading end of the live-mic ring file. On the audio thread it keeps a steady
// distance behind the engine's writer, resamples the 48 kHz stream to the host's rate with a
// slowly corrected speed, and applies the monitor gain, mute and safe limit. A watcher
// thread maps the file once it exists and maps it again when its header turns invalid.
class LiveMicMonitorSource : public juce::AudioSource
{
public:
    static constexpr std::uint64_t ringFrames = liveMicRing::capacityFrames;
    // The reader keeps at most half the ring behind the writer.
    static constexpr std::uint64_t maxTargetFrames = ringFrames / 2;
    static constexpr int minScratchFrames = 32768;
    static constexpr int watcherPeriodMs = 500;
    static constexpr float floorDb = -100.0f;
    static constexpr int scopeSize = 128;

    // Monotonic nanoseconds, the machine-wide clock unless a test brings its own.
    using Clock = std::uint64_t (*)();

    explicit LiveMicMonitorSource (juce::File ringFile, Clock clock = nullptr);
    ~LiveMicMonitorSource() override;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& block) override;

    void setGainDb (float dB);
    float getGainDb() const { return gainDb.load(); }
    float getGainLinear() const { return gainLinear.load(); }

    void requestResync();
    void wakeWatcher();
    void refreshMapping();

    bool isIpcValid() const;
    bool hasMappedHeader() const { return header.load (std::memory_order_acquire) != nullptr; }
    juce::String getIpcStatusText() const;
    std::array<float, scopeSize> getScopeSnapshot() const;

    bool isEngineStreaming() const;
    std::uint64_t getGeneration() const;
    std::uint64_t getWriteIndex() const;
    std::uint64_t getReadIndex() const;
    std::uint64_t getFramesAvailable() const;
    std::uint64_t getOverrunCount() const;
    std::uint64_t getUnderrunCount() const;
    std::uint64_t getLateDropCount() const;
    std::uint32_t getPluginBufferFillMs() const;
    int getReportedBlockSize() const;
    int getReportedSampleRate() const;
    float getSharedRmsDb() const;
    std::uint32_t getIpcVersion() const;
    juce::String getRouteType() const;
    juce::int64 getIpcFileSize() const;

    // The reading speed's slow correction (1 = the nominal ratio); the audio thread's, read
    // as it is.
    double getDriftCorrection() const { return driftCorrection; }

    // What the host last prepared the monitor with; written on the host's thread.
    int getPreparedBlockSize() const { return preparedBlockSize.load(); }
    double getPreparedSampleRate() const { return preparedSampleRate.load(); }

    juce::File getRingFile() const { return ringFile; }

    // The producer's switches (settings liveMicMonitor, liveMicMuted, liveMicSafe).
    std::atomic<bool> monitorEnabled { false };
    std::atomic<bool> muted { false };
    std::atomic<bool> safeMonitoring { true };

    // Meters of the last block, before gain; read by the editor as they are.
    float peakDb = floorDb;
    float rmsDb = floorDb;

private:
    // Reader policy. The reading speed follows the fill: each block moves the correction
    // driftSmoothing of the way towards 1 + (relative fill error x driftPerFillError),
    // which is held within +-maxDriftError. A block reads maxReadSpeedUp times its frames
    // at the ring's rate (a little more than the fastest correction) plus two for the
    // interpolator.
    static constexpr double maxDriftError = liveMicRing::readerMaxDriftError;
    static constexpr double driftPerFillError = 0.01;
    static constexpr double driftSmoothing = 0.005;
    static constexpr double maxReadSpeedUp = liveMicRing::readerBlockHeadroom;
    // Scratch room for the largest block at the fastest speed.
    static constexpr double scratchSpeedHeadroom = 1.01;
    // Gain changes ramp over this long; meters fall this much per block with no signal.
    static constexpr double gainRampSeconds = 0.05;
    static constexpr float meterFallDb = 6.0f;

    static bool headerPassesGate (const liveMicRing::Header* h);
    // A header field as Result, or the fallback while no ring is mapped.
    template <typename Field, typename Result>
    Result headerField (Field liveMicRing::Header::* field, Result fallback) const;
    static std::uint64_t targetFill (const liveMicRing::Header& h, std::uint64_t targetLatency, std::uint64_t need);
    std::uint64_t framesNeededFor (int samples) const;
    void followGainSwitches();
    std::uint64_t dropLateBacklog (liveMicRing::Header& h, std::uint64_t w, std::uint64_t fill, int samples, bool monitoring);
    bool writerIsHeld (const liveMicRing::Header& h, std::uint64_t nowNs, int samples) const;
    void correctDrift (std::uint64_t backlog, std::uint64_t fill);
    void readRing (liveMicRing::Header& h, std::uint64_t frames);
    void meter (const float* out, int n);
    void applyGain (float* out, int n);
    void publishReaderState (liveMicRing::Header& h, std::uint64_t w, int consumed, int n, std::uint64_t nowNs);
    void stampIfFirstToRunDry (liveMicRing::Header& h, std::uint32_t fillMs, int n, std::uint64_t nowNs);
    void watchLoop();
    void resynchronise (liveMicRing::Header& h, std::uint64_t generation, std::uint64_t w, std::uint64_t f, int n,
                        std::uint64_t nowNs);
    void fade (const juce::AudioSourceChannelInfo& block);
    void advanceRamp (int samples);
    float nextRampGain();

    const juce::File ringFile;
    const Clock clock;
    // The ring file's view and the ones the audio thread may still read (watcher thread only).
    platform::SharedFile mapping;
    std::thread watcherThread;
    std::mutex watcherMutex;
    std::condition_variable watcherCondition;
    bool stopWatcher = false;
    bool wakeRequested = false;
    std::atomic<liveMicRing::Header*> header { nullptr };

    std::uint64_t readPosition = 0;
    std::uint64_t lastGeneration = 0;
    double hostSampleRate = 48000.0;
    int hostBlockSize = 0;
    float lastOutputSample = 0.0f;
    bool rebuffering = true;
    double driftCorrection = 1.0;
    // The stamp this instance stored last: while the header still holds it, it is this
    // instance's to keep current.
    LiveMicReaderStamp lastStamp;
    bool hasStamped = false;
    std::atomic<float> gainDb { livemic::defaultGainDb };
    std::atomic<float> gainLinear { 0.25f };
    float currentGain = 0.0f, targetGain = 0.0f;
    int rampSamplesLeft = 0;
    float rampStep = 0.0f;
    int rampLength = 2400;
    juce::LagrangeInterpolator interpolator;
    std::vector<float> inputScratch, outputScratch;
    double speedRatio = 1.0;
    float scope[scopeSize] {};
    std::atomic<bool> resyncRequested { false };
    std::atomic<int> preparedBlockSize { 0 };
    std::atomic<double> preparedSampleRate { 0.0 };

    JUCE_DECLARE_NON_COPYABLE (LiveMicMonitorSource)
};
} // namespace corvale
