#pragma once

#include "plugin/core/EngineHttpClient.h"
#include "plugin/core/EngineSupervisor.h"
#include "plugin/core/LiveMicMonitorSource.h"
#include "plugin/core/MusicCueTap.h"
#include "plugin/core/PluginSettings.h"
#include "plugin/core/PreviewSource.h"
#include "plugin/core/TakeInfo.h"
#include "plugin/core/TakeLibrary.h"
#include "plugin/core/TakeSyncRenderer.h"
#include "plugin/core/UpdateCheck.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

namespace corvale
{
// One per plug-in instance; owns every other plug-in core member.
class CorvalePluginAudioProcessor : public juce::AudioProcessor,
                                    public juce::ChangeListener,
                                    public juce::AsyncUpdater
{
public:
    using SupervisorSource = std::function<EngineSupervisor&()>;

    CorvalePluginAudioProcessor();
    // Tests hand in their own supervisor; the host's instances share the process-wide one.
    explicit CorvalePluginAudioProcessor (SupervisorSource supervisor);
    ~CorvalePluginAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void handleAsyncUpdate() override;

    void requestEngine (bool immediate);
    EngineSupervisor& getEngineSupervisor() { return supervisor(); }

    TakeInfo getCurrentTake() const;
    juce::String getPendingTakeId() const;

    juce::AudioFormatManager& getFormatManager() { return formatManager; }

    // Take preview (message thread).
    void loadTake (const TakeInfo& take);
    void startPreview();
    void stopPreview();
    bool isPreviewPlaying() const;
    double getPreviewPositionSeconds() const;

    // Built first, in this order: the live-mic monitor on the engine's ring file, the cue tap
    // in the same folder. The editor reads and switches them directly; the four live-mic
    // settings live in monitorSource.
    LiveMicMonitorSource monitorSource { getLiveMicRingBufferFile() };
    MusicCueTap musicCueTap { getLiveMicRingBufferFile().getParentDirectory() };
    std::atomic<double> lastHostSeconds { 0.0 };
    std::atomic<juce::int32> editorWidth { 0 };
    std::atomic<juce::int32> editorHeight { 0 };
    TakeSyncRenderer takeSync;
    TakeLibrary takeLibrary;
    // Process-wide; the last processor to go ends a check still under way.
    juce::SharedResourcePointer<UpdateCheck> updateCheck;

    std::atomic<bool> autoLoad { true };
    std::atomic<AppearanceMode> appearanceMode { AppearanceMode::followSystem };
    std::atomic<bool> realtimeBufferOverflow { false };

    // How the editors reach the engine's loopback API; tests hand in their own before an
    // editor opens.
    EngineTransport engineTransport { sendToEngine };

    static constexpr int minScratchFrames = 32768;

private:
    SupervisorSource supervisor;

    TakeInfo currentTake;
    juce::String pendingTakeId;
    juce::String newestSeenTakeId;
    juce::AudioFormatManager formatManager;
    juce::TimeSliceThread previewReaderThread { "CorvalePreviewReader" };
    std::unique_ptr<PreviewSource> previewReaderSource;
    // Seconds of real audio in the preview's take; past them the preview has ended.
    std::atomic<double> previewLengthSeconds { 0.0 };
    juce::AudioTransportSource previewTransport;

    std::atomic<bool> previewPlaying { false };
    std::atomic<bool> previewRestartRequested { false };
    // Set by the audio thread when the preview ran past its take's end.
    std::atomic<bool> previewEnded { false };
    bool previewWasActive = false;
    bool liveWasActive = false;
    juce::AudioBuffer<float> previewScratch;
    juce::AudioBuffer<float> monitorScratch;

    juce::CriticalSection stateLock;
    std::atomic<bool> engineRequested { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CorvalePluginAudioProcessor)
};
} // namespace corvale
