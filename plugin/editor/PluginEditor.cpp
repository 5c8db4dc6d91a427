#include "plugin/editor/PluginEditor.h"

#include "plugin/editor/EditorTimer.h"
#include "plugin/editor/EngineReplies.h"
#include "shared/HttpPaths.h"
#include "platform/DesktopLauncher.h"

#include <cmath>

namespace corvale
{
using CorvaleTheme::FontWeight;
using CorvaleTheme::uiFont;

namespace
{
constexpr const char* versionText = JucePlugin_VersionString;
constexpr const char* startingText = "Starting Engine...";
constexpr const char* connectedText = "Engine Connected";
constexpr const char* unavailableText = "Engine Unavailable";

LiveMicStatus offlineStatus (bool connected)
{
    LiveMicStatus status;
    status.engineConnected = connected;
    return status;
}

struct TabButtonSpec
{
    const char* text;
    const char* tooltip;
    const char* style;
    const char* icon;
};

const TabButtonSpec tabButtonSpecs[] = {
    { "Connect", "Connect", "tab", "connect" },
    { "Takes", "Takes", "tab", "takes" },
    { "Live Mic", "Live Mic", "tab", "live" },
    { "", "Settings", "icon", "settings" },
    { "Remote Session", "Remote Session", "tab", "remote" },
};

const char* const tabTitles[] = { "Connect", "Takes", "Live Mic", "Settings", "Remote Session" };

int textWidth (const juce::Font& font, const juce::String& text)
{
    return (int) std::ceil (font.getStringWidthFloat (text));
}

void disableClickFocus (juce::Component& component)
{
    if (auto* button = dynamic_cast<juce::Button*> (&component))
        button->setMouseClickGrabsKeyboardFocus (false);
    for (auto* child : component.getChildren())
        disableClickFocus (*child);
}
} // namespace

juce::Point<int> CorvalePluginAudioProcessorEditor::initialSize (int savedWidth, int savedHeight)
{
    return { savedWidth <= 0 ? defaultWidth : juce::jlimit (minWidth, maxWidth, savedWidth),
             savedHeight <= 0 ? defaultHeight : juce::jlimit (minHeight, maxHeight, savedHeight) };
}

juce::AudioProcessorEditor* createCorvaleEditor (CorvalePluginAudioProcessor& processor)
{
    return new CorvalePluginAudioProcessorEditor (processor);
}

CorvalePluginAudioProcessorEditor::CorvalePluginAudioProcessorEditor (CorvalePluginAudioProcessor& owner)
    : juce::AudioProcessorEditor (owner),
      processor (owner),
      takesTab (owner),
      liveMicTab (owner),
      remoteSessionTab (&owner.musicCueTap, &owner.takeSync, owner.engineTransport)
{
    systemAppearance = CorvaleTheme::readSystemAppearance();
    lookAndFeel.setPalette (CorvaleTheme::makePalette (processor.appearanceMode.load(), systemAppearance));
    lookAndFeel.applyPalette();
    setLookAndFeel (&lookAndFeel);

    tooltipWindow = std::make_unique<juce::TooltipWindow> (this, 700);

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
        button.onClick = [this, i] { showTab (i); };
        addAndMakeVisible (button);
    }

    showTab (connectTabIndex);
    connectLiveMicMonitorAndCue();

    takesTab.onPlay = [this] { processor.startPreview(); };
    takesTab.onStop = [this] { processor.stopPreview(); };
    takesTab.onRescan = [this] { processor.takeLibrary.requestRescan(); };
    takesTab.onReveal = [this]
    {
        const auto wav = takesTab.getSelectedTake().wavFile;
        if (wav != juce::File() && wav.existsAsFile())
            platform::revealFile (wav.getFullPathName().toStdString());
        else if (processor.takeLibrary.getFolder().isDirectory())
            platform::openFolder (processor.takeLibrary.getFolder().getFullPathName().toStdString());
    };

    connectTab.onRefresh = [this] { requestPairingPayload(); };
    connectTab.onRetryEngine = [this] { retryEngine(); };
    connectTab.onCopyPairingInfo = [this] { copyPairingDetails(); };
    connectTab.onDecision = [this] (const juce::String& id, bool approve) { sendPairingDecision (id, approve); };
    connectSettingsTab();

    processor.takeLibrary.addChangeListener (this);

    // Read before the limits apply: applying them resizes the still empty editor, and
    // resized() would overwrite the saved size with the minimum.
    const auto size = initialSize (processor.editorWidth.load(), processor.editorHeight.load());
    setResizable (true, true);
    setResizeLimits (minWidth, minHeight, maxWidth, maxHeight);
    setSize (size.x, size.y);

    refreshTakes();
    requestPairingPayload();
    showTab (takes.empty() ? connectTabIndex : takesTabIndex);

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
    downloadUpdateButton.onClick = [this]
    {
        platform::openWebAddress (updatePageUrl.toStdString());
        showUpdatePrompt();
    };
    howToUpdateButton.onClick = [this] { showUpdatePrompt(); };
    laterButton.onClick = [this]
    {
        updateVersion.clear();
        resized();
        repaint();
    };

    startUpdateCheck();
    disableClickFocus (*this);
    lookAndFeel.watchFocusWithin (*this);
    startTimer (editorTimerMs);
}

CorvalePluginAudioProcessorEditor::~CorvalePluginAudioProcessorEditor()
{
    stopTimer();
    requestCancel->raise();
    requestPool.removeAllJobs (true, -1);
    processor.takeLibrary.removeChangeListener (this);
    lookAndFeel.stopWatchingFocusWithin (*this);
    tooltipWindow.reset();
    setLookAndFeel (nullptr);
}

std::array<juce::Component*, CorvalePluginAudioProcessorEditor::numTabs> CorvalePluginAudioProcessorEditor::tabComponents()
{
    return { &connectTab, &takesTab, &liveMicTab, &settingsTab, &remoteSessionTab };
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
    liveMicTab.onCopyDiagnostics = [this] { juce::SystemClipboard::copyTextToClipboard (liveMicTab.buildDiagnosticsText()); };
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
    settingsTab.onAutoLoadChanged = [this] (bool on)
    {
        processor.autoLoad = on;
        repaint();
    };
    settingsTab.onAppearanceChanged = [this] (AppearanceMode mode)
    {
        processor.appearanceMode = mode;
        applyTheme (true);
    };
    settingsTab.onCopyDiagnostics = [this] { copyEngineDiagnostics(); };
    settingsTab.setAutoLoad (processor.autoLoad.load());
    settingsTab.setAppearanceMode ((int) processor.appearanceMode.load());
}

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

juce::Rectangle<int> CorvalePluginAudioProcessorEditor::statusLineArea() const
{
    auto rest = getLocalBounds();
    rest.removeFromTop (std::min (getHeight(), headerHeight));
    return rest.removeFromBottom (statusLineHeight);
}

juce::Rectangle<int> CorvalePluginAudioProcessorEditor::settingsButtonArea() const
{
    return { getWidth() - 56, headerArea().getHeight() / 2 - 18, 36, 36 };
}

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

    if (updateVersion.isNotEmpty())
        paintBanner (g, getLocalBounds().withTop (header.getBottom()).withHeight (bannerHeight));

    paintStatusLine (g, statusLineArea());
}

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
    drawChip (g, brand, juce::String ("v") + versionText, juce::Colours::transparentBlack);

    const int pillWidth = CorvaleTheme::statusPillWidth (engineStatusText);
    const juce::Rectangle<int> pill (settingsButtonArea().getX() - 12 - pillWidth, header.getHeight() / 2 - 13, pillWidth, 26);
    const auto colour = engineConnected ? p.success : engineStatusText == startingText ? p.warning : p.danger;
    CorvaleTheme::drawStatusPill (g, pill, engineStatusText, colour);
}

void CorvalePluginAudioProcessorEditor::paintBanner (juce::Graphics& g, juce::Rectangle<int> banner)
{
    const auto& p = CorvaleTheme::currentPalette();
    g.setColour (p.accent.withAlpha (0.14f));
    g.fillRect (banner);
    g.setColour (p.line);
    g.fillRect (banner.withTop (banner.getBottom() - 1));

    auto text = banner.withX (20).withRight (std::max (20, downloadUpdateButton.getX() - 32));
    const auto titleFont = uiFont (13.5f, FontWeight::bold);
    const auto title = "Corvale " + updateVersion + " is available";
    const auto titleArea = text.removeFromLeft (std::min (text.getWidth(), textWidth (titleFont, title) + 12));
    g.setColour (p.text);
    g.setFont (titleFont);
    g.drawText (title, titleArea, juce::Justification::centredLeft, false);
    CorvaleTheme::drawTruncatedText (g, text, juce::String ("You have ") + versionText + ". Updating keeps your takes and pairing.",
                                     uiFont (13.0f), p.textSecondary, juce::Justification::centredLeft);
}

juce::String CorvalePluginAudioProcessorEditor::engineStatusItem() const
{
    if (! engineConnected)
        return "Engine not running";
    if (pairingAddresses.isEmpty())
        return "Local engine on port " + juce::String (enginePort);
    const auto [label, value] = splitLabelValue (pairingAddresses[0]);
    return label + "  " + value + ":" + juce::String (enginePort);
}

void CorvalePluginAudioProcessorEditor::paintStatusLine (juce::Graphics& g, juce::Rectangle<int> line)
{
    const auto& p = CorvaleTheme::currentPalette();
    g.setColour (p.chrome);
    g.fillRect (line);
    CorvaleTheme::drawDivider (g, line);

    const auto font = uiFont (12.0f);
    auto inner = line.reduced (20, 0);
    const auto product = juce::String ("Corvale ") + versionText;
    g.setFont (font);
    g.setColour (p.textTertiary);
    g.drawText (product, inner, juce::Justification::centredRight, false);

    juce::StringArray items { engineStatusItem(),
                              juce::String ((int) takes.size()) + (takes.size() == 1 ? " take" : " takes"),
                              juce::String ("Auto-load ") + (processor.autoLoad.load() ? "on" : "off") };
    if (! takes.empty())
        items.add ("Latest " + juce::Time (takes.front().createdAtMs).formatted ("%H:%M"));

    for (int i = 0; i < items.size(); ++i)
    {
        if (i > 0)
        {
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
    if (activeTab == takesTabIndex)
        updatePreviewPlayhead();

    ++timerTicks;
    const auto actions = editorTickActions (timerTicks, processor.appearanceMode.load() == AppearanceMode::followSystem,
                                            activeTab == liveMicTabIndex);
    if (actions.checkTheme)
        applyTheme (false);
    if (actions.pollEngine)
    {
        pollEngineStatus();
        pollPairingRequests();
    }
    if (actions.pollLiveStatus)
        pollLiveStatus();
}

void CorvalePluginAudioProcessorEditor::updatePreviewPlayhead()
{
    // A stopped or finished preview shows its playhead back at the start.
    takesTab.setPlayheadSeconds (processor.isPreviewPlaying() ? processor.getPreviewPositionSeconds() : 0.0);
}

void CorvalePluginAudioProcessorEditor::applyTheme (bool force)
{
    const auto appearance = CorvaleTheme::readSystemAppearance();
    if (! force && appearance == systemAppearance)
        return;
    systemAppearance = appearance;
    lookAndFeel.setPalette (CorvaleTheme::makePalette (processor.appearanceMode.load(), systemAppearance));
    lookAndFeel.applyPalette();
    settingsTab.setAppearanceMode ((int) processor.appearanceMode.load());
    sendLookAndFeelChange();
    repaint();
}

void CorvalePluginAudioProcessorEditor::syncControlsFromProcessor (float gainDb, bool monitor, bool muted, bool safe)
{
    settingsTab.setAutoLoad (processor.autoLoad.load());
    liveMicTab.setMonitorControls (gainDb, monitor, muted, safe);
    applyTheme (true);
}

void CorvalePluginAudioProcessorEditor::refreshTakes()
{
    takes = processor.takeLibrary.getTakes();
    currentTake = processor.getCurrentTake();
    takesTab.setTakes (takes);
    takesTab.setSelectedTake (currentTake);
    if (activeTab == connectTabIndex && ! takes.empty() && engineConnected)
        showTab (takesTabIndex);
    repaint (statusLineArea());
}

void CorvalePluginAudioProcessorEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &processor.takeLibrary)
        return;
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<CorvalePluginAudioProcessorEditor> (this)]
    {
        if (safe != nullptr)
            safe->refreshTakes();
    });
}

template <typename Result>
void CorvalePluginAudioProcessorEditor::runRequest (std::function<Result (const EngineTransport&)> work,
                                                    std::function<void (CorvalePluginAudioProcessorEditor&, const Result&)> apply)
{
    requestPool.addJob ([safe = juce::Component::SafePointer<CorvalePluginAudioProcessorEditor> (this),
                         transport = withCancel (processor.engineTransport, requestCancel), work = std::move (work),
                         apply = std::move (apply)]
    {
        Result result {};
        try
        {
            result = work (transport);
        }
        catch (...)
        {
            result = Result {};
        }
        juce::MessageManager::callAsync ([safe, apply, result = std::move (result)]
        {
            if (auto* editor = safe.getComponent())
                apply (*editor, result);
        });
    });
}

// The supervisor's connected state alone is not enough: until a status reply says so, or
// once one failed, the pill must not read "Engine Connected".
void CorvalePluginAudioProcessorEditor::pollEngineStatus()
{
    const auto status = processor.getEngineSupervisor().getStatus();
    const auto previousText = engineStatusText;
    engineStatusText = juce::String (status.stateText);

    if (status.state != EngineSupervisor::connected)
    {
        const bool wasConnected = engineConnected;
        engineConnected = false;
        connectTab.setEngineConnected (false);
        connectTab.setEngineStatus (engineStatusText, juce::String (status.lastError));
        settingsTab.setEngineInfo (false, engineStatusText, desktopName, enginePort, recordingsPath);
        liveMicTab.setStatus (offlineStatus (false));
        if (wasConnected)
            repaint();
        else if (engineStatusText != previousText)
            repaint (headerArea());
        return;
    }

    if (! engineConnected)
        engineStatusText = statusReplyFailed ? unavailableText : previousText;
    if (engineStatusText != previousText)
        repaint (headerArea());

    getOnce (statusPollInFlight, http::status, &CorvalePluginAudioProcessorEditor::applyEngineStatus);
}

void CorvalePluginAudioProcessorEditor::applyEngineStatus (const juce::String& reply)
{
    statusPollInFlight = false;
    const bool wasConnected = engineConnected;

    const auto fields = parseEngineStatus (reply, { engineConnected, desktopName, desktopId, enginePort, recordingsPath });
    engineConnected = fields.connected;
    desktopName = fields.desktopName;
    desktopId = fields.desktopId;
    enginePort = fields.port;
    recordingsPath = fields.recordingsPath;
    statusReplyFailed = ! engineConnected;

    if (engineConnected)
    {
        if (wasConnected)
        {
            ++connectedPollCount;
            if (connectedPollCount % 10 == 0 || qrPayload.isEmpty())
                requestPairingPayload();
        }
        else
        {
            requestPairingPayload();
        }
    }

    if (recordingsPath.isNotEmpty())
    {
        const juce::File folder (juce::File::isAbsolutePath (recordingsPath) ? recordingsPath : juce::String());
        if (folder != juce::File() && folder.isDirectory() && folder != processor.takeLibrary.getFolder())
            processor.takeLibrary.setFolder (folder);
    }

    if (engineConnected != wasConnected)
    {
        engineStatusText = engineConnected ? connectedText : unavailableText;
        showEngineState();
        liveMicTab.setStatus (offlineStatus (engineConnected));
        repaint();
    }
    else if (! engineConnected && engineStatusText != unavailableText)
    {
        engineStatusText = unavailableText;
        showEngineState();
        repaint (headerArea());
    }
}

void CorvalePluginAudioProcessorEditor::showEngineState()
{
    connectTab.setEngineConnected (engineConnected);
    connectTab.setEngineStatus (engineStatusText, {});
    settingsTab.setEngineInfo (engineConnected, engineStatusText, desktopName, enginePort, recordingsPath);
}

void CorvalePluginAudioProcessorEditor::getOnce (std::atomic<bool>& inFlight, const char* path,
                                                 void (CorvalePluginAudioProcessorEditor::*apply) (const juce::String&))
{
    if (! inFlight.exchange (true))
        runRequest<juce::String> ([path] (const EngineTransport& t) { return readUrlAsText (path, t); },
                                  [apply] (CorvalePluginAudioProcessorEditor& e, const juce::String& reply) { (e.*apply) (reply); });
}

void CorvalePluginAudioProcessorEditor::requestPairingPayload()
{
    getOnce (payloadRequestInFlight, http::pairingPayload, &CorvalePluginAudioProcessorEditor::applyPairingPayload);
}

void CorvalePluginAudioProcessorEditor::applyPairingPayload (const juce::String& reply)
{
    payloadRequestInFlight = false;
    const auto fields = parsePairingPayload (reply);
    if (! fields)
        return;

    desktopId = fields->desktopId;
    if (fields->qrPayload == qrPayload && fields->addresses == pairingAddresses && fields->desktopName == desktopName)
        return;

    juce::Image image;
    try
    {
        image = makeQrImage (fields->qrPayload);
    }
    catch (const std::exception&)
    {
        return; // too long for any QR code: the last picture stays
    }
    qrPayload = fields->qrPayload;
    pairingAddresses = fields->addresses;
    desktopName = fields->desktopName;
    enginePort = fields->port;
    qrImage = image;
    connectTab.setPairingSummary (desktopName, pairingAddresses, enginePort);
    connectTab.setQrImage (qrImage);
    settingsTab.setEngineInfo (engineConnected, engineStatusText, desktopName, enginePort, recordingsPath);
    repaint();
}

void CorvalePluginAudioProcessorEditor::pollPairingRequests()
{
    if (! engineConnected || decisionInFlight)
        return;
    getOnce (pairingPollInFlight, http::pairingRequestsPending, &CorvalePluginAudioProcessorEditor::applyPairingRequests);
}

void CorvalePluginAudioProcessorEditor::applyPairingRequests (const juce::String& reply)
{
    pairingPollInFlight = false;
    if (decisionInFlight)
        return;

    const auto parsed = parsePendingRequests (reply);
    switch (parsed.kind)
    {
        case PendingRequestsReply::unchanged:
            break;
        case PendingRequestsReply::none:
            connectTab.clearPendingRequest();
            if (decisionErrorShown)
            {
                decisionErrorShown = false;
                connectTab.setEngineStatus (engineStatusText, {});
            }
            break;
        case PendingRequestsReply::request:
        {
            const auto& r = parsed.first;
            connectTab.setPendingRequest (r.requestId, r.deviceName, r.sourceAddress, r.connectionMethod, r.secondsLeft);
            break;
        }
        case PendingRequestsReply::invalid:
            connectTab.clearPendingRequest();
            break;
    }
}

void CorvalePluginAudioProcessorEditor::sendPairingDecision (const juce::String& requestId, bool approved)
{
    if (requestId.isEmpty() || decisionInFlight.exchange (true))
        return;
    connectTab.setApproveButtonBusy (true);
    connectTab.setEngineStatus (engineStatusText, {});
    decisionErrorShown = false;

    runRequest<PairingDecisionResult> (
        [body = pairingDecisionBody (requestId, approved)] (const EngineTransport& t)
        {
            EngineRequest request { "POST", http::pairingRequestDecision, body };
            return parsePairingDecision (t (request));
        },
        [] (CorvalePluginAudioProcessorEditor& e, const PairingDecisionResult& result) { e.applyPairingDecision (result.ok, result.error); });
}

void CorvalePluginAudioProcessorEditor::applyPairingDecision (bool ok, const juce::String& error)
{
    decisionInFlight = false;
    connectTab.setApproveButtonBusy (false);
    if (ok)
    {
        connectTab.clearPendingRequest();
    }
    else
    {
        // A job that failed outright hands over an empty result.
        connectTab.setEngineStatus (engineStatusText, error.isNotEmpty() ? error : juce::String (decisionUnreachableText));
        decisionErrorShown = true;
    }
    pollPairingRequests();
}

void CorvalePluginAudioProcessorEditor::pollLiveStatus()
{
    if (! engineConnected)
        return;
    getOnce (liveStatusPollInFlight, http::liveStatus, &CorvalePluginAudioProcessorEditor::applyLiveStatus);
}

void CorvalePluginAudioProcessorEditor::applyLiveStatus (const juce::String& reply)
{
    liveStatusPollInFlight = false;
    liveMicTab.setStatus (buildLiveMicStatus (reply, engineConnected, LiveRingFacts::from (processor.monitorSource)));
}

void CorvalePluginAudioProcessorEditor::stopLiveMic()
{
    runRequest<bool> (
        [] (const EngineTransport& t)
        {
            t ({ "POST", http::liveStopSession, liveStopBody });
            return true;
        },
        [] (CorvalePluginAudioProcessorEditor& e, const bool&)
        {
            e.processor.monitorSource.requestResync();
            e.pollLiveStatus();
        });
}

void CorvalePluginAudioProcessorEditor::retryEngine()
{
    processor.getEngineSupervisor().requestRestart();
    engineStatusText = startingText;
    statusReplyFailed = false;
    connectTab.setEngineStatus (engineStatusText, {});
    repaint (headerArea());
}

void CorvalePluginAudioProcessorEditor::copyPairingDetails()
{
    juce::SystemClipboard::copyTextToClipboard (pairingDetailsText (desktopName, pairingAddresses));
}

void CorvalePluginAudioProcessorEditor::copyEngineDiagnostics()
{
    const auto status = processor.getEngineSupervisor().getStatus();
    juce::SystemClipboard::copyTextToClipboard (engineDiagnosticsText (engineConnected, enginePort, pairingAddresses, status));
}

//==============================================================================
void CorvalePluginAudioProcessorEditor::startUpdateCheck()
{
    // Only the first editor of the process starts the check and hears of its end; later
    // ones show what is known when they open.
    juce::Component::SafePointer<CorvalePluginAudioProcessorEditor> safe (this);
    if (! processor.updateCheck->startOnce ([safe] { if (safe != nullptr) safe->applyUpdateInfo(); }))
        applyUpdateInfo();
}

void CorvalePluginAudioProcessorEditor::applyUpdateInfo()
{
    const auto known = UpdateCheck::cached();
    const bool bannerChanges = known.version != updateVersion;
    updateVersion = known.version;
    updatePageUrl = known.pageUrl;
    updateNotesUrl = known.notesUrl;
    // A new layout ends a tab's fade-in; without news there is nothing to lay out.
    if (bannerChanges)
        resized();
    repaint();
}

void CorvalePluginAudioProcessorEditor::showUpdatePrompt()
{
    const juce::String message = juce::String ("You have Corvale ") + pluginVersion + ". To update:\n"
                                 "\n"
                                 "1. Download the update (your browser saves a zip).\n"
                                 "2. Save your project and quit your DAW.\n"
                                 "3. Open the zip and double-click \"Install Corvale.bat\".\n"
                                 "4. Reopen your DAW. Your takes, pairing and settings are kept.";
    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::InfoIcon)
                             .withTitle ("Update to Corvale " + updateVersion)
                             .withMessage (message)
                             .withButton ("Download update")
                             .withButton ("What's new")
                             .withButton ("Close")
                             .withAssociatedComponent (this);
    juce::AlertWindow::showAsync (options, [page = updatePageUrl, notes = updateNotesUrl] (int result)
                                  { onUpdatePromptResult (result, page, notes); });
}

void CorvalePluginAudioProcessorEditor::onUpdatePromptResult (int result, const juce::String& pageUrl,
                                                              const juce::String& notesUrl)
{
    if (result == 1)
        platform::openWebAddress (pageUrl.toStdString());
    else if (result == 2 && notesUrl.isNotEmpty())
        platform::openWebAddress (notesUrl.toStdString());
}
} // namespace corvale
