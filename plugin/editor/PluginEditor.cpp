// The editor window's shell: construction in its phases, the header, update banner and
// status line, tab switching and the 33 ms timer.
#include "plugin/editor/PluginEditor.h"

#include "shared/Version.h"
#include "platform/DesktopLauncher.h"

#include <cmath>

namespace corvale
{
using CorvaleTheme::FontWeight;
using CorvaleTheme::uiFont;

namespace
{

// One row per tab button: its label, tooltip, the style property handed to setStyleProperties and
// the icon name.
struct TabButtonSpec
{
    const char* text;
    const char* tooltip;
    const char* style;
    const char* icon;
};

// Row i configures tabButtons[i], so this order has to match tabComponents() and tabTitles. The
// Settings row has no text and the "icon" style, and resized() places it through
// settingsButtonArea() rather than by text width.
const TabButtonSpec tabButtonSpecs[] = {
    { "Connect", "Connect", "tab", "connect" },
    { "Takes", "Takes", "tab", "takes" },
    { "Live Mic", "Live Mic", "tab", "live" },
    { "", "Settings", "icon", "settings" },
    { "Remote Session", "Remote Session", "tab", "remote" },
};

// Each title is set on the tab component of the same index in addTabsAndTabButtons().
const char* const tabTitles[] = { "Connect", "Takes", "Live Mic", "Settings", "Remote Session" };

// Rounds the float width up so a rectangle sized with it never ends a fraction of a pixel short of
// the text; for example, 41.2 becomes 42.
int textWidth (const juce::Font& font, const juce::String& text)
{
    return (int) std::ceil (font.getStringWidthFloat (text));
}

// Walks the whole subtree, so every button already added stops taking keyboard focus on a mouse
// click; components added after the call are not affected.
void disableClickFocus (juce::Component& component)
{
    if (auto* button = dynamic_cast<juce::Button*> (&component))
        button->setMouseClickGrabsKeyboardFocus (false);
    for (auto* child : component.getChildren())
        disableClickFocus (*child);
}
} // namespace

// A zero or negative saved dimension means nothing was saved and gives the default; any other
// value is clamped, so a saved width above maxWidth comes back as maxWidth.
juce::Point<int> CorvalePluginAudioProcessorEditor::initialSize (int savedWidth, int savedHeight)
{
    return { savedWidth <= 0 ? defaultWidth : juce::jlimit (minWidth, maxWidth, savedWidth),
             savedHeight <= 0 ? defaultHeight : juce::jlimit (minHeight, maxHeight, savedHeight) };
}

// Returns a newly allocated editor; the caller is responsible for deleting it.
juce::AudioProcessorEditor* createCorvaleEditor (CorvalePluginAudioProcessor& processor)
{
    return new CorvalePluginAudioProcessorEditor (processor);
}

// The look and feel is set before the tabs are added, and the first showTab gives activeTab a
// valid value before any layout. restoreSize() comes after the callbacks are wired because
// setSize() runs resized(). The timer starts last, so no tick sees a half-built editor.
CorvalePluginAudioProcessorEditor::CorvalePluginAudioProcessorEditor (CorvalePluginAudioProcessor& owner)
    : juce::AudioProcessorEditor (owner),
      processor (owner),
      takesTab (owner),
      liveMicTab (owner),
      remoteSessionTab (&owner.musicCueTap, &owner.takeSync, owner.engineTransport)
{
    setUpLookAndFeel();
    tooltipWindow = std::make_unique<juce::TooltipWindow> (this, 700);
    addTabsAndTabButtons();
    showTab (connectTabIndex);

    connectLiveMicMonitorAndCue();
    connectTakesTab();
    connectConnectTab();
    connectSettingsTab();
    startFromSupervisor();
    processor.takeLibrary.addChangeListener (this);

    restoreSize();
    refreshTakes();
    requestPairingPayload();
    // Now that the takes are loaded, the window opens on Takes if the library has any and on
    // Connect otherwise.
    showTab (takes.empty() ? connectTabIndex : takesTabIndex);

    addUpdateBanner();
    startUpdateCheck();
    // This has to run after the update banner's buttons exist, or those buttons would still take
    // focus on click.
    disableClickFocus (*this);
    lookAndFeel.watchFocusWithin (*this);
    startTimer (editorTimerMs);
}

// The timer stops first so no tick runs during teardown. The look and feel is detached before the
// lookAndFeel member it points to is destroyed.
CorvalePluginAudioProcessorEditor::~CorvalePluginAudioProcessorEditor()
{
    stopTimer();
    engine.end();
    processor.takeLibrary.removeChangeListener (this);
    lookAndFeel.stopWatchingFocusWithin (*this);
    tooltipWindow.reset();
    setLookAndFeel (nullptr);
}

// The position of each tab in this array is its tab index, the same one the *TabIndex constants,
// tabButtons, tabButtonSpecs and tabTitles use.
std::array<juce::Component*, CorvalePluginAudioProcessorEditor::numTabs> CorvalePluginAudioProcessorEditor::tabComponents()
{
    return { &connectTab, &takesTab, &liveMicTab, &settingsTab, &remoteSessionTab };
}

// The system appearance read here is cached in systemAppearance, so applyTheme(false) can later
// tell whether it has changed.
void CorvalePluginAudioProcessorEditor::setUpLookAndFeel()
{
    systemAppearance = CorvaleTheme::readSystemAppearance();
    lookAndFeel.setPalette (CorvaleTheme::makePalette (processor.appearanceMode.load(), systemAppearance));
    lookAndFeel.applyPalette();
    setLookAndFeel (&lookAndFeel);
}

// Every tab is added visible here, and showTab() then hides all but the active one. A click sets
// tabClicked before switching, which records that a user chose the tab.
void CorvalePluginAudioProcessorEditor::addTabsAndTabButtons()
{
    const auto tabs = tabComponents();
    for (int i = 0; i < numTabs; ++i)
    {
        tabs[(size_t) i]->setTitle (tabTitles[i]);
        addAndMakeVisible (*tabs[(size_t) i]);
    }

    for (int i = 0; i < numTabs; ++i)
    {
        auto& button = tabButtons[(size_t) i];
        const auto& spec = tabButtonSpecs[i];
        button.setButtonText (spec.text);
        button.setTooltip (spec.tooltip);
        setStyleProperties (button, spec.style, juce::String (spec.icon));
        button.onClick = [this, i]
        {
            tabClicked = true;
            showTab (i);
        };
        addAndMakeVisible (button);
    }
}

// The Live Mic tab's controls drive the processor's live-mic monitor source, which holds
// the four live-mic settings.
void CorvalePluginAudioProcessorEditor::connectLiveMicMonitorAndCue()
{
    auto& monitor = processor.monitorSource;
    liveMicTab.onRetryEngine = [this] { retryEngine(); };
    liveMicTab.onStopLiveMic = [this] { stopLiveMic(); };
    liveMicTab.onMonitorChanged = [&monitor] (bool on) { monitor.monitorEnabled = on; };
    liveMicTab.onMuteChanged = [&monitor] (bool on) { monitor.muted = on; };
    liveMicTab.onSafeChanged = [&monitor] (bool on) { monitor.safeMonitoring = on; };
    liveMicTab.onGainChanged = [&monitor] (float dB) { monitor.setGainDb (dB); };
    liveMicTab.onResetStream = [&monitor] { monitor.requestResync(); };
    // The report is built at click time, so it holds the tab's latest status.
    liveMicTab.onCopyDiagnostics = [this] { juce::SystemClipboard::copyTextToClipboard (liveMicTab.buildDiagnosticsText()); };
}

void CorvalePluginAudioProcessorEditor::connectTakesTab()
{
    takesTab.onPlay = [this] { processor.startPreview(); };
    takesTab.onStop = [this] { processor.stopPreview(); };
    takesTab.onRescan = [this] { processor.takeLibrary.requestRescan(); };
    // Copies the selected take's WAV path, where a default File means there is none. If that file
    // exists it is revealed; otherwise the recordings folder is opened if it exists, and if
    // neither exists nothing happens.
    takesTab.onReveal = [this]
    {
        const auto wav = takesTab.getSelectedTake().wavFile;
        if (wav != juce::File() && wav.existsAsFile())
            platform::revealFile (wav.getFullPathName().toStdString());
        else if (processor.takeLibrary.getFolder().isDirectory())
            platform::openFolder (processor.takeLibrary.getFolder().getFullPathName().toStdString());
    };
}

void CorvalePluginAudioProcessorEditor::connectConnectTab()
{
    connectTab.onRefresh = [this] { requestPairingPayload(); };
    connectTab.onRetryEngine = [this] { retryEngine(); };
    connectTab.onCopyPairingInfo = [this] { copyPairingDetails(); };
    connectTab.onDecision = [this] (const juce::String& id, bool approve) { sendPairingDecision (id, approve); };
}

void CorvalePluginAudioProcessorEditor::connectSettingsTab()
{
    settingsTab.onRetryEngine = [this] { retryEngine(); };
    settingsTab.onOpenRecordingsFolder = [this]
    {
        // xdg-open cannot select a folder in its parent, so the folder itself is opened.
        const auto folder = processor.takeLibrary.getFolder();
        if (folder.isDirectory())
            platform::openFolder (folder.getFullPathName().toStdString());
    };
    settingsTab.onRescanLibrary = [this] { processor.takeLibrary.requestRescan(); };
    // The whole editor is repainted because the status line shows "Auto-load on/off".
    settingsTab.onAutoLoadChanged = [this] (bool on)
    {
        processor.autoLoad = on;
        repaint();
    };
    // The theme is forced here, because the mode can change while the system appearance stays the
    // same and applyTheme(false) would then do nothing.
    settingsTab.onAppearanceChanged = [this] (AppearanceMode mode)
    {
        processor.appearanceMode = mode;
        applyTheme (true);
    };
    settingsTab.onCopyDiagnostics = [this] { copyEngineDiagnostics(); };
    settingsTab.setAutoLoad (processor.autoLoad.load());
    settingsTab.setAppearanceMode ((int) processor.appearanceMode.load());
}

void CorvalePluginAudioProcessorEditor::restoreSize()
{
    // Read before the limits apply: applying them resizes the still empty editor, and
    // resized() would overwrite the saved size with the minimum.
    const auto size = initialSize (processor.editorWidth.load(), processor.editorHeight.load());
    setResizable (true, true);
    setResizeLimits (minWidth, minHeight, maxWidth, maxHeight);
    setSize (size.x, size.y);
}

// Added hidden: resized() shows the banner while a newer release is known.
void CorvalePluginAudioProcessorEditor::addUpdateBanner()
{
    const std::pair<juce::TextButton*, const char*> banner[] = {
        { &downloadUpdateButton, "primary" }, { &howToUpdateButton, "secondary" }, { &laterButton, "secondary" }
    };
    downloadUpdateButton.setButtonText ("Download update");
    howToUpdateButton.setButtonText ("How to update");
    laterButton.setButtonText ("Later");
    for (const auto& [button, style] : banner)
    {
        setStyleProperties (*button, style);
        addChildComponent (*button);
    }
    // Opens the update page and also shows the update instructions.
    downloadUpdateButton.onClick = [this]
    {
        platform::openWebAddress (updatePageUrl.toStdString());
        showUpdatePrompt();
    };
    howToUpdateButton.onClick = [this] { showUpdatePrompt(); };
    // Clearing updateVersion hides the banner. resized() lays out the content without it, and
    // repaint() removes the painted banner strip.
    laterButton.onClick = [this]
    {
        updateVersion.clear();
        resized();
        repaint();
    };
}

// The index is clamped to a valid tab. resized() runs first and finishes any running fade, so the
// new tab has its final bounds before it fades in. The "active" property lets the tab button's
// style mark the selected tab.
void CorvalePluginAudioProcessorEditor::showTab (int index)
{
    activeTab = juce::jlimit (0, numTabs - 1, index);
    resized();

    const auto tabs = tabComponents();
    for (int i = 0; i < numTabs; ++i)
    {
        auto* tab = tabs[(size_t) i];
        auto& button = tabButtons[(size_t) i];
        if (i == activeTab)
        {
            tab->setVisible (true);
            tab->setAlpha (0.0f);
            // Fades the tab from alpha 0 to 1 over 180 ms while keeping its bounds, with no proxy
            // and linear speed.
            juce::Desktop::getInstance().getAnimator().animateComponent (tab, tab->getBounds(), 1.0f, 180, false, 1.0, 1.0);
        }
        else
        {
            tab->setVisible (false);
        }
        button.getProperties().set ("active", i == activeTab);
        button.repaint();
    }
}

juce::Rectangle<int> CorvalePluginAudioProcessorEditor::headerArea() const
{
    return getLocalBounds().removeFromTop (std::min (getHeight(), headerHeight));
}

// Must carve the window the way resized() does: below the header, the bottom statusLineHeight
// pixels.
juce::Rectangle<int> CorvalePluginAudioProcessorEditor::statusLineArea() const
{
    auto rest = getLocalBounds();
    rest.removeFromTop (std::min (getHeight(), headerHeight));
    return rest.removeFromBottom (statusLineHeight);
}

// A 36 by 36 square whose right edge is 20 px from the window's edge, centred vertically in the
// header; with a header 60 px high, its top is at y 12.
juce::Rectangle<int> CorvalePluginAudioProcessorEditor::settingsButtonArea() const
{
    return { getWidth() - 56, headerArea().getHeight() / 2 - 18, 36, 36 };
}

// The size is stored only when both sides reach the minimum, so the tiny size the editor has
// before the limits apply is never saved. Running animations are finished first so their final
// bounds cannot overwrite the layout done here.
void CorvalePluginAudioProcessorEditor::resized()
{
    if (getWidth() >= minWidth && getHeight() >= minHeight)
    {
        processor.editorWidth = std::min (getWidth(), maxWidth);
        processor.editorHeight = std::min (getHeight(), maxHeight);
    }

    auto& animator = juce::Desktop::getInstance().getAnimator();
    animator.cancelAllAnimations (true);

    auto area = getLocalBounds();
    const auto header = area.removeFromTop (std::min (area.getHeight(), headerHeight));
    area.removeFromBottom (statusLineHeight);

    const bool showBanner = updateVersion.isNotEmpty();
    for (auto* button : { &downloadUpdateButton, &howToUpdateButton, &laterButton })
        button->setVisible (showBanner);
    if (showBanner)
    {
        // Buttons are placed from right to left with a 20 px right margin and 8 px gaps: Later on
        // the far right, then How to update, then Download update. Each is 30 px tall and centred
        // vertically in the banner.
        auto banner = area.removeFromTop (std::min (area.getHeight(), bannerHeight));
        banner.removeFromRight (20);
        auto place = [&banner] (juce::TextButton& button, int width)
        {
            button.setBounds (banner.removeFromRight (width).withSizeKeepingCentre (width, 30));
            banner.removeFromRight (8);
        };
        place (laterButton, 70);
        place (howToUpdateButton, 124);
        place (downloadUpdateButton, 150);
    }

    tabButtons[settingsTabIndex].setBounds (settingsButtonArea());

    // Tab buttons run left to right from tabBarX. Each is its text width plus 52 px, with a 4 px
    // gap. A 60 px label gives a 112 px button, and the next one starts 116 px further on. Once
    // the free space runs out, the remaining buttons get zero width.
    int x = tabBarX;
    int free = std::max (0, getWidth() - tabBarX);
    const auto tabFont = uiFont (14.0f, FontWeight::semibold);
    for (int index : { connectTabIndex, takesTabIndex, liveMicTabIndex, remoteSessionTabIndex })
    {
        auto& button = tabButtons[(size_t) index];
        const int width = std::min (textWidth (tabFont, button.getButtonText()) + 52, free);
        button.setBounds (x, header.getY(), width, header.getHeight());
        x += width + 4;
        free = std::max (0, free - width - 4);
    }

    // All tabs share the same bounds; only their visibility decides which one shows.
    const auto content = area.reduced (16);
    for (auto* tab : tabComponents())
        tab->setBounds (content);
}

void CorvalePluginAudioProcessorEditor::paint (juce::Graphics& g)
{
    const CorvaleTheme::ScopedPalette scoped (*this);
    const auto& p = CorvaleTheme::currentPalette();

    g.fillAll (p.background);

    const auto header = headerArea();
    paintHeader (g, header);

    // The banner is painted at bannerHeight directly below the header, which is where resized()
    // reserves space for it.
    if (updateVersion.isNotEmpty())
        paintBanner (g, getLocalBounds().withTop (header.getBottom()).withHeight (bannerHeight));

    paintStatusLine (g, statusLineArea());
}

// The brand block starts at x 20: a 28 px logo, a 10 px gap, the name sized to its text, and the
// version chip in what is left of the 168 px. The status pill is right-aligned 12 px left of the
// settings button.
void CorvalePluginAudioProcessorEditor::paintHeader (juce::Graphics& g, juce::Rectangle<int> header)
{
    const auto& p = CorvaleTheme::currentPalette();
    g.setColour (p.chrome);
    g.fillRect (header);
    g.setColour (p.line);
    g.fillRect (header.withTop (header.getBottom() - 1));

    auto brand = header.withX (20).withWidth (168);
    const auto logo = brand.removeFromLeft (28).withSizeKeepingCentre (28, 28);
    CorvaleTheme::drawLogo (g, logo, 7.0f);
    brand.removeFromLeft (10);
    const auto nameFont = uiFont (17.0f, FontWeight::bold);
    const auto name = brand.removeFromLeft (std::min (brand.getWidth(), textWidth (nameFont, "Corvale") + 8));
    g.setColour (p.text);
    g.setFont (nameFont);
    g.drawText ("Corvale", name, juce::Justification::centredLeft, false);
    drawChip (g, brand, juce::String ("v") + productVersion, juce::Colours::transparentBlack);

    const auto statusText = getEngineStatusText();
    const int pillWidth = CorvaleTheme::statusPillWidth (statusText);
    const juce::Rectangle<int> pill (settingsButtonArea().getX() - 12 - pillWidth, header.getHeight() / 2 - 13, pillWidth, 26);
    // Success colour while the engine is connected, warning while the supervisor reports starting,
    // danger in every other case.
    const auto colour = engineConnected ? p.success : engineState == EngineSupervisor::starting ? p.warning : p.danger;
    CorvaleTheme::drawStatusPill (g, pill, statusText, colour);
}

void CorvalePluginAudioProcessorEditor::paintBanner (juce::Graphics& g, juce::Rectangle<int> banner)
{
    const auto& p = CorvaleTheme::currentPalette();
    g.setColour (p.accent.withAlpha (0.14f));
    g.fillRect (banner);
    g.setColour (p.line);
    g.fillRect (banner.withTop (banner.getBottom() - 1));

    // The text runs from x 20 to 32 px left of the Download button. The max() keeps the right edge
    // from falling left of the start.
    auto text = banner.withX (20).withRight (std::max (20, downloadUpdateButton.getX() - 32));
    const auto titleFont = uiFont (13.5f, FontWeight::bold);
    const auto title = "Corvale " + updateVersion + " is available";
    const auto titleArea = text.removeFromLeft (std::min (text.getWidth(), textWidth (titleFont, title) + 12));
    g.setColour (p.text);
    g.setFont (titleFont);
    g.drawText (title, titleArea, juce::Justification::centredLeft, false);
    CorvaleTheme::drawTruncatedText (g, text, juce::String ("You have ") + productVersion + ". Updating keeps your takes and pairing.",
                                     uiFont (13.0f), p.textSecondary, juce::Justification::centredLeft);
}

juce::String CorvalePluginAudioProcessorEditor::engineStatusItem() const
{
    // While not connected, the port is shown only when the supervisor is connected and no status
    // reply has arrived yet; otherwise it says the engine is not running.
    if (! engineConnected)
        return supervisorConnected && ! statusReplied ? "Local engine on port " + juce::String (enginePort)
                                                      : juce::String ("Engine not running");
    if (pairingAddresses.isEmpty())
        return "Local engine on port " + juce::String (enginePort);
    // When connected, the first pairing address is split into a label and a value, shown as label,
    // two spaces, value, a colon and the port.
    const auto [label, value] = splitLabelValue (pairingAddresses[0]);
    return label + "  " + value + ":" + juce::String (enginePort);
}

juce::StringArray CorvalePluginAudioProcessorEditor::getStatusLineItems() const
{
    // The take count uses the singular only for exactly one take, so 0 gives "0 takes".
    juce::StringArray items { engineStatusItem(),
                              juce::String ((int) takes.size()) + (takes.size() == 1 ? " take" : " takes"),
                              juce::String ("Auto-load ") + (processor.autoLoad.load() ? "on" : "off") };
    // A take without a creation time (the phone sent none) has no time to show.
    if (! takes.empty() && takes.front().createdAtMs >= 1)
        items.add ("Latest " + juce::Time (takes.front().createdAtMs).formatted ("%H:%M"));
    return items;
}

void CorvalePluginAudioProcessorEditor::paintStatusLine (juce::Graphics& g, juce::Rectangle<int> line)
{
    const auto& p = CorvaleTheme::currentPalette();
    g.setColour (p.chrome);
    g.fillRect (line);
    CorvaleTheme::drawDivider (g, line);

    const auto font = uiFont (12.0f);
    auto inner = line.reduced (20, 0);
    const auto product = juce::String ("Corvale ") + productVersion;
    g.setFont (font);
    g.setColour (p.textTertiary);
    // The version is drawn right-aligned across the whole inner area. The items are then drawn
    // from the left edge and take only the width they need.
    g.drawText (product, inner, juce::Justification::centredRight, false);

    const auto items = getStatusLineItems();
    for (int i = 0; i < items.size(); ++i)
    {
        if (i > 0)
        {
            // Items are separated by 12 px, a 1 px divider and 12 px. Every removal is capped at
            // the width that is left, so items that do not fit get zero width instead of a
            // negative rectangle.
            inner.removeFromLeft (std::min (inner.getWidth(), 12));
            const auto divider = inner.removeFromLeft (std::min (inner.getWidth(), 1));
            g.setColour (p.line);
            g.fillRect (divider.withSizeKeepingCentre (divider.getWidth(), 12));
            inner.removeFromLeft (std::min (inner.getWidth(), 12));
        }
        const auto item = inner.removeFromLeft (std::min (inner.getWidth(), textWidth (font, items[i])));
        g.setColour (p.textSecondary);
        g.drawText (items[i], item, juce::Justification::centredLeft, false);
    }
}

void CorvalePluginAudioProcessorEditor::timerCallback()
{
    // The playhead is updated only while the Takes tab is showing.
    if (activeTab == takesTabIndex)
        updatePreviewPlayhead();

    ++timerTicks;
    // The tick count, the follow-system flag and the Live Mic flag decide which periodic jobs run
    // on this tick.
    const auto actions = editorTickActions (timerTicks, processor.appearanceMode.load() == AppearanceMode::followSystem,
                                            activeTab == liveMicTabIndex);
    if (actions.checkTheme)
        applyTheme (false);
    // Each engine route whose round points at a flag that is set in this tick's actions is polled;
    // routes with a null round are never polled from here.
    for (auto& row : engineRoutes)
        if (row.round != nullptr && actions.*row.round)
            askEngine (row);
}

void CorvalePluginAudioProcessorEditor::updatePreviewPlayhead()
{
    // A stopped or finished preview shows its playhead back at the start.
    takesTab.setPlayheadSeconds (processor.isPreviewPlaying() ? processor.getPreviewPositionSeconds() : 0.0);
}

void CorvalePluginAudioProcessorEditor::applyTheme (bool force)
{
    const auto appearance = CorvaleTheme::readSystemAppearance();
    // Without force, the theme is rebuilt only when the system appearance differs from the one
    // read last time.
    if (! force && appearance == systemAppearance)
        return;
    systemAppearance = appearance;
    lookAndFeel.setPalette (CorvaleTheme::makePalette (processor.appearanceMode.load(), systemAppearance));
    lookAndFeel.applyPalette();
    settingsTab.setAppearanceMode ((int) processor.appearanceMode.load());
    // Tells the child components that the look and feel changed, so they pick up the new palette.
    sendLookAndFeelChange();
    repaint();
}

void CorvalePluginAudioProcessorEditor::syncControlsFromProcessor (float gainDb, bool monitor, bool muted, bool safe)
{
    settingsTab.setAutoLoad (processor.autoLoad.load());
    liveMicTab.setMonitorControls (gainDb, monitor, muted, safe);
    // Forced, because the restored appearance mode may differ even if the system appearance does
    // not.
    applyTheme (true);
}

void CorvalePluginAudioProcessorEditor::refreshTakes()
{
    takes = processor.takeLibrary.getTakes();
    currentTake = processor.getCurrentTake();
    takesTab.setTakes (takes);
    takesTab.setSelectedTake (currentTake);
    showTakesWhenDue();
    // Only the status line is repainted, since it shows the take count and the latest take's time.
    repaint (statusLineArea());
}

void CorvalePluginAudioProcessorEditor::showTakesWhenDue()
{
    // Only moves away from Connect, and only once takes exist and the engine is connected; other
    // tabs are never switched.
    if (activeTab == connectTabIndex && ! takes.empty() && engineConnected)
        showTab (takesTabIndex);
}

void CorvalePluginAudioProcessorEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &processor.takeLibrary)
        return;
    // The refresh is deferred to the message loop. The SafePointer becomes null if the editor is
    // deleted before the call runs, and the refresh is then skipped.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<CorvalePluginAudioProcessorEditor> (this)]
    {
        if (safe != nullptr)
            safe->refreshTakes();
    });
}
} // namespace corvale
