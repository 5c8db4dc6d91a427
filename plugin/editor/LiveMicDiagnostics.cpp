// The Live Mic diagnostics report: its text and the panel that shows it.
#include "plugin/editor/LiveMicDiagnostics.h"

#include "plugin/core/PluginProcessor.h"
#include "plugin/editor/UiHelpers.h"
#include "shared/LiveMicRingLayout.h"

namespace corvale
{
using CorvaleTheme::FontWeight;
using CorvaleTheme::uiFont;

namespace
{
// A read-only view of one diagnostics report with its own copy button.
class DiagnosticsPanel : public juce::Component
{
public:
    // Keeps its own copy of the report in reportText and shows it in a read-only, word-wrapped,
    // monospaced editor; setText passes false, so filling it sends no change notification. The
    // panel only forwards the copy click to the action it was given.
    DiagnosticsPanel (juce::String report, std::function<void()> copy) : reportText (std::move (report)), onCopy (std::move (copy))
    {
        reportEditor.setMultiLine (true, true);
        reportEditor.setReadOnly (true);
        reportEditor.setScrollbarsShown (true);
        reportEditor.setFont (CorvaleTheme::monoFont (12.0f));
        reportEditor.setText (reportText, false);
        addAndMakeVisible (reportEditor);

        copyDiagnosticsButton.setButtonText ("Copy Diagnostics");
        setStyleProperties (copyDiagnosticsButton, "primary");
        // An empty onCopy is skipped, since calling an empty std::function throws.
        copyDiagnosticsButton.onClick = [this] { if (onCopy) onCopy(); };
        addAndMakeVisible (copyDiagnosticsButton);
        // Sizing comes last: the panel starts at zero size, so this change runs resized() after
        // the editor and button exist and lays them out.
        setSize (440, 460);
    }

    ~DiagnosticsPanel() override = default;

    // Colours come from getPalette (*this) rather than being fixed in the constructor, so both
    // hooks re-apply them when the panel joins a parent or its look-and-feel changes.
    void parentHierarchyChanged() override { applyColours(); }
    void lookAndFeelChanged() override { applyColours(); }

    void paint (juce::Graphics& g) override
    {
        const CorvaleTheme::ScopedPalette scoped (*this);
        const auto& p = CorvaleTheme::currentPalette();
        g.fillAll (p.control);
        const auto inner = innerArea();
        g.setColour (p.text);
        g.setFont (uiFont (16.0f, FontWeight::bold));
        // The title fills at most the top 34 px of the inner area; resized() reserves 48 px there,
        // so the report editor starts below it.
        g.drawFittedText ("Live Mic Diagnostics", inner.withHeight (std::min (inner.getHeight(), 34)), juce::Justification::centredLeft, 1);
    }

    void resized() override
    {
        // Cuts 48 px for the title, a 40 px button row at the bottom and a 12 px gap, each limited
        // to the height left; the report gets the rest. At the default 440 by 460 the editor is
        // 404 by 324, with a 150 px button at the right of the row.
        auto inner = innerArea();
        inner.removeFromTop (std::min (inner.getHeight(), 48));
        auto buttons = inner.removeFromBottom (std::min (inner.getHeight(), 40));
        inner.removeFromBottom (std::min (inner.getHeight(), 12));
        reportEditor.setBounds (inner);
        copyDiagnosticsButton.setBounds (buttons.removeFromRight (std::min (buttons.getWidth(), 150)));
    }

    const juce::String reportText;
    std::function<void()> onCopy;
    juce::TextEditor reportEditor;
    juce::TextButton copyDiagnosticsButton;

private:
    juce::Rectangle<int> innerArea() const
    {
        auto inner = getLocalBounds().reduced (18);
        return inner.withSize (std::max (0, inner.getWidth()), std::max (0, inner.getHeight()));
    }

    void applyColours()
    {
        const auto& p = CorvaleTheme::getPalette (*this);
        reportEditor.setColour (juce::TextEditor::backgroundColourId, p.inset);
        reportEditor.setColour (juce::TextEditor::textColourId, p.text);
        reportEditor.setColour (juce::TextEditor::outlineColourId, p.line);
        // The text colour id affects only text added afterwards, so the text already in the editor
        // is recoloured here too.
        reportEditor.applyColourToAllText (p.text, true);
        repaint();
    }
};
} // namespace

// Reads the engine status through the tab's view and the plug-in's own ring state through the
// processor's monitor source. The write and read indices are taken once, so the listed indices and
// the frames available come from the same moment.
juce::String buildLiveMicDiagnosticsText (const LiveMicTabView& shown, const CorvalePluginAudioProcessor& processor)
{
    const auto& status = shown.status;
    const auto& m = processor.monitorSource;
    const bool mapped = m.hasMappedHeader();
    const auto w = m.getWriteIndex(), r = m.getReadIndex();
    // Frames waiting in the ring: zero when the header is unmapped or the reader has caught up,
    // which also keeps the unsigned subtraction from wrapping, and capped at the ring's capacity.
    // With w = 5000 and r = 4200 this gives 800.
    const auto available = mapped && w > r ? std::min<std::uint64_t> (w - r, liveMicRing::capacityFrames) : 0;
    // Texts that reach the engine from the phone stay on their own line of the report.
    const auto route = oneLineText (status.activeRoute.isNotEmpty() ? status.activeRoute : m.getRouteType());
    auto yes = [] (bool b) { return juce::String (b ? "Yes" : "No"); };

    juce::String t;
    t << "=== Corvale Live Mic Diagnostics ===\n";
    t << "State: " << shown.stateText << "\n";
    t << "Engine: " << (status.engineConnected ? "Connected" : "Offline") << "\n";
    t << "Route: " << route << "\n";
    t << "Streaming: " << yes (status.isStreaming) << "\n";
    t << "Engine State: " << oneLineText (status.state) << "\n";
    t << "Stopped By: " << oneLineText (status.stoppedBy) << "\n";
    t << "Stop Reason: " << oneLineText (status.stopReason) << "\n";
    t << "Sample Rate: " << status.sampleRate << " Hz\n";
    t << "Channels: " << status.channels << "\n";
    t << "Mode: " << oneLineText (status.latencyMode) << "\n";
    t << "Current RMS: " << formatFixed (status.currentRmsDb, 1) << " dB\n";
    // The status holds loss as a fraction, so 0.0125 prints as 1.25%.
    t << "Packet Loss: " << formatFixed (status.packetLossPercent * 100.0, 2) << "%\n";
    t << "Jitter: " << status.jitterMs << " ms\n";
    t << "Buffer Fill: " << status.ringBufferFillMs << " ms\n";
    t << "Jitter Buffer Fill: " << status.jitterBufferFillMs << " ms\n";
    t << "Shared Memory Fill: " << status.sharedMemoryFillMs << " ms\n";
    t << "Plugin Buffer Fill: " << status.pluginBufferFillMs << " ms\n";
    t << "Packet Duration: " << status.packetDurationMs << " ms\n";
    t << "Jitter Target: " << status.jitterBufferTargetMs << " ms\n";
    t << "Est. Latency: " << status.estimatedLatencyMs << " ms\n";
    t << "Last Packet Age: " << status.lastPacketAgeMs << " ms\n";
    t << "Packets Received: " << status.packetsReceived << "\n";
    t << "Packets Lost: " << status.packetsLost << "\n";
    t << "Bytes Received: " << status.bytesReceived << "\n";
    t << "Frames Written: " << status.framesWritten << "\n";
    t << "Frames Read: " << status.framesRead << "\n";
    t << "Underruns: " << status.underrunCount << "\n";
    t << "Overruns: " << status.overrunCount << "\n";
    t << "Late Buffer Drops: " << status.lateBufferDropCount << "\n";
    t << "Audio Callback Block: " << status.hostBlockSize << "\n";
    t << "Host Sample Rate: " << status.hostSampleRate << "\n";
    t << "Plugin Read Active: " << yes (status.pluginReadActive) << "\n";
    t << "Last Read Age: " << status.lastReadAgeMs << " ms\n";
    t << "Session Generation: " << status.generation << "\n";
    t << "Monitor Gain: " << formatFixed (shown.monitorGainDb, 1) << " dB\n";
    t << "Safe Monitoring: " << (shown.safeMonitoring ? "ON" : "OFF") << "\n";
    t << "SHM Mapped: " << yes (mapped) << "\n";
    t << "SHM Valid: " << yes (m.isIpcValid()) << "\n";
    t << "SHM Status: " << m.getIpcStatusText() << "\n";
    t << "SHM Version: " << (juce::int64) m.getIpcVersion() << " expected " << (int) liveMicRing::version << "\n";
    t << "SHM File Size: " << m.getIpcFileSize() << " expected " << (juce::int64) liveMicRing::fileSize << "\n";
    t << "SHM Write Index: " << juce::String (w) << "\n";
    t << "SHM Read Index: " << juce::String (r) << "\n";
    t << "SHM Frames Available: " << juce::String (available) << "\n";
    // An unmapped header prints the -100 dB floor instead of reading the shared RMS.
    t << "SHM Shared RMS: " << formatFixed (mapped ? m.getSharedRmsDb() : -100.0f, 1) << " dB\n";
    t << "SHM Generation: " << juce::String (m.getGeneration()) << "\n";
    t << "SHM Underruns: " << juce::String (m.getUnderrunCount()) << "\n";
    t << "SHM Overruns: " << juce::String (m.getOverrunCount()) << "\n";
    t << "SHM Late Drops: " << juce::String (m.getLateDropCount()) << "\n";
    t << "Realtime Buffer Overflow: " << yes (processor.realtimeBufferOverflow.load()) << "\n";
    t << "Timestamp: " << juce::Time::getCurrentTime().toISO8601 (true) << "\n";
    return t;
}

// Returned as a plain Component so callers never see the panel's class; the unique_ptr hands
// ownership to the caller.
std::unique_ptr<juce::Component> makeDiagnosticsPanel (juce::String report, std::function<void()> copy)
{
    return std::make_unique<DiagnosticsPanel> (std::move (report), std::move (copy));
}
} // namespace corvale
