#include "EngineTestSupport.h"
#include "TestRing.h"

#include "shared/HttpPaths.h"

#include <cstring>

namespace corvale
{
namespace
{
using Editor = CorvalePluginAudioProcessorEditor;
using State = LiveMicTab::State;
using test::pump;
using test::pumpUntil;
using test::TestRing;

TEST (ConnectTabLayout, CardWidthAndQrScale)
{
    const std::pair<int, int> widths[] = { { 1000, 420 }, { 1200, 480 }, { 2000, 600 }, { 300, 300 } };
    for (const auto& [w, expected] : widths)
        EXPECT_EQ (ConnectTab::leftCardWidth (w), expected) << w;
    EXPECT_EQ (ConnectTab::qrScale (440, 33), 12) << "396 px of 440";
    EXPECT_EQ (ConnectTab::qrScale (20, 33), 1);
    EXPECT_EQ (ConnectTab::qrScale (300, 41), 6);
}

TEST (ConnectTabButtons, VisibilityFollowsTheEngineAndTheRequest)
{
    ConnectTab tab;
    tab.setSize (1088, 584);
    int decisions = 0;
    tab.onDecision = [&] (const juce::String&, bool) { ++decisions; };

    struct Case { bool connected; const char* status; const char* request; bool retry, refresh, approve; };
    const Case cases[] = {
        { false, "Starting Engine...", "", false, false, false },
        { false, "Engine Unavailable", "", true, false, false },
        { false, "Engine Unavailable", "req", true, false, false },
        { true, "Engine Connected", "", false, true, false },
        { true, "Engine Connected", "req", false, true, true },
    };
    for (const auto& c : cases)
    {
        tab.setEngineConnected (c.connected);
        tab.setEngineStatus (c.status, {});
        if (juce::String (c.request).isEmpty())
            tab.clearPendingRequest();
        else
            tab.setPendingRequest (c.request, "", "10.0.0.2", "wifi", 30);
        EXPECT_EQ (tab.getRetryButton().isVisible(), c.retry) << c.status << c.request;
        EXPECT_EQ (tab.getRefreshButton().isVisible(), c.refresh) << c.status << c.request;
        EXPECT_EQ (tab.getCopyButton().isVisible(), c.refresh) << c.status << c.request;
        EXPECT_EQ (tab.getApproveButton().isVisible(), c.approve) << c.status << c.request;
        EXPECT_EQ (tab.getRejectButton().isVisible(), c.approve) << c.status << c.request;
    }
    tab.clearPendingRequest();
    tab.getApproveButton().triggerClick();
    pump (20);
    EXPECT_EQ (decisions, 0) << "no request id, no decision";

    EXPECT_EQ (tab.getLeftCard().getWidth(), 435);
    EXPECT_LE (tab.getQrTile().getWidth(), 440);
    EXPECT_EQ (tab.getRejectButton().getBounds().getWidth(), 100);
    EXPECT_EQ (tab.getApproveButton().getX(), tab.getRejectButton().getRight() + 8);
}

TEST (LiveMicTabState, PrecedenceOfTheStates)
{
    auto status = [] (bool connected, bool streaming, const char* state, int age, int expected, bool valid)
    {
        LiveMicStatus s;
        s.engineConnected = connected;
        s.isStreaming = streaming;
        s.state = state;
        s.lastPacketAgeMs = age;
        s.ipcExpectedVersion = expected;
        s.ipcValid = valid;
        return s;
    };
    struct Case { LiveMicStatus s; bool mapped, headerValid; State expected; const char* why; };
    const Case cases[] = {
        { status (false, true, "streaming", 0, 3, true), true, true, State::engineOffline, "no engine" },
        { status (true, true, "streaming", 0, 3, true), false, false, State::bridgeUnavailable, "nothing mapped" },
        { status (true, true, "streaming", 0, 3, false), true, true, State::restartRequired, "the engine says the ring is invalid" },
        { status (true, true, "streaming", 0, 0, false), true, false, State::restartRequired, "our header check fails" },
        { status (true, true, "streaming", 0, 0, false), true, true, State::live, "nothing expected, header fine" },
        { status (true, false, "timed_out", 0, 3, true), true, true, State::timedOut, "the engine's timed_out" },
        { status (true, true, "streaming", 3000, 3, true), true, true, State::live, "3000 ms is still live" },
        { status (true, true, "streaming", 3001, 3, true), true, true, State::timedOut, "3001 ms" },
        { status (true, false, "idle", 0, 3, true), true, true, State::ready, "waiting" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LiveMicTab::computeState (c.s, c.mapped, c.headerValid), c.expected) << c.why;
}

struct TabsFixture : ::testing::Test
{
    test::FakeEngine engine;
    std::atomic<std::int64_t> clockMs { 5000 };
    EngineSupervisor supervisor { dependencies() };
    bool engineFound = true;
    std::unique_ptr<CorvalePluginAudioProcessor> processor;
    std::unique_ptr<TestRing> ring;

    EngineSupervisor::Dependencies dependencies()
    {
        auto deps = test::connectingSupervisor();
        deps.monotonicMs = [this] { return clockMs.load(); };
        deps.get = [this] (const std::string&)
        {
            return engineFound ? EngineSupervisor::HttpReply { 200, R"({"app":"Corvale","ok":true})" } : EngineSupervisor::HttpReply {};
        };
        return deps;
    }

    TabsFixture()
    {
        platform::overrideDesktopColourScheme (platform::ColourScheme::dark);
        getLiveMicRingBufferFile().deleteFile();
        processor = std::make_unique<CorvalePluginAudioProcessor> ([this]() -> EngineSupervisor& { return supervisor; });
        processor->engineTransport = engine.transport();
        engine.answer (http::status, test::statusReply);
        engine.answer (http::pairingPayload, test::payloadReply);
        engine.answer (http::pairingRequestsPending, R"({"ok":true,"requests":[]})");
    }

    ~TabsFixture() override
    {
        processor.reset();
        ring.reset();
        getLiveMicRingBufferFile().deleteFile();
        platform::overrideDesktopColourScheme (std::nullopt);
    }

    void makeRing()
    {
        ring = std::make_unique<TestRing> (getLiveMicRingBufferFile());
        std::strcpy (ring->h->routeType, "wifi_lan");
        processor->monitorSource.wakeWatcher();
        ASSERT_TRUE (pumpUntil ([&] { return processor->monitorSource.hasMappedHeader(); }));
    }

    std::unique_ptr<Editor> open (bool connect)
    {
        auto editor = std::unique_ptr<Editor> (dynamic_cast<Editor*> (processor->createEditorIfNeeded()));
        if (connect)
        {
            supervisor.runOnce();
            editor->pollEngineStatus();
            EXPECT_TRUE (pumpUntil ([&] { return editor->isEngineConnected() && editor->getQrPayload().isNotEmpty(); }));
        }
        return editor;
    }

    static LiveMicStatus liveStatus (bool streaming, int age = 40)
    {
        LiveMicStatus s;
        s.engineConnected = true;
        s.isStreaming = s.active = streaming;
        s.state = streaming ? "streaming" : "idle";
        s.lastPacketAgeMs = age;
        s.estimatedLatencyMs = 162;
        s.packetLossPercent = 0.012f;
        s.pluginBufferFillMs = 96;
        s.jitterMs = 45;
        s.sampleRate = 48000;
        s.channels = 1;
        s.latencyMode = "balanced";
        s.activeRoute = "wifi_lan";
        s.ipcExpectedVersion = 3;
        s.ipcValid = true;
        return s;
    }

    // Host blocks through processBlock while the "engine" writes the tone; the output's RMS.
    float playRms (double seconds, float amplitude = 0.25f)
    {
        juce::AudioBuffer<float> buffer (2, 480);
        juce::MidiBuffer midi;
        double sum = 0.0;
        long samples = 0;
        const int blocks = (int) (seconds * 100);
        for (int b = 0; b < blocks; ++b)
        {
            ring->writeTone (480, 1000.0, amplitude);
            buffer.clear();
            processor->processBlock (buffer, midi);
            if (b >= blocks / 2)
                for (int i = 0; i < 480; ++i, ++samples)
                    sum += (double) buffer.getSample (0, i) * buffer.getSample (0, i);
        }
        return (float) std::sqrt (sum / (double) std::max (1L, samples));
    }
};

TEST_F (TabsFixture, LiveMicStatesShowTheirControls)
{
    auto editor = open (true);
    editor->showTab (Editor::liveMicTabIndex);
    auto& tab = editor->getLiveMicTab();

    tab.setStatus (LiveMicStatus {});
    EXPECT_EQ (tab.getState(), State::engineOffline);
    EXPECT_EQ (tab.getStateText(), "Engine Offline");
    EXPECT_TRUE (tab.getRetryButton().isVisible());
    EXPECT_FALSE (tab.getMonitorToggle().isVisible());
    EXPECT_FALSE (tab.getStopButton().isVisible());

    tab.setStatus (liveStatus (true));
    EXPECT_EQ (tab.getState(), State::bridgeUnavailable) << "no ring file";
    EXPECT_EQ (tab.getStateText(), "IPC missing");
    EXPECT_FALSE (tab.getRetryButton().isVisible());
    EXPECT_TRUE (tab.getMonitorToggle().isVisible());
    EXPECT_TRUE (tab.getDiagnosticsButton().isVisible());
    EXPECT_FALSE (tab.getStopButton().isVisible());

    makeRing();
    tab.setStatus (liveStatus (false));
    EXPECT_EQ (tab.getState(), State::ready);
    EXPECT_EQ (tab.getDescription(), "Live Mic Ready.");
    tab.setStatus (liveStatus (true));
    EXPECT_EQ (tab.getState(), State::live);
    EXPECT_TRUE (tab.getStopButton().isVisible());
    EXPECT_EQ (tab.getDescription(), "Live Mic Live. Latency 162 milliseconds, packet loss 1.2 percent.");
    tab.setStatus (liveStatus (true, 3001));
    EXPECT_EQ (tab.getState(), State::timedOut);
    EXPECT_TRUE (tab.getStopButton().isVisible());

    ring->h->version = 2; // the engine's ring changed under a running plug-in
    tab.setStatus (liveStatus (true));
    EXPECT_EQ (tab.getState(), State::restartRequired);
    EXPECT_EQ (tab.getStateText(), "IPC version mismatch");
    EXPECT_EQ (tab.getStateColour(), editor->getThemePalette().warning);
}

TEST_F (TabsFixture, MonitorControlsChangeWhatTheProcessorPlays)
{
    makeRing();
    ring->startSession (1);
    processor->prepareToPlay (48000.0, 480);
    auto editor = open (true);
    editor->showTab (Editor::liveMicTabIndex);
    auto& tab = editor->getLiveMicTab();
    tab.setStatus (liveStatus (true));
    auto& monitor = processor->monitorSource;

    const float off = playRms (0.5);
    EXPECT_LT (off, 1.0e-4f) << "monitor off";

    tab.getMonitorToggle().triggerClick();
    pump (20);
    ASSERT_TRUE (monitor.monitorEnabled.load());
    tab.getGainSlider().setValue (0.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (monitor.getGainDb(), 0.0f);
    const float unity = playRms (0.5);
    EXPECT_NEAR (unity, 0.25f / std::sqrt (2.0f), 0.02f);

    tab.getGainSlider().setValue (-6.0, juce::sendNotificationSync);
    EXPECT_NEAR (playRms (0.5) / unity, 0.501f, 0.03f);

    tab.getGainSlider().setValue (6.0, juce::sendNotificationSync);
    EXPECT_NEAR (playRms (0.5) / unity, 1.0f, 0.03f) << "safe monitoring holds 0 dB";
    tab.getSafeToggle().triggerClick();
    pump (20);
    ASSERT_FALSE (monitor.safeMonitoring.load());
    EXPECT_NEAR (playRms (0.5) / unity, 1.995f, 0.06f);

    tab.getMuteToggle().triggerClick();
    pump (20);
    ASSERT_TRUE (monitor.muted.load());
    EXPECT_LT (playRms (0.5), 1.0e-4f) << "muted";

    // The host's saved state moves the controls without calling back.
    int calls = 0;
    tab.onMonitorChanged = tab.onMuteChanged = tab.onSafeChanged = [&] (bool) { ++calls; };
    tab.onGainChanged = [&] (float) { ++calls; };
    editor->syncControlsFromProcessor (-20.0f, false, false, true);
    pump (50);
    EXPECT_EQ (calls, 0);
    EXPECT_DOUBLE_EQ (tab.getGainSlider().getValue(), -20.0);
    EXPECT_FALSE (tab.getMonitorToggle().getToggleState());
    EXPECT_TRUE (tab.getSafeToggle().getToggleState());

    // Reset Stream puts the meters down.
    monitor.peakDb = -3.0f;
    tab.getResetButton().triggerClick();
    pump (20);
    EXPECT_EQ (monitor.peakDb, LiveMicMonitorSource::floorDb);
}

TEST_F (TabsFixture, MetersHoldTheClipLamp)
{
    makeRing();
    ring->startSession (1);
    auto editor = open (true);
    editor->showTab (Editor::liveMicTabIndex);
    editor->resized();
    auto& tab = editor->getLiveMicTab();
    tab.setStatus (liveStatus (true));
    auto& monitor = processor->monitorSource;

    monitor.peakDb = -0.2f;
    tab.tickMeters();
    EXPECT_TRUE (tab.isClipLit());
    monitor.peakDb = -40.0f;
    for (int i = 0; i < 89; ++i)
        tab.tickMeters();
    EXPECT_TRUE (tab.isClipLit()) << "lit for 90 ticks after the last hot peak";
    tab.tickMeters();
    EXPECT_FALSE (tab.isClipLit());

    tab.setStatus (liveStatus (false));
    EXPECT_EQ (tab.getMeterPeakDb(), -100.0f) << "a status that is not streaming resets the meters";
}

TEST_F (TabsFixture, DiagnosticsReport)
{
    auto editor = open (true);
    auto& tab = editor->getLiveMicTab();
    tab.setStatus (LiveMicStatus {});
    auto lines = juce::StringArray::fromLines (tab.buildDiagnosticsText());
    ASSERT_EQ (lines.size(), 53) << "52 lines, each ending in a line feed";
    EXPECT_EQ (lines[52], "");
    const char* expected[] = {
        "=== Corvale Live Mic Diagnostics ===", "State: Engine Offline", "Engine: Offline", "Route: unknown",
        "Streaming: No", "Engine State: idle", "Stopped By: ", "Stop Reason: ", "Sample Rate: 48000 Hz", "Channels: 1",
        "Mode: balanced", "Current RMS: -100.0 dB", "Packet Loss: 0.00%", "Jitter: 0 ms", "Buffer Fill: 0 ms",
        "Jitter Buffer Fill: 0 ms", "Shared Memory Fill: 0 ms", "Plugin Buffer Fill: 0 ms", "Packet Duration: 20 ms",
        "Jitter Target: 80 ms", "Est. Latency: 0 ms", "Last Packet Age: 0 ms", "Packets Received: 0", "Packets Lost: 0",
        "Bytes Received: 0", "Frames Written: 0", "Frames Read: 0", "Underruns: 0", "Overruns: 0", "Late Buffer Drops: 0",
        "Audio Callback Block: 0", "Host Sample Rate: 0", "Plugin Read Active: No", "Last Read Age: 0 ms",
        "Session Generation: 0", "Monitor Gain: -12.0 dB", "Safe Monitoring: ON", "SHM Mapped: No", "SHM Valid: No",
        "SHM Status: IPC missing", "SHM Version: 0 expected 3", "SHM File Size: 0 expected 192240", "SHM Write Index: 0",
        "SHM Read Index: 0", "SHM Frames Available: 0", "SHM Shared RMS: -100.0 dB", "SHM Generation: 0",
        "SHM Underruns: 0", "SHM Overruns: 0", "SHM Late Drops: 0", "Realtime Buffer Overflow: No",
    };
    for (int i = 0; i < 51; ++i)
        EXPECT_EQ (lines[i], expected[i]) << i + 1;
    EXPECT_TRUE (lines[51].startsWith ("Timestamp: 20")) << lines[51];
    EXPECT_TRUE (lines[51].matchesWildcard ("Timestamp: ????" "-??" "-??T??:??:??.???*", false)) << lines[51];

    // A mapped ring: frames available are held to 0..48000.
    makeRing();
    ring->h->generation = 4;
    liveMicRing::store (ring->h->writeIndex, std::uint64_t { 100 });
    liveMicRing::store (ring->h->readIndex, std::uint64_t { 400 });
    auto status = liveStatus (true);
    status.generation = 4;
    status.currentRmsDb = -18.26f;
    tab.setStatus (status);
    lines = juce::StringArray::fromLines (tab.buildDiagnosticsText());
    EXPECT_EQ (lines[1], "State: Live");
    EXPECT_EQ (lines[3], "Route: wifi_lan");
    EXPECT_EQ (lines[11], "Current RMS: -18.3 dB");
    EXPECT_EQ (lines[12], "Packet Loss: 1.20%");
    EXPECT_EQ (lines[37], "SHM Mapped: Yes");
    EXPECT_EQ (lines[38], "SHM Valid: Yes");
    EXPECT_EQ (lines[40], "SHM Version: 3 expected 3");
    EXPECT_EQ (lines[41], "SHM File Size: 192240 expected 192240");
    EXPECT_EQ (lines[44], "SHM Frames Available: 0");
    EXPECT_EQ (lines[46], "SHM Generation: 4");
    liveMicRing::store (ring->h->writeIndex, std::uint64_t { 100000 });
    liveMicRing::store (ring->h->readIndex, std::uint64_t { 10 });
    lines = juce::StringArray::fromLines (tab.buildDiagnosticsText());
    EXPECT_EQ (lines[44], "SHM Frames Available: 48000");

    // What the phone sent in its stop request cannot add lines to the report.
    status.stoppedBy = "android\nSHM Valid: No";
    status.stopReason = "user_stop\r\n\x1b[2J";
    tab.setStatus (status);
    lines = juce::StringArray::fromLines (tab.buildDiagnosticsText());
    EXPECT_EQ (lines.size(), 53);
    EXPECT_EQ (lines[6], "Stopped By: androidSHM Valid: No");
    EXPECT_EQ (lines[7], "Stop Reason: user_stop[2J");

    // The call-out: one open at a time; its copy button goes through the tab.
    editor->showTab (Editor::liveMicTabIndex);
    editor->resized();
    int copies = 0;
    tab.onCopyDiagnostics = [&] { ++copies; };
    tab.getDiagnosticsButton().triggerClick();
    pump (50);
    auto* first = tab.getDiagnosticsCallout();
    ASSERT_NE (first, nullptr);
    tab.getDiagnosticsButton().triggerClick();
    pump (100);
    auto* second = tab.getDiagnosticsCallout();
    ASSERT_NE (second, nullptr);
    int open = 0;
    for (auto* child : editor->getChildren())
        open += dynamic_cast<juce::CallOutBox*> (child) != nullptr ? 1 : 0;
    EXPECT_EQ (open, 1);
    auto* copy = dynamic_cast<juce::TextButton*> (second->getChildComponent (0)->getChildComponent (1));
    ASSERT_NE (copy, nullptr);
    EXPECT_EQ (copy->getButtonText(), "Copy Diagnostics");
    copy->triggerClick();
    pump (20);
    EXPECT_EQ (copies, 1);
}

// Each tab in each state the producer can meet, dark and light, kept as PNGs.
TEST_F (TabsFixture, SnapshotsOfTheConnectAndLiveMicTabs)
{
    const juce::File folder (CORVALE_SNAPSHOT_DIR);
    folder.createDirectory();
    auto save = [&] (Editor& editor, const juce::String& name)
    {
        editor.resized(); // ends the tab's fade
        const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
        const auto file = folder.getChildFile (name + (editor.getThemePalette().isDark ? "-dark" : "-light") + ".png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
        return image;
    };

    engineFound = false;
    for (const auto mode : { AppearanceMode::dark, AppearanceMode::light })
    {
        processor->appearanceMode = mode;
        auto editor = open (false);
        save (*editor, "connect-starting");
        for (int i = 0; i < EngineSupervisor::probesPerCycle; ++i)
        {
            supervisor.runOnce();
            clockMs += 1000;
        }
        editor->pollEngineStatus();
        ASSERT_EQ (editor->getEngineStatusText(), "Engine Unavailable");
        EXPECT_TRUE (editor->getConnectTab().getRetryButton().isVisible());
        save (*editor, "connect-unavailable");
        editor->showTab (Editor::liveMicTabIndex);
        save (*editor, "livemic-offline");
    }
    engineFound = true;
    supervisor.requestRestart();
    clockMs += 10000;

    for (const auto mode : { AppearanceMode::dark, AppearanceMode::light })
    {
        processor->appearanceMode = mode;
        auto editor = open (true);
        const auto pairing = save (*editor, "connect-pairing");
        const auto tile = editor->getConnectTab().getQrTile() + editor->getConnectTab().getPosition();
        EXPECT_EQ (pairing.getPixelAt (tile.getX() + 6, tile.getCentreY()).getARGB(), 0xFFFFFFFF) << "the white tile";
        int dark = 0;
        for (int x = tile.getX(); x < tile.getRight(); ++x)
            dark += pairing.getPixelAt (x, tile.getY() + tile.getHeight() / 3).getBrightness() < 0.2f ? 1 : 0;
        EXPECT_GT (dark, 20) << "modules drawn";

        auto& connect = editor->getConnectTab();
        connect.setPendingRequest ("req-1", "Pixel 8 Pro", "10.77.0.2", "wifi", 97);
        save (*editor, "connect-request");
        connect.setEngineStatus ("Engine Connected", "Pairing request is no longer pending");
        save (*editor, "connect-decision-error");
        connect.clearPendingRequest();
        connect.setEngineStatus ("Engine Connected", {});

        editor->showTab (Editor::liveMicTabIndex);
        auto& live = editor->getLiveMicTab();
        for (auto* child : live.getGainSlider().getChildren())
        {
            if (auto* box = dynamic_cast<juce::Label*> (child))
            {
                EXPECT_EQ (box->findColour (juce::Label::textColourId), editor->getThemePalette().textSecondary)
                    << "the gain's text box drawn with the editor's palette";
            }
        }
        getLiveMicRingBufferFile().deleteFile();
        ring.reset();
        live.setStatus (liveStatus (false));
        save (*editor, "livemic-bridge-unavailable");
        makeRing();
        live.setStatus (liveStatus (false));
        save (*editor, "livemic-ready");
        ring->startSession (1);
        processor->prepareToPlay (48000.0, 480);
        processor->monitorSource.monitorEnabled = true;
        live.setStatus (liveStatus (true));
        playRms (0.3, 0.6f);
        processor->monitorSource.peakDb = -7.5f;
        processor->monitorSource.rmsDb = -12.0f;
        for (int i = 0; i < 10; ++i)
            live.tickMeters();
        save (*editor, "livemic-live");
        live.setStatus (liveStatus (true, 4200));
        save (*editor, "livemic-timed-out");
        ring->h->version = 2;
        live.setStatus (liveStatus (true));
        save (*editor, "livemic-restart-required");
        ring->h->version = 3;
        processor->releaseResources();
        editor.reset();
        ring.reset();
        getLiveMicRingBufferFile().deleteFile();
    }
}
} // namespace
} // namespace corvale
