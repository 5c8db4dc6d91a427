// The Live Mic tab: the phone's live microphone, the monitor controls and the diagnostics.
#pragma once

#include "plugin/editor/LiveMicStatus.h"
#include "plugin/editor/UiHelpers.h"

#include <functional>
#include <utility>

namespace corvale
{
class CorvalePluginAudioProcessor;

// The "Live Mic" tab: the phone's live microphone as the engine and the ring file report
// it (state, scope, input meter, link statistics) and the monitor controls (gain,
// Monitor, Mute, Safe monitoring, Reset Stream, Stop Live Mic), plus the diagnostics
// report. It shows what the editor hands it and reports actions through its callbacks.
class LiveMicTab : public AccessibleTab, private juce::Timer
{
public:
    enum State
    {
        engineOffline = 0,
        ready = 1,
        live = 2,
        timedOut = 3,
        bridgeUnavailable = 4,
        restartRequired = 5
    };

    explicit LiveMicTab (CorvalePluginAudioProcessor& processor);
    ~LiveMicTab() override;

    std::function<void()> onRetryEngine, onStopLiveMic, onResetStream, onCopyDiagnostics;
    std::function<void (bool)> onMonitorChanged, onMuteChanged, onSafeChanged;
    std::function<void (float)> onGainChanged;

    void setStatus (const LiveMicStatus& newStatus);
    void setMonitorControls (float gainDb, bool monitor, bool muted, bool safe);
    juce::String buildDiagnosticsText() const;
    void showDiagnostics();

    // The gain slider's range and step in dB. The stored gain reaches higher (up to
    // livemic::maxGainDb), so a gain above the slider's top is kept until the slider moves.
    static constexpr double gainSliderMinDb = -60.0, gainSliderMaxDb = 6.0, gainSliderStepDb = 0.1;

    // The state for a status and what the plug-in sees of the ring.
    static State computeState (const LiveMicStatus& status, bool headerMapped, bool headerValid);
    juce::String getStateText() const;
    juce::Colour getStateColour() const;
    State getState() const { return state; }
    const LiveMicStatus& getStatus() const { return status; }
    // The status card's title and message in states other than live (empty while live).
    std::pair<juce::String, juce::String> getStatusCardTexts() const;

    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

    // For tests: one meter tick as the timer runs it.
    void tickMeters() { advanceMeters(); }
    float getMeterPeakDb() const { return meterPeakDb; }
    bool isClipLit() const { return clipLit; }
    juce::TextButton& getRetryButton() { return retryEngineButton; }
    juce::TextButton& getStopButton() { return stopLiveMicButton; }
    juce::TextButton& getResetButton() { return resetStreamButton; }
    juce::TextButton& getDiagnosticsButton() { return diagnosticsButton; }
    juce::TextButton& getCopyButton() { return copyButton; }
    juce::ToggleButton& getMonitorToggle() { return monitorToggle; }
    juce::ToggleButton& getMuteToggle() { return muteToggle; }
    juce::ToggleButton& getSafeToggle() { return safeToggle; }
    juce::Slider& getGainSlider() { return gainSlider; }
    juce::CallOutBox* getDiagnosticsCallout() const { return diagnosticsCallout.getComponent(); }
    juce::Rectangle<int> getLiveCard() const { return liveCard; }

private:
    void timerCallback() override;
    void advanceMeters();
    void updateButtons();
    void updateScope();
    void updateTimer();
    void paintStatusCard (juce::Graphics&, juce::Rectangle<int> area);
    void paintInputMeter (juce::Graphics&, juce::Rectangle<int> area);
    void paintLinkStats (juce::Graphics&, juce::Rectangle<int> area);
    juce::String routeSubtitle() const;

    CorvalePluginAudioProcessor& processor;
    juce::Component::SafePointer<juce::CallOutBox> diagnosticsCallout;
    LiveMicStatus status;
    State state = engineOffline;
    float meterPeakDb = -100.0f, meterRmsDb = -100.0f, peakHoldDb = -100.0f;
    int peakHoldTicks = 0;
    bool clipLit = false;
    int clipHoldTicks = 0;
    juce::TextButton retryEngineButton, stopLiveMicButton;
    juce::ToggleButton monitorToggle, muteToggle, safeToggle;
    juce::Slider gainSlider;
    juce::TextButton resetStreamButton, diagnosticsButton, copyButton;
    float scopePoints[256] {};
    juce::Rectangle<int> liveCard, monitorCard, headerRow, statusArea, meterArea, linkStatsArea, gainLabelRow;
    std::array<juce::Rectangle<int>, 3> toggleRows;
    juce::Rectangle<int> monitorContent;
};
} // namespace corvale
