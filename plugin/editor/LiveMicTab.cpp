// The Live Mic tab's controls, state, meters, layout and drawing; its diagnostics report is in
// LiveMicDiagnostics.cpp.
#include "plugin/editor/LiveMicTab.h"

#include "plugin/core/PluginProcessor.h"
#include "plugin/editor/LiveMicDiagnostics.h"

#include <cmath>

namespace corvale
{
using CorvaleTheme::FontWeight;
using CorvaleTheme::uiFont;

namespace
{
// Width of the monitor card on the right; resized() gives it the whole tab when the tab is
// narrower.
constexpr int monitorCardWidth = 340;
} // namespace

LiveMicTab::LiveMicTab (CorvalePluginAudioProcessor& owner) : processor (owner)
{
    retryEngineButton.setButtonText ("Retry Engine");
    setStyleProperties (retryEngineButton, "primary", juce::String ("refresh"));
    stopLiveMicButton.setButtonText ("Stop Live Mic");
    setStyleProperties (stopLiveMicButton, "danger");

    // Each toggle gets its label and a longer text, which is stored as its "description" property.
    const std::pair<juce::ToggleButton*, std::pair<const char*, const char*>> toggles[] = {
        { &monitorToggle, { "Monitor", "Send phone audio to this plugin's output" } },
        { &muteToggle, { "Mute", "Silence the monitor, keep the stream running" } },
        { &safeToggle, { "Safe monitoring", "Limit the output level to protect your ears" } },
    };
    for (const auto& [toggle, texts] : toggles)
    {
        toggle->setButtonText (texts.first);
        toggle->getProperties().set ("description", texts.second);
    }

    gainSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    gainSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 72, 24);
    gainSlider.setRange (gainSliderMinDb, gainSliderMaxDb, gainSliderStepDb);
    gainSlider.setTextValueSuffix (" dB");
    // Double-click returns the gain to 0 dB.
    gainSlider.setDoubleClickReturnValue (true, 0.0);
    // Set without a notification: opening the editor must not write the saved gain, which
    // may lie above the slider's top.
    gainSlider.setValue (livemic::defaultGainDb, juce::dontSendNotification);

    resetStreamButton.setButtonText ("Reset Stream");
    setStyleProperties (resetStreamButton, "secondary", juce::String ("refresh"));
    resetStreamButton.setTooltip ("Flush buffers and resynchronise the stream");
    diagnosticsButton.setButtonText ("Diagnostics");
    setStyleProperties (diagnosticsButton, "ghost");
    copyButton.setButtonText ("Copy");
    setStyleProperties (copyButton, "ghost", juce::String ("copy"));
    copyButton.setTooltip ("Copy diagnostics to the clipboard");

    for (juce::Component* c : std::initializer_list<juce::Component*> { &retryEngineButton, &stopLiveMicButton, &monitorToggle, &muteToggle,
                                                                        &safeToggle, &gainSlider, &resetStreamButton, &diagnosticsButton, &copyButton })
        addAndMakeVisible (*c);

    retryEngineButton.onClick = [this] { if (onRetryEngine) onRetryEngine(); };
    stopLiveMicButton.onClick = [this] { if (onStopLiveMic) onStopLiveMic(); };
    resetStreamButton.onClick = [this] { if (onResetStream) onResetStream(); };
    copyButton.onClick = [this] { if (onCopyDiagnostics) onCopyDiagnostics(); };
    diagnosticsButton.onClick = [this] { showDiagnostics(); };
    monitorToggle.onClick = [this] { if (onMonitorChanged) onMonitorChanged (monitorToggle.getToggleState()); };
    muteToggle.onClick = [this] { if (onMuteChanged) onMuteChanged (muteToggle.getToggleState()); };
    safeToggle.onClick = [this] { if (onSafeChanged) onSafeChanged (safeToggle.getToggleState()); };
    // Programmatic updates use dontSendNotification, so only user changes reach onGainChanged.
    gainSlider.onValueChange = [this] { if (onGainChanged) onGainChanged ((float) gainSlider.getValue()); };

    const auto& monitor = processor.monitorSource;
    // The member status is still at its defaults here, with engineConnected false, so the tab
    // starts in engineOffline and updateButtons shows only the retry button until the first
    // setStatus.
    setMonitorControls (monitor.getGainDb(), monitor.monitorEnabled.load(), monitor.muted.load(), monitor.safeMonitoring.load());
    state = computeState (status, monitor.hasMappedHeader(), monitor.isIpcValid());
    updateButtons();
}

LiveMicTab::~LiveMicTab()
{
    stopTimer();
    // The box belongs to JUCE's modal callback, which deletes it once dismissed.
    if (auto* box = diagnosticsCallout.getComponent())
        box->dismiss();
}

// The checks run in precedence order: no engine, then no mapped header, then a header mismatch,
// then an engine-reported timeout, then streaming. A mismatch is either the engine calling the
// ring invalid while it expects a version above 0, or the plug-in's own header check failing.
LiveMicTab::State LiveMicTab::computeState (const LiveMicStatus& s, bool headerMapped, bool headerValid)
{
    if (! s.engineConnected)
        return engineOffline;
    if (! headerMapped)
        return bridgeUnavailable;
    if ((s.ipcExpectedVersion > 0 && ! s.ipcValid) || ! headerValid)
        return restartRequired;
    if (s.state == "timed_out")
        return timedOut;
    // A stream counts as live only while its last packet is at most 3000 ms old; at 3001 ms it
    // shows as timed out even though the engine still reports streaming.
    if (s.isStreaming)
        return s.lastPacketAgeMs <= 3000 ? live : timedOut;
    return ready;
}

juce::String LiveMicTab::getStateText() const
{
    switch (state)
    {
        case engineOffline: return "Engine Offline";
        case ready: return "Ready";
        case live: return "Live";
        case timedOut: return "Timed Out";
        // Both bridge states show the monitor's IPC status text rather than a fixed label.
        case bridgeUnavailable:
        case restartRequired: return processor.monitorSource.getIpcStatusText();
    }
    // Reached only for a value outside the enum.
    return "Error";
}

juce::Colour LiveMicTab::getStateColour() const
{
    const auto& p = CorvaleTheme::getPalette (*this);
    switch (state)
    {
        case engineOffline: return p.danger;
        case ready: return p.textTertiary;
        case live: return p.success;
        case timedOut: return p.warning;
        case bridgeUnavailable: return p.danger;
        case restartRequired: return p.warning;
    }
    return p.danger;
}

// Sent without notifications, so mirroring the processor's values never echoes back through the
// tab's change callbacks.
void LiveMicTab::setMonitorControls (float gainDb, bool monitor, bool muted, bool safe)
{
    gainSlider.setValue (gainDb, juce::dontSendNotification);
    monitorToggle.setToggleState (monitor, juce::dontSendNotification);
    muteToggle.setToggleState (muted, juce::dontSendNotification);
    safeToggle.setToggleState (safe, juce::dontSendNotification);
}

void LiveMicTab::setStatus (const LiveMicStatus& newStatus)
{
    status = newStatus;
    const auto& monitor = processor.monitorSource;
    // The state depends on both the new status and the monitor's header at this moment, so it is
    // recomputed for every status.
    state = computeState (status, monitor.hasMappedHeader(), monitor.isIpcValid());
    updateTimer();
    // When streaming ends, the meters drop to the -100 dB floor at once instead of decaying. The
    // scope is refreshed too, which empties it unless the monitor still sees the engine streaming.
    if (! status.isStreaming)
    {
        meterPeakDb = meterRmsDb = peakHoldDb = -100.0f;
        clipLit = false;
        updateScope();
    }
    updateButtons();

    // The accessible description adds latency and loss only while streaming; loss is a fraction,
    // so 0.004 reads as 0.4 percent.
    if (status.isStreaming)
        setDescription ("Live Mic " + getStateText() + ". Latency " + juce::String (status.estimatedLatencyMs)
                        + " milliseconds, packet loss " + formatFixed (status.packetLossPercent * 100.0, 1) + " percent.");
    else
        setDescription ("Live Mic " + getStateText() + ".");
    if (isShowing())
        repaint();
}

void LiveMicTab::updateButtons()
{
    // Retry shows only when offline, and Stop only while live or timed out. Every other control is
    // hidden only when offline, where paint shows the engine message in their place.
    retryEngineButton.setVisible (state == engineOffline);
    stopLiveMicButton.setVisible (state == live || state == timedOut);
    for (juce::Component* c : std::initializer_list<juce::Component*> { &monitorToggle, &muteToggle, &safeToggle, &gainSlider,
                                                                        &resetStreamButton, &copyButton, &diagnosticsButton })
        c->setVisible (state != engineOffline);
}

// The slider builds its text box from the look-and-feel it finds; the editor's is only
// reachable once the tab sits in the editor.
void LiveMicTab::parentHierarchyChanged()
{
    gainSlider.sendLookAndFeelChange();
}

void LiveMicTab::visibilityChanged()
{
    updateTimer();
}

void LiveMicTab::updateTimer()
{
    // The 33 ms timer, about 30 ticks a second, runs only while the tab is showing and the engine
    // streams; a timer that is already running is left alone.
    if (isShowing() && status.isStreaming)
    {
        if (! isTimerRunning())
            startTimer (33);
    }
    else
    {
        stopTimer();
    }
}

void LiveMicTab::timerCallback()
{
    // The tick re-checks both conditions, so a timer left running after the tab stops showing or
    // streaming stops at its next tick.
    if (! isShowing() || ! status.isStreaming)
    {
        stopTimer();
        return;
    }
    advanceMeters();
}

void LiveMicTab::advanceMeters()
{
    auto& monitor = processor.monitorSource;
    // While the header is unmapped, each tick wakes the monitor's watcher.
    if (! monitor.hasMappedHeader())
        monitor.wakeWatcher();

    const float p = monitor.peakDb, r = monitor.rmsDb;
    // The peak meter jumps up at once and falls by 8% of the gap each tick: from -10 towards -30
    // it reads 0.08 × -30 + 0.92 × -10 = -11.6.
    meterPeakDb = p > meterPeakDb ? p : 0.08f * p + 0.92f * meterPeakDb;
    // RMS also rises at once but falls by 10% of the gap each tick: from -20 towards -40 it reads
    // -22.
    meterRmsDb = r > meterRmsDb ? r : 0.9f * meterRmsDb + 0.1f * r;
    const float m = meterPeakDb;
    // A new high holds the peak marker for 60 ticks, about two seconds. After that the marker
    // slides 5% per tick towards the peak meter until a higher value restarts the hold.
    if (m > peakHoldDb)
    {
        peakHoldDb = m;
        peakHoldTicks = 60;
    }
    else if (--peakHoldTicks <= 0)
    {
        peakHoldDb = 0.95f * peakHoldDb + 0.05f * m;
    }
    // The clip light turns on when the smoothed peak passes -0.3 dB and stays on for 90 ticks,
    // about three seconds; each hot tick restarts the count.
    if (m > -0.3f)
    {
        clipLit = true;
        clipHoldTicks = 90;
    }
    else if (clipHoldTicks > 0 && --clipHoldTicks == 0)
    {
        clipLit = false;
    }
    updateScope();
    // Only the live card holds the meters and scope, so only it is repainted.
    repaint (liveCard);
}

void LiveMicTab::updateScope()
{
    const auto& monitor = processor.monitorSource;
    // Zero-filled, so when the engine is not streaming the scope is a flat line.
    std::array<float, LiveMicMonitorSource::scopeSize> snapshot {};
    if (monitor.isEngineStreaming())
        snapshot = monitor.getScopeSnapshot();
    // Each of the 256 points repeats one snapshot sample, reading indices 0 to 127, so point 5
    // shows sample 2.
    for (int k = 0; k < 256; ++k)
        scopePoints[k] = snapshot[(size_t) (k / 2)];
}

juce::String LiveMicTab::buildDiagnosticsText() const
{
    // Gain and safe monitoring come from the tab's controls as shown, not from the processor.
    return buildLiveMicDiagnosticsText ({ status, getStateText(), gainSlider.getValue(), safeToggle.getToggleState() }, processor);
}

void LiveMicTab::showDiagnostics()
{
    // Any call-out still open is dismissed first, so the tab keeps only one report open.
    if (auto* open = diagnosticsCallout.getComponent())
        open->dismiss();

    // The report is built once, when the panel opens, and does not update while it is open. The
    // copy action holds a SafePointer, so a click after the tab is gone does nothing.
    auto panel = makeDiagnosticsPanel (buildDiagnosticsText(), [safe = juce::Component::SafePointer<LiveMicTab> (this)]
    {
        if (safe != nullptr && safe->onCopyDiagnostics)
            safe->onCopyDiagnostics();
    });
    auto* editor = findParentComponentOfClass<juce::AudioProcessorEditor>();
    // Inside an editor, the box is placed in the editor's coordinates and parented to it; without
    // one, the button's screen bounds are used with no parent.
    const auto target = editor != nullptr ? editor->getLocalArea (this, diagnosticsButton.getBounds())
                                          : diagnosticsButton.getScreenBounds();
    diagnosticsCallout = &juce::CallOutBox::launchAsynchronously (std::move (panel), target, editor);
}

void LiveMicTab::resized()
{
    // The monitor card takes the right edge at up to 340 px, and the live card takes what is left
    // minus a 16 px gap. At 900 px wide the monitor card starts at x 560 and the live card is 544
    // px wide; at 300 px the monitor card fills the tab and the live card has zero width.
    const int w = getWidth(), h = getHeight();
    const int monitorW = std::min (w, monitorCardWidth);
    const int rest = w - monitorW;
    monitorCard = { w - monitorW, 0, monitorW, h };
    liveCard = { 0, 0, std::max (0, rest - std::min (rest, 16)), h };

    auto inner = liveCard.reduced (20);
    inner.setSize (std::max (0, inner.getWidth()), std::max (0, inner.getHeight()));
    // The live card stacks a 40 px header and a 16 px gap at the top. From the bottom it takes 72
    // px of link stats, a 20 px gap, 60 px of meters and a 16 px gap, and the status area gets
    // what remains. Every cut is limited to the height left.
    headerRow = inner.removeFromTop (std::min (inner.getHeight(), 40));
    inner.removeFromTop (std::min (inner.getHeight(), 16));
    // Recorded so the monitor card's content starts level with the live card's, below the header.
    const int contentTop = inner.getY();
    linkStatsArea = inner.removeFromBottom (std::min (inner.getHeight(), 72));
    inner.removeFromBottom (std::min (inner.getHeight(), 20));
    meterArea = inner.removeFromBottom (std::min (inner.getHeight(), 60));
    inner.removeFromBottom (std::min (inner.getHeight(), 16));
    statusArea = inner;

    const int a = std::max (0, monitorCard.getWidth() - 40);
    monitorContent = { monitorCard.getX() + 20, contentTop, a, std::max (0, monitorCard.getBottom() - 20 - contentTop) };
    auto m = monitorContent;
    // A 32 px row at the bottom of the monitor content: Diagnostics at its left, up to 120 px, and
    // Copy at its right, up to 88 px of the width left over.
    auto bottom = m.removeFromBottom (std::min (m.getHeight(), 32));
    const int diagW = std::min (a, 120);
    diagnosticsButton.setBounds (bottom.withWidth (diagW));
    const int copyW = std::min (a - diagW, 88);
    copyButton.setBounds (bottom.withX (bottom.getRight() - copyW).withWidth (copyW));

    gainLabelRow = m.removeFromTop (std::min (m.getHeight(), 18));
    m.removeFromTop (std::min (m.getHeight(), 6));
    gainSlider.setBounds (m.removeFromTop (std::min (m.getHeight(), 28)));
    m.removeFromTop (std::min (m.getHeight(), 18));
    juce::ToggleButton* toggles[] = { &monitorToggle, &muteToggle, &safeToggle };
    // Each toggle row is 56 px tall and sits below a 1 px gap; paint draws a divider in that gap
    // above each row and one more under the last.
    for (size_t i = 0; i < 3; ++i)
    {
        m.removeFromTop (std::min (m.getHeight(), 1));
        toggleRows[i] = m.removeFromTop (std::min (m.getHeight(), 56));
        toggles[i]->setBounds (toggleRows[i]);
    }
    m.removeFromTop (std::min (m.getHeight(), 20));
    auto row = m.removeFromTop (std::min (m.getHeight(), 32));
    // Reset takes half the width less the 8 px gap and Stop takes the rest, so at a = 300 each
    // button is 146 px.
    const int resetW = std::min (a, (a - 8) / 2);
    resetStreamButton.setBounds (row.removeFromLeft (std::max (0, resetW)));
    row.removeFromLeft (std::min (row.getWidth(), 8));
    stopLiveMicButton.setBounds (row);

    // The retry button has a fixed spot 64 px below the content top; it is visible only when
    // offline, when the gain and toggles it would overlap are hidden.
    retryEngineButton.setBounds (monitorContent.getX(), contentTop + 64, a, 32);
}

juce::String LiveMicTab::routeSubtitle() const
{
    const auto& monitor = processor.monitorSource;
    auto route = status.activeRoute;
    // The route falls back to the monitor's route type only when the header is mapped, and
    // otherwise to "unknown".
    if (route.isEmpty())
        route = monitor.hasMappedHeader() ? monitor.getRouteType() : juce::String ("unknown");
    auto text = describeNetworkRoute (oneLineText (route));
    if (state == live)
    {
        auto mode = oneLineText (status.latencyMode);
        // Only the first letter is upper-cased, so "balanced" becomes "Balanced mode"; any channel
        // count other than 2 reads as mono.
        mode = mode.substring (0, 1).toUpperCase() + mode.substring (1);
        text << separatorText() << formatKilohertz (status.sampleRate) << (status.channels == 2 ? " stereo" : " mono")
             << separatorText() << mode << " mode";
    }
    return text;
}

void LiveMicTab::paint (juce::Graphics& g)
{
    const CorvaleTheme::ScopedPalette scoped (*this);
    const auto& p = CorvaleTheme::currentPalette();
    CorvaleTheme::drawCardBackground (g, liveCard);
    CorvaleTheme::drawCardBackground (g, monitorCard);

    const auto stateText = oneLineText (getStateText());
    // The pill is held to half the header width, and the title gets the rest less a 12 px gap, so
    // a long status text cannot crowd the title out.
    const int pillW = std::min (CorvaleTheme::statusPillWidth (stateText), headerRow.getWidth() / 2);
    const juce::Rectangle<int> pill (headerRow.getRight() - pillW, headerRow.getCentreY() - 13, pillW, 26);
    CorvaleTheme::drawStatusPill (g, pill, stateText, getStateColour());
    CorvaleTheme::drawCardTitle (g, headerRow.withWidth (std::max (0, headerRow.getWidth() - pillW - 12)), "Live Monitor", routeSubtitle());

    paintStatusCard (g, statusArea);
    paintInputMeter (g, meterArea);
    paintLinkStats (g, linkStatsArea);

    auto monitorHeader = monitorCard.reduced (20);
    CorvaleTheme::drawCardTitle (g, monitorHeader.withHeight (std::min (std::max (0, monitorHeader.getHeight()), 40)), "Monitor",
                                 "Use headphones to avoid feedback.");
    // When offline, the gain label and toggle dividers give way to the engine message, matching
    // the controls that updateButtons hides.
    if (state != engineOffline)
    {
        g.setColour (p.textSecondary);
        g.setFont (uiFont (12.0f, FontWeight::semibold));
        g.drawText ("Output gain", gainLabelRow, juce::Justification::centredLeft, true);
        g.setColour (p.line);
        for (const auto& row : toggleRows)
            g.fillRect (row.getX(), row.getY() - 1, row.getWidth(), 1);
        g.fillRect (toggleRows[2].getX(), toggleRows[2].getBottom(), toggleRows[2].getWidth(), 1);
    }
    else
    {
        g.setColour (p.textSecondary);
        g.setFont (uiFont (13.0f));
        g.drawFittedText ("Live Mic needs the Corvale engine. It normally starts on its own; retry if it doesn't.",
                          monitorContent.withHeight (std::min (monitorContent.getHeight(), 48)), juce::Justification::topLeft, 3, 1.0f);
    }
}

std::pair<juce::String, juce::String> LiveMicTab::getStatusCardTexts() const
{
    const auto ipc = processor.monitorSource.getIpcStatusText();
    switch (state)
    {
        case engineOffline: return { "Engine offline", "Live Mic is unavailable until the engine is running." };
        case ready: return { "Waiting for your phone", "Start Live Mic in the Corvale Android app to stream here." };
        case timedOut: return { "Stream timed out", "No audio for a few seconds. Check the phone's connection." };
        case bridgeUnavailable: return { "Audio bridge unavailable", ipc };
        case restartRequired: return { "Restart required", "Restart the engine and plugin: " + ipc };
        // The live state draws the scope instead of texts, so its pair is empty; the last return
        // covers values outside the enum.
        case live: return {};
    }
    return { "No signal", {} };
}

void LiveMicTab::paintStatusCard (juce::Graphics& g, juce::Rectangle<int> area)
{
    const auto& p = CorvaleTheme::currentPalette();
    CorvaleTheme::drawInsetPanel (g, area, 8.0f);
    const auto content = area.reduced (12).toFloat();
    if (content.isEmpty())
        return;

    if (state == live)
    {
        g.setColour (p.line);
        for (int i = 1; i <= 3; ++i)
            g.fillRect (content.getX(), content.getY() + content.getHeight() * (float) i / 4.0f, content.getWidth(), 1.0f);
        juce::Path path;
        for (int i = 0; i < 256; ++i)
        {
            const float x = content.getX() + (float) i * content.getWidth() / 255.0f;
            // Samples are clamped to ±1 and scaled by 45% of the height, so a full-scale wave
            // spans 90% of the card around its centre.
            const float y = content.getCentreY() - juce::jlimit (-1.0f, 1.0f, scopePoints[i]) * 0.45f * content.getHeight();
            if (i == 0)
                path.startNewSubPath (x, y);
            else
                path.lineTo (x, y);
        }
        // A wide translucent stroke is drawn under a thin solid one to give the trace its glow;
        // the thin line must come second to sit on top.
        const juce::PathStrokeType glow (4.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
        const juce::PathStrokeType line (1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
        g.setColour (p.accent.withAlpha ((juce::uint8) 0x40));
        g.strokePath (path, glow);
        g.setColour (p.accent);
        g.strokePath (path, line);
        return;
    }

    const auto [title, message] = getStatusCardTexts();
    // A 48 px block, up to 440 px wide, centred in the card: one 22 px title line, then up to two
    // lines of message.
    const auto block = content.toNearestInt().withSizeKeepingCentre (std::min (content.toNearestInt().getWidth(), 440), 48);
    g.setColour (p.text);
    g.setFont (uiFont (14.0f, FontWeight::semibold));
    g.drawFittedText (title, block.withHeight (22), juce::Justification::centred, 1);
    g.setColour (p.textSecondary);
    g.setFont (uiFont (13.0f));
    g.drawFittedText (message, block.withTrimmedTop (22), juce::Justification::centred, 2, 1.0f);
}

void LiveMicTab::paintInputMeter (juce::Graphics& g, juce::Rectangle<int> area)
{
    const auto& p = CorvaleTheme::currentPalette();
    const auto header = area.removeFromTop (std::min (area.getHeight(), 22));
    const auto scale = area.removeFromBottom (std::min (area.getHeight(), 16));
    const auto bar = area;
    const bool isLive = state == live;

    g.setFont (uiFont (12.0f, FontWeight::semibold));
    g.setColour (p.textSecondary);
    g.drawText ("Input level", header, juce::Justification::centredLeft, false);
    if (isLive)
    {
        juce::String word = "Silent";
        auto colour = p.textTertiary;
        // Clipping outranks Hot, which outranks Healthy: a peak above -6 dB is Hot, an RMS above
        // -60 dB is Healthy, and anything else is Silent.
        if (clipLit) { word = "Clipping"; colour = p.danger; }
        else if (meterPeakDb > -6.0f) { word = "Hot"; colour = p.warning; }
        else if (meterRmsDb > -60.0f) { word = "Healthy"; colour = p.success; }
        g.setColour (colour);
        g.drawText (word + "   " + formatFixed (meterPeakDb, 1) + " dBFS peak", header, juce::Justification::centredRight, false);
    }
    else
    {
        g.setColour (p.textTertiary);
        g.drawText ("-", header, juce::Justification::centredRight, false);
    }

    CorvaleTheme::drawInsetPanel (g, bar, 6.0f);
    const auto inner = bar.reduced (4);
    const int W = inner.getWidth();
    if (W > 0 && inner.getHeight() > 0)
    {
        // The lit length maps RMS from -60 to 0 dB linearly onto the bar, so with W = 300 an RMS
        // of -30 dB lights 150 px.
        const float lit = (float) W * juce::jlimit (0.0f, 1.0f, (meterRmsDb + 60.0f) / 60.0f);
        // Unlit segments keep their colour at 10% alpha on dark palettes and 14% on light ones,
        // which is 26 and 36 out of 255.
        const auto dimAlpha = (juce::uint8) std::lround ((p.isDark ? 0.10 : 0.14) * 255.0);
        // Segments are 4 px wide, one every 6 px. A segment lights when the lit length reaches its
        // centre, and its colour follows the level at its left edge. With W = 300, x = 270 sits at
        // -6 dB and gets the warning colour, while x = 276 sits at -4.8 dB and gets the danger
        // colour.
        for (int x = 0; x + 4 <= W; x += 6)
        {
            const float level = (float) x / (float) W * 60.0f - 60.0f;
            const auto colour = level > -6.0f ? p.danger : level > -18.0f ? p.warning : p.success;
            const bool on = isLive && lit >= (float) (x + 2);
            g.setColour (on ? colour : colour.withAlpha (dimAlpha));
            g.fillRect (inner.getX() + x, inner.getY(), 4, inner.getHeight());
        }
        if (isLive && peakHoldDb > -60.0f)
        {
            // The 2 px peak-hold marker is centred on the held level and drawn only above -60 dB.
            const float x = (float) inner.getX() + (float) W * juce::jlimit (0.0f, 1.0f, (peakHoldDb + 60.0f) / 60.0f) - 1.0f;
            g.setColour (p.text);
            g.fillRect (x, (float) inner.getY(), 2.0f, (float) inner.getHeight());
        }
    }

    g.setFont (CorvaleTheme::monoFont (10.0f));
    g.setColour (p.textTertiary);
    for (int mark : { -60, -48, -36, -24, -18, -12, -6, 0 })
    {
        // The end labels are aligned inwards from their marks so -60 and 0 stay inside the bar;
        // the other labels are centred on their marks.
        const int x = inner.getX() + (int) std::lround ((double) W * (mark + 60) / 60.0);
        const int y = scale.getY() + 2, hh = std::max (0, scale.getHeight() - 2);
        if (mark == -60)
            g.drawText ("-60", x, y, 32, hh, juce::Justification::centredLeft, false);
        else if (mark == 0)
            g.drawText ("0", x - 32, y, 32, hh, juce::Justification::centredRight, false);
        else
            g.drawText (juce::String (mark), x - 16, y, 32, hh, juce::Justification::centred, false);
    }
}

void LiveMicTab::paintLinkStats (juce::Graphics& g, juce::Rectangle<int> area)
{
    const auto& p = CorvaleTheme::currentPalette();
    // A tile takes the danger colour above its danger limit and the warning colour above its
    // warning limit; with a 1.0e9 limit, the Buffer tile turns warning above 400 ms.
    struct Tile { const char* caption; juce::String value; const char* unit; double number, danger, warning; };
    // Loss arrives as a fraction and is shown as a percentage, so the limits 5 and 1 mean 5% and
    // 1%.
    const double loss = status.packetLossPercent * 100.0;
    const Tile tiles[] = {
        { "Latency", juce::String (status.estimatedLatencyMs), "ms", (double) status.estimatedLatencyMs, 300, 150 },
        { "Packet loss", formatFixed (loss, 2), "%", loss, 5, 1 },
        { "Buffer", juce::String (status.pluginBufferFillMs), "ms", (double) status.pluginBufferFillMs, 1.0e9, 400 },
        { "Jitter", juce::String (status.jitterMs), "ms", (double) status.jitterMs, 40, 20 },
    };
    // Four tiles with three 12 px gaps between them: an area 600 px wide gives tiles 141 px wide.
    const int tileW = std::max (0, (area.getWidth() - 36) / 4);
    for (int i = 0; i < 4; ++i)
    {
        const auto& tile = tiles[i];
        const juce::Rectangle<int> box (area.getX() + i * (tileW + 12), area.getY(), tileW, area.getHeight());
        g.setColour (p.control);
        g.fillRoundedRectangle (box.toFloat(), 8.0f);
        CorvaleTheme::drawSectionLabel (g, { box.getX() + 14, box.getY() + 12, std::max (0, tileW - 28), 14 }, tile.caption);
        const juce::Rectangle<int> valueRow (box.getX() + 14, box.getBottom() - 12 - 26, std::max (0, tileW - 28), 26);
        if (state == live)
        {
            const auto colour = tile.number > tile.danger ? p.danger : tile.number > tile.warning ? p.warning : p.text;
            const auto font = uiFont (22.0f, FontWeight::bold);
            g.setColour (colour);
            g.setFont (font);
            g.drawText (tile.value, valueRow, juce::Justification::bottomLeft, false);
            // The unit is placed after the value's measured width plus 4 px, so it sits right
            // after the number whatever its length.
            const int used = (int) std::ceil (font.getStringWidthFloat (tile.value));
            g.setColour (p.textTertiary);
            g.setFont (uiFont (12.0f));
            g.drawText (tile.unit, valueRow.withTrimmedLeft (std::min (valueRow.getWidth(), used + 4)), juce::Justification::bottomLeft, false);
        }
        else
        {
            g.setColour (p.textTertiary);
            g.setFont (uiFont (22.0f, FontWeight::bold));
            g.drawText ("-", valueRow, juce::Justification::bottomLeft, false);
        }
    }
}
} // namespace corvale
