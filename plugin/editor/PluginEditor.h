// The plug-in's editor window; its layout, tabs and timer are in PluginEditor.cpp, its
// engine requests and update check in EditorRequests.cpp.
#pragma once

#include "plugin/core/PluginProcessor.h"
#include "plugin/core/ProcessorEditorLink.h"
#include "plugin/editor/ConnectTab.h"
#include "plugin/editor/CorvaleLookAndFeel.h"
#include "plugin/editor/EditorTimer.h"
#include "plugin/editor/EngineClient.h"
#include "plugin/editor/LiveMicTab.h"
#include "plugin/editor/RemoteSessionTab.h"
#include "plugin/editor/SettingsTab.h"
#include "plugin/editor/TakesTab.h"
#include "shared/HttpPaths.h"

#include <array>
#include <vector>

namespace corvale
{
// The plug-in's window: header with the brand, tab bar, engine pill and settings button,
// the update banner, the five tabs and the status line. One 33 ms timer paces everything
// periodic; the window size is kept in the processor's settings.
class CorvalePluginAudioProcessorEditor : public juce::AudioProcessorEditor,
                                          public juce::Timer,
                                          public juce::DragAndDropContainer,
                                          public juce::ChangeListener,
                                          public ProcessorEditorLink
{
public:
    explicit CorvalePluginAudioProcessorEditor (CorvalePluginAudioProcessor& owner);
    ~CorvalePluginAudioProcessorEditor() override;

    void mouseDrag (const juce::MouseEvent&) override {}
    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    void refreshTakes() override;
    void syncControlsFromProcessor (float gainDb, bool monitor, bool muted, bool safe) override;
    void applyTheme (bool force);
    void showTab (int index);

    // Engine entry points the timer and the tabs call (defined in EditorRequests.cpp).
    void pollEngineStatus();
    void requestPairingPayload();
    void pollPairingRequests();
    void pollLiveStatus();
    void sendPairingDecision (const juce::String& requestId, bool approved);
    void stopLiveMic();
    void retryEngine();
    void copyPairingDetails();
    void copyEngineDiagnostics();

    // Update entry points (EditorRequests.cpp).
    void startUpdateCheck();
    void applyUpdateInfo();
    void showUpdatePrompt();
    static void onUpdatePromptResult (int result, const juce::String& pageUrl, const juce::String& notesUrl);
    const juce::String& getUpdateVersion() const { return updateVersion; }

    enum TabIndex
    {
        connectTabIndex = 0,
        takesTabIndex = 1,
        liveMicTabIndex = 2,
        settingsTabIndex = 3,
        remoteSessionTabIndex = 4,
        numTabs = 5
    };

    int getActiveTab() const { return activeTab; }
    juce::TextButton& getTabButton (int index) { return tabButtons[(size_t) index]; }
    juce::Component& getTab (int index) { return *tabComponents()[(size_t) index]; }
    const CorvaleTheme::Palette& getThemePalette() const { return lookAndFeel.getPalette(); }
    juce::String getEngineStatusText() const { return EngineSupervisor::getStateText (engineState); }
    int getTimerTicks() const { return timerTicks; }
    bool isEngineConnected() const { return engineConnected; }
    // Whether a request of the route of this path is out and its reply not yet taken up.
    bool isRequestInFlight (const char* path) const;
    const juce::String& getQrPayload() const { return qrPayload; }
    const juce::Image& getQrImage() const { return qrImage; }
    const juce::StringArray& getPairingAddresses() const { return pairingAddresses; }
    const juce::String& getDesktopName() const { return desktopName; }
    int getEnginePort() const { return enginePort; }
    // The status line's items, left to right, as paint draws them.
    juce::StringArray getStatusLineItems() const;
    ConnectTab& getConnectTab() { return connectTab; }
    LiveMicTab& getLiveMicTab() { return liveMicTab; }
    SettingsTab& getSettingsTab() { return settingsTab; }
    RemoteSessionTab& getRemoteSessionTab() { return remoteSessionTab; }

    static constexpr int headerHeight = 56;
    static constexpr int statusLineHeight = 28;
    static constexpr int bannerHeight = 46;
    static constexpr int tabBarX = 222;
    static constexpr int minWidth = 960, minHeight = 620, maxWidth = 2560, maxHeight = 1600;
    static constexpr int defaultWidth = 1120, defaultHeight = 700;

    // The size the editor opens at for a saved size (0 or less: none saved).
    static juce::Point<int> initialSize (int savedWidth, int savedHeight);

private:
    std::array<juce::Component*, numTabs> tabComponents();
    juce::Rectangle<int> headerArea() const;
    juce::Rectangle<int> statusLineArea() const;
    juce::Rectangle<int> settingsButtonArea() const;
    void paintHeader (juce::Graphics&, juce::Rectangle<int> header);
    void paintBanner (juce::Graphics&, juce::Rectangle<int> banner);
    void paintStatusLine (juce::Graphics&, juce::Rectangle<int> line);
    juce::String engineStatusItem() const;
    void updatePreviewPlayhead();
    // From Connect to Takes once the engine is connected and takes exist.
    void showTakesWhenDue();

    // The constructor's phases, in its order.
    void setUpLookAndFeel();
    void addTabsAndTabButtons();
    void connectLiveMicMonitorAndCue();
    void connectTakesTab();
    void connectConnectTab();
    void connectSettingsTab();
    void restoreSize();
    void addUpdateBanner();

    // The request side (EditorRequests.cpp).
    // One row per engine route the editor asks: the route with its parser and the tab it
    // feeds, the timer's round that polls it (none: asked on demand) and when it may be
    // asked at all (none: always). The timer asks its rows in this order.
    struct EditorRoute
    {
        EngineClient::Route route;
        bool EditorTickActions::*round = nullptr;
        std::function<bool()> due;
    };
    std::vector<EditorRoute> makeEngineRoutes();
    EditorRoute& engineRoute (const char* path);
    const EditorRoute& engineRoute (const char* path) const;
    // The route's request, when it is due and none of it is in flight.
    void askEngine (EditorRoute& row);
    void askEngine (const char* path) { askEngine (engineRoute (path)); }
    // At construction: a supervisor that has the engine registered speaks for it until the
    // first status reply, so the first frame shows the engine connected.
    void startFromSupervisor();
    // Takes up the supervisor's state; true when the engine may be asked for its status.
    bool readSupervisor();
    void applyEngineStatus (const juce::String& reply);
    void applyPairingPayload (const juce::String& reply);
    void applyPairingRequests (const juce::String& reply);
    void applyPairingDecision (bool ok, const juce::String& error);
    void showEngineState();
    // The engine's state as the connection gives it (connected, or unavailable), in every tab.
    void showEngineConnection();

    CorvalePluginAudioProcessor& processor;
    ConnectTab connectTab;
    TakesTab takesTab;
    LiveMicTab liveMicTab;
    SettingsTab settingsTab;
    RemoteSessionTab remoteSessionTab;
    int activeTab = connectTabIndex;
    std::array<juce::TextButton, numTabs> tabButtons;
    // Since this editor opened: the producer clicked a tab; the engine connected. A new take
    // list may move Connect to Takes at any time; of the connections only the first may, and
    // only before any click (showTakesWhenDue).
    bool tabClicked = false;
    bool connectedSinceOpen = false;
    bool engineConnected = false;
    juce::String desktopName, desktopId;
    juce::StringArray pairingAddresses;
    int enginePort = http::enginePort;
    juce::String recordingsPath;
    juce::String qrPayload;
    juce::Image qrImage;
    // The engine state shown in the header pill and the Connect and Settings tabs.
    EngineSupervisor::State engineState = EngineSupervisor::starting;
    bool statusReplyFailed = false; // the last status reply was missing or not valid
    // The supervisor's state as last read, and whether any status reply came back yet: until
    // one does, a connected supervisor is the best word on the engine.
    bool supervisorConnected = false;
    bool statusReplied = false;
    TakeInfo currentTake;
    std::vector<TakeInfo> takes;
    int connectedPollCount = 0;
    bool decisionErrorShown = false;
    EngineClient engine { processor.engineTransport, 2, "CorvaleRequests" };
    std::vector<EditorRoute> engineRoutes = makeEngineRoutes();
    int timerTicks = 0;
    juce::String updateVersion, updatePageUrl, updateNotesUrl;
    juce::TextButton downloadUpdateButton, howToUpdateButton, laterButton;
    CorvaleTheme::SystemAppearance systemAppearance;
    CorvaleLookAndFeel lookAndFeel;
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CorvalePluginAudioProcessorEditor)
};
} // namespace corvale
