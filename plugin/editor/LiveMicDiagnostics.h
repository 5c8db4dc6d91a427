// The Live Mic tab's diagnostics report: the text the producer copies and the panel that
// shows it.
#pragma once

#include "plugin/editor/LiveMicStatus.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace corvale
{
class CorvalePluginAudioProcessor;

// What the tab shows that the report repeats.
struct LiveMicTabView
{
    const LiveMicStatus& status;
    juce::String stateText;
    double monitorGainDb = 0.0;
    bool safeMonitoring = false;
};

// One "Name: value" line each, the engine's status first, then the plug-in's own view of
// the ring, ending with the time of the report.
juce::String buildLiveMicDiagnosticsText (const LiveMicTabView& shown, const CorvalePluginAudioProcessor& processor);

// A read-only view of one report with its own copy button.
std::unique_ptr<juce::Component> makeDiagnosticsPanel (juce::String report, std::function<void()> copy);
} // namespace corvale
