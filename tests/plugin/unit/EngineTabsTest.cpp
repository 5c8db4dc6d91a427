// The Connect, Live Mic, Settings and Remote Session tabs on their own and inside the editor,
// against a fake engine in this process; snapshots of each go to the build's artefacts.
#include "EngineTestSupport.h"
#include "SnapshotCheck.h"
#include "TestRing.h"

#include "shared/HttpPaths.h"

#include <cstring>

namespace corvale
{
namespace
{
using Editor = CorvalePluginAudioProcessorEditor;
using State = LiveMicTab::State;
using test::click;
using test::deliverPosted;
using test::pump;
using test::pumpUntil;
using test::TestRing;

// The card width is checked at four editor widths: 1000 gives 420, 1200 gives 480, 2000 gives 600
// and 300 gives 300. These pin a floor of 420 and a cap of 600, and a width under the floor gives
// the whole width. The QR scale is not the plain quotient. 440/33 would allow 13 but 12 is
// expected, and 300/41 would allow 7 but 6 is expected. A tile too small for one module per pixel
// still gets a scale of 1.
TEST (ConnectTabLayout, CardWidthAndQrScale)
{
    // Pairs of editor width and expected card width; the width is streamed into each failure so
    // the failing row can be told apart.
    const std::pair<int, int> widths[] = { { 1000, 420 }, { 1200, 480 }, { 2000, 600 }, { 300, 300 } };
    for (const auto& [w, expected] : widths)
        EXPECT_EQ (ConnectTab::leftCardWidth (w), expected) << w;
    EXPECT_EQ (ConnectTab::qrScale (440, 33), 12) << "396 px of 440";
    EXPECT_EQ (ConnectTab::qrScale (20, 33), 1);
    EXPECT_EQ (ConnectTab::qrScale (300, 41), 6);
}

// Retry shows only while the engine is unavailable. Refresh and Copy share one flag and show only
// when connected. Approve and Reject show only when the engine is connected and a request is
// pending. A pending request while unavailable still shows no decision buttons.
TEST (ConnectTabButtons, VisibilityFollowsTheEngineAndTheRequest)
{
    ConnectTab tab;
    tab.setSize (1088, 584);
    int decisions = 0;
    tab.onDecision = [&] (const juce::String&, bool) { ++decisions; };

    // One row per engine situation: the connected flag, the supervisor state, the request id
    // (empty for none), and the expected visibility of retry, refresh/copy and approve/reject.
    struct Case { bool connected; EngineSupervisor::State state; const char* request; bool retry, refresh, approve; };
    const Case cases[] = {
        { false, EngineSupervisor::starting, "", false, false, false },
        { false, EngineSupervisor::unavailable, "", true, false, false },
        { false, EngineSupervisor::unavailable, "req", true, false, false },
        { true, EngineSupervisor::connected, "", false, true, false },
        { true, EngineSupervisor::connected, "req", false, true, true },
    };
    for (const auto& c : cases)
    {
        // The state's display text is streamed with the request id into every expectation, so a
        // failing row names itself.
        const auto status = EngineSupervisor::getStateText (c.state);
        tab.setEngineConnected (c.connected);
        tab.setEngineStatus (c.state, {});
        // An empty request id stands for "no request", so the row clears the pending request
        // instead of setting one with an empty id.
        if (juce::String (c.request).isEmpty())
            tab.clearPendingRequest();
        else
            tab.setPendingRequest (c.request, "", "10.0.0.2", "wifi", 30);
        EXPECT_EQ (tab.getRetryButton().isVisible(), c.retry) << status << c.request;
        EXPECT_EQ (tab.getRefreshButton().isVisible(), c.refresh) << status << c.request;
        EXPECT_EQ (tab.getCopyButton().isVisible(), c.refresh) << status << c.request;
        EXPECT_EQ (tab.getApproveButton().isVisible(), c.approve) << status << c.request;
        EXPECT_EQ (tab.getRejectButton().isVisible(), c.approve) << status << c.request;
    }
    // With no pending request, a click on Approve must not reach onDecision, even though the
    // callback is set.
    tab.clearPendingRequest();
    click (tab.getApproveButton());
    // The click's effects may be posted to the message loop, so it is pumped before the callback
    // count is read.
    pump (20);
    EXPECT_EQ (decisions, 0) << "no request id, no decision";

    // At 1088 px the left card is 435 wide, 40 percent of 1088 rounded down, which sits between
    // the 420 floor and the 600 cap seen above.
    EXPECT_EQ (tab.getLeftCard().getWidth(), 435);
    // The QR tile is held to 440 px, the width qrScale was given in the first test.
    EXPECT_LE (tab.getQrTile().getWidth(), 440);
    EXPECT_EQ (tab.getRejectButton().getBounds().getWidth(), 100);
    // Approve sits 8 px to the right of the 100-px Reject button.
    EXPECT_EQ (tab.getApproveButton().getX(), tab.getRejectButton().getRight() + 8);
}

// computeState picks the first matching case. Engine offline comes first, then an unmapped ring
// (bridge unavailable), then a bad ring (restart required), then timed out, then live or ready.
// The engine's invalid flag counts only when it expects a version: with expected 0 and a good
// header the result is live. Packet age 3000 ms is still live and 3001 ms is timed out, so the
// limit is strictly over 3000.
TEST (LiveMicTabState, PrecedenceOfTheStates)
{
    // Builds a LiveMicStatus with only the six fields computeState is tested on; every other field
    // keeps its default.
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
    // Each row has a status, whether a ring is mapped, whether the header check passes, the state
    // expected, and a reason streamed on failure.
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

// Gives each test a fake engine in this process, a hand-driven clock, a supervisor whose probes
// answer from the flag engineFound, and a processor. The ring file is made only when a test asks
// for it. The supervisor's lambdas capture this and read clockMs and engineFound at call time, so
// changing those members steers later probes.
struct TabsFixture : ::testing::Test
{
    test::FakeEngine engine;
    // Monotonic time for the supervisor starts at 5000 ms and moves only when loseEngine or
    // bringEngineBack advance it, so probe timing does not hang on the wall clock.
    std::atomic<std::int64_t> clockMs { 5000 };
    EngineSupervisor supervisor { dependencies() };
    bool engineFound = true;
    std::unique_ptr<CorvalePluginAudioProcessor> processor;
    std::unique_ptr<TestRing> ring;

    // Starts from the shared connecting setup, then swaps in this fixture's clock and probe. The
    // probe answers 200 with an app body while engineFound is true, and an empty reply otherwise,
    // whatever the path.
    EngineSupervisor::Dependencies dependencies()
    {
        auto deps = test::connectingSupervisor();
        deps.monotonicMs = [this] { return clockMs.load(); };
        deps.get = [this] (const std::string&, const EngineCancel&)
        {
            // A default HttpReply stands for a probe that got no answer.
            return engineFound ? EngineSupervisor::HttpReply { 200, R"({"app":"Corvale","ok":true})" } : EngineSupervisor::HttpReply {};
        };
        return deps;
    }

    // Forces a dark desktop scheme, so the followSystem appearance resolves to dark in every test.
    // It removes any ring file a crashed run left behind before the processor's monitor source can
    // map it. It then primes the three engine paths the editor polls on open.
    TabsFixture()
    {
        platform::overrideDesktopColourScheme (platform::ColourScheme::dark);
        getLiveMicRingBufferFile().deleteFile();
        makeProcessor();
        engine.answer (http::status, test::statusReply);
        engine.answer (http::pairingPayload, test::payloadReply);
        engine.answer (http::pairingRequestsPending, R"({"ok":true,"requests":[]})");
    }

    // Drops the processor before the ring it may have mapped, then removes the file and lifts the
    // colour scheme override for later tests.
    ~TabsFixture() override
    {
        processor.reset();
        ring.reset();
        getLiveMicRingBufferFile().deleteFile();
        platform::overrideDesktopColourScheme (std::nullopt);
    }

    // A processor of its own: its monitor source maps only a ring made after it, and its
    // settings are the defaults.
    void makeProcessor()
    {
        // The old processor goes first, so only one processor at a time watches the ring file.
        processor.reset();
        processor = std::make_unique<CorvalePluginAudioProcessor> ([this]() -> EngineSupervisor& { return supervisor; });
        // All of the processor's engine HTTP goes to the fake engine rather than the network.
        processor->engineTransport = engine.transport();
    }

    // Creates the shared ring file, stamps a route name into its header, and wakes the watcher
    // instead of waiting for its own poll. The ASSERT only returns from this helper, so the caller
    // keeps running if the ring is never mapped.
    void makeRing()
    {
        ring = std::make_unique<TestRing> (getLiveMicRingBufferFile());
        std::strcpy (ring->h->routeType, "wifi_lan");
        processor->monitorSource.wakeWatcher();
        ASSERT_TRUE (pumpUntil ([&] { return processor->monitorSource.hasMappedHeader(); }));
    }

    std::unique_ptr<Editor> open (bool connect)
    {
        // createEditorIfNeeded returns the base editor type; the cast assumes it is this plug-in's
        // editor and hands ownership to the caller.
        auto editor = std::unique_ptr<Editor> (dynamic_cast<Editor*> (processor->createEditorIfNeeded()));
        if (connect)
        {
            // One supervisor cycle finds the fake engine, and a status poll passes that to the
            // editor. The wait lasts until the editor is connected and has a QR payload from the
            // pairing path.
            supervisor.runOnce();
            editor->pollEngineStatus();
            EXPECT_TRUE (pumpUntil ([&] { return editor->isEngineConnected() && editor->getQrPayload().isNotEmpty(); }));
        }
        return editor;
    }

    // A healthy status whose numbers show up in the tab's texts. Loss 0.012 is a fraction, shown
    // as "1.2 percent" and "1.20%". Expected IPC version 3 matches the ring's version. The default
    // age of 40 ms sits well under the 3000 ms live limit.
    static LiveMicStatus liveStatus (bool streaming, int age = 40)
    {
        LiveMicStatus s;
        s.engineConnected = true;
        // active and isStreaming are set together, so a not-streaming status is also inactive.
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

    // The engine gone as the supervisor and the editor find out: the supervisor's probes fail
    // for a whole cycle and nothing answers on the port.
    void loseEngine (Editor& editor)
    {
        engineFound = false;
        // The remote status path is listed here by its literal text, the same text
        // RemoteTabFixture::status holds.
        for (const auto* path : { http::status, http::pairingPayload, http::pairingRequestsPending, http::liveStatus, "/api/v1/remote/status" })
            engine.refuse (path);
        for (int i = 0; i < EngineSupervisor::probesPerCycle; ++i)
        {
            supervisor.runOnce();
            clockMs += 1000;
        }
        editor.pollEngineStatus();
        ASSERT_TRUE (pumpUntil ([&] { return editor.getEngineStatusText() == "Engine Unavailable"; })) << editor.getEngineStatusText();
    }

    // refuse replaced the answers, so the three paths are primed again. The supervisor is asked to
    // restart, and the clock moves 10 s so whatever wait it keeps has passed; the next runOnce can
    // then connect.
    void bringEngineBack()
    {
        engineFound = true;
        engine.answer (http::status, test::statusReply);
        engine.answer (http::pairingPayload, test::payloadReply);
        engine.answer (http::pairingRequestsPending, R"({"ok":true,"requests":[]})");
        supervisor.requestRestart();
        clockMs += 10000;
    }

    // The editor as shown with `tab` on show, kept as <name>-dark.png or <name>-light.png once
    // it shows that tab (see snapshotShowing). What the header's pill says about the engine,
    // every tab says too.
    static juce::Image saveSnapshot (Editor& editor, int tab, const juce::String& name)
    {
        const bool connected = editor.isEngineConnected();
        const auto text = editor.getEngineStatusText();
        EXPECT_EQ (editor.getSettingsTab().getEngineInfo().connected, connected) << name;
        EXPECT_EQ (editor.getSettingsTab().getEngineInfo().statusText(), text) << name;
        EXPECT_EQ (editor.getConnectTab().isEngineConnected(), connected) << name;
        EXPECT_EQ (editor.getConnectTab().getStatusText(), text) << name;
        // Retry shows whenever the engine is not connected, except while it is still starting.
        EXPECT_EQ (editor.getConnectTab().getRetryButton().isVisible(), ! connected && text != "Starting Engine...") << name;
        EXPECT_EQ (editor.getLiveMicTab().getState() == State::engineOffline, ! connected) << name;
        EXPECT_EQ (editor.getStatusLineItems()[0] == "Engine not running", ! connected) << name;

        juce::Image image;
        const auto shown = test::snapshotShowing (editor, tab, image);
        EXPECT_TRUE (shown) << name;
        if (shown)
        {
            // The file name follows the palette in use, not the requested mode, so a theme that
            // failed to apply would be saved under the other name.
            EXPECT_TRUE (test::savePng (image, juce::File (CORVALE_SNAPSHOT_DIR)
                                                   .getChildFile (name + (editor.getThemePalette().isDark ? "-dark" : "-light") + ".png")));
        }
        return image;
    }

    // The Live Mic tab in `expected`, with the status card's texts.
    static void expectLiveMic (LiveMicTab& tab, State expected, const juce::String& pill, const juce::String& title,
                               const juce::String& message)
    {
        EXPECT_EQ (tab.getState(), expected) << title;
        EXPECT_EQ (tab.getStateText(), pill) << title;
        EXPECT_EQ (tab.getStatusCardTexts(), std::make_pair (title, message)) << title;
    }

    // Host blocks through processBlock while the "engine" writes the tone; the output's RMS.
    float playRms (double seconds, float amplitude = 0.25f)
    {
        juce::AudioBuffer<float> buffer (2, 480);
        juce::MidiBuffer midi;
        double sum = 0.0;
        long samples = 0;
        // The cast truncates, so 0.3 s gives 30 blocks and 0.005 s gives none.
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
        // The max guards the division: with no blocks no samples are summed, and the result is 0
        // instead of a division by zero.
        return (float) std::sqrt (sum / (double) std::max (1L, samples));
    }
};

// Walks one Live Mic tab through its states and checks which controls each one shows, along with
// the pill text, the spoken description and the state colour.
TEST_F (TabsFixture, LiveMicStatesShowTheirControls)
{
    auto editor = open (true);
    editor->showTab (Editor::liveMicTabIndex);
    auto& tab = editor->getLiveMicTab();

    // A default status has the engine not connected, which beats everything else and offers only
    // Retry.
    tab.setStatus (LiveMicStatus {});
    EXPECT_EQ (tab.getState(), State::engineOffline);
    EXPECT_EQ (tab.getStateText(), "Engine Offline");
    EXPECT_TRUE (tab.getRetryButton().isVisible());
    EXPECT_FALSE (tab.getMonitorToggle().isVisible());
    EXPECT_FALSE (tab.getStopButton().isVisible());

    tab.setStatus (liveStatus (true));
    // The engine is connected but no ring file exists yet, so there is nothing to map.
    EXPECT_EQ (tab.getState(), State::bridgeUnavailable) << "no ring file";
    EXPECT_EQ (tab.getStateText(), "IPC missing");
    EXPECT_FALSE (tab.getRetryButton().isVisible());
    EXPECT_TRUE (tab.getMonitorToggle().isVisible());
    EXPECT_TRUE (tab.getDiagnosticsButton().isVisible());
    EXPECT_FALSE (tab.getStopButton().isVisible());

    // Once the ring is mapped with a good header, the streaming flag alone picks ready or live.
    makeRing();
    tab.setStatus (liveStatus (false));
    EXPECT_EQ (tab.getState(), State::ready);
    EXPECT_EQ (tab.getDescription(), "Live Mic Ready.");
    tab.setStatus (liveStatus (true));
    EXPECT_EQ (tab.getState(), State::live);
    EXPECT_TRUE (tab.getStopButton().isVisible());
    // Latency 162 and loss 0.012 come from liveStatus; the loss is shown times 100 to one decimal.
    EXPECT_EQ (tab.getDescription(), "Live Mic Live. Latency 162 milliseconds, packet loss 1.2 percent.");
    // 3001 ms is one past the live limit; Stop stays visible, since the stream may still be
    // running.
    tab.setStatus (liveStatus (true, 3001));
    EXPECT_EQ (tab.getState(), State::timedOut);
    EXPECT_TRUE (tab.getStopButton().isVisible());

    // The engine still expects version 3, so the header read now fails and restart required wins
    // over live.
    ring->h->version = 2; // the engine's ring changed under a running plug-in
    tab.setStatus (liveStatus (true));
    EXPECT_EQ (tab.getState(), State::restartRequired);
    EXPECT_EQ (tab.getStateText(), "IPC version mismatch");
    EXPECT_EQ (tab.getStateColour(), editor->getThemePalette().warning);
}

// Plays a tone of amplitude 0.25 through processBlock and compares output RMS as the controls
// change. The reference is a sine's RMS, 0.25/√2 ≈ 0.177. A -6 dB gain gives 10^(-6/20) ≈ 0.501 of
// that and +6 dB gives ≈ 1.995. With safeMonitoring on, +6 dB stays at a ratio of 1.0.
TEST_F (TabsFixture, MonitorControlsChangeWhatTheProcessorPlays)
{
    makeRing();
    // The session must be started and the processor prepared at 48 kHz / 480 before any block can
    // read the ring.
    ring->startSession (1);
    processor->prepareToPlay (48000.0, 480);
    auto editor = open (true);
    editor->showTab (Editor::liveMicTabIndex);
    auto& tab = editor->getLiveMicTab();
    tab.setStatus (liveStatus (true));
    auto& monitor = processor->monitorSource;

    // Monitoring starts off in a fresh processor, so the tone must not reach the output.
    const float off = playRms (0.5);
    EXPECT_LT (off, 1.0e-4f) << "monitor off";

    click (tab.getMonitorToggle());
    pump (20);
    ASSERT_TRUE (monitor.monitorEnabled.load());
    // sendNotificationSync runs the slider's listener at once, so the gain reaches the monitor
    // source before the next line reads it.
    tab.getGainSlider().setValue (0.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (monitor.getGainDb(), 0.0f);
    const float unity = playRms (0.5);
    EXPECT_NEAR (unity, 0.25f / std::sqrt (2.0f), 0.02f);

    tab.getGainSlider().setValue (-6.0, juce::sendNotificationSync);
    EXPECT_NEAR (playRms (0.5) / unity, 0.501f, 0.03f);

    tab.getGainSlider().setValue (6.0, juce::sendNotificationSync);
    // With the Safe toggle on, a +6 dB setting is still played at unity.
    EXPECT_NEAR (playRms (0.5) / unity, 1.0f, 0.03f) << "safe monitoring holds 0 dB";
    // Turning Safe off lets the +6 dB through: 10^(6/20) ≈ 1.995 of unity.
    click (tab.getSafeToggle());
    pump (20);
    ASSERT_FALSE (monitor.safeMonitoring.load());
    EXPECT_NEAR (playRms (0.5) / unity, 1.995f, 0.06f);

    // Mute silences the output even with monitoring on and +6 dB of gain.
    click (tab.getMuteToggle());
    pump (20);
    ASSERT_TRUE (monitor.muted.load());
    EXPECT_LT (playRms (0.5), 1.0e-4f) << "muted";

    // The host's saved state moves the controls without calling back.
    int calls = 0;
    // Each callback is replaced with a counter, so any call made by syncing would show up.
    tab.onMonitorChanged = tab.onMuteChanged = tab.onSafeChanged = [&] (bool) { ++calls; };
    tab.onGainChanged = [&] (float) { ++calls; };
    // Gain -20, monitoring off and Safe on are pushed in from the processor; the counter must stay
    // 0 after pumping.
    editor->syncControlsFromProcessor (-20.0f, false, false, true);
    pump (50);
    EXPECT_EQ (calls, 0);
    EXPECT_DOUBLE_EQ (tab.getGainSlider().getValue(), -20.0);
    EXPECT_FALSE (tab.getMonitorToggle().getToggleState());
    EXPECT_TRUE (tab.getSafeToggle().getToggleState());

    // Reset Stream puts the meters down.
    monitor.peakDb = -3.0f;
    click (tab.getResetButton());
    pump (20);
    // Reset Stream brings the peak back to floorDb.
    EXPECT_EQ (monitor.peakDb, LiveMicMonitorSource::floorDb);
}

// A -0.2 dB peak lights the clip lamp on one tick. After that, 89 ticks at -40 dB leave it lit and
// the 90th cold tick puts it out. A status that is not streaming resets the meters at once.
TEST_F (TabsFixture, MetersHoldTheClipLamp)
{
    makeRing();
    ring->startSession (1);
    auto editor = open (true);
    editor->showTab (Editor::liveMicTabIndex);
    // Lays out the editor, so the tab's meters have their bounds before ticking.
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
    // The timestamp line is left out here and matched by pattern below, since it changes on every
    // run.
    for (int i = 0; i < 51; ++i)
        EXPECT_EQ (lines[i], expected[i]) << i + 1;
    EXPECT_TRUE (lines[51].startsWith ("Timestamp: 20")) << lines[51];
    // The wildcard asks for a date-time with a 'T', seconds and three fractional digits; anything
    // may follow.
    EXPECT_TRUE (lines[51].matchesWildcard ("Timestamp: ????" "-??" "-??T??:??:??.???*", false)) << lines[51];

    // A mapped ring: frames available are held to 0..48000.
    makeRing();
    ring->h->generation = 4;
    liveMicRing::store (ring->h->writeIndex, std::uint64_t { 100 });
    liveMicRing::store (ring->h->readIndex, std::uint64_t { 400 });
    auto status = liveStatus (true);
    status.generation = 4;
    // The report shows RMS to one decimal, so -18.26 reads -18.3.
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
    // Once mapped, the file size matches what the report expects.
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
    click (tab.getDiagnosticsButton());
    pump (50);
    auto* first = tab.getDiagnosticsCallout();
    ASSERT_NE (first, nullptr);
    // A second click while a callout is open must leave only one CallOutBox among the editor's
    // children.
    click (tab.getDiagnosticsButton());
    pump (100);
    auto* second = tab.getDiagnosticsCallout();
    ASSERT_NE (second, nullptr);
    int open = 0;
    for (auto* child : editor->getChildren())
        open += dynamic_cast<juce::CallOutBox*> (child) != nullptr ? 1 : 0;
    EXPECT_EQ (open, 1);
    // The copy button is reached as child 1 of the callout's child 0; this path follows the
    // callout's current layout.
    auto* copy = dynamic_cast<juce::TextButton*> (second->getChildComponent (0)->getChildComponent (1));
    ASSERT_NE (copy, nullptr);
    EXPECT_EQ (copy->getButtonText(), "Copy Diagnostics");
    click (*copy);
    pump (20);
    // The callout's button calls the tab's onCopyDiagnostics once per click.
    EXPECT_EQ (copies, 1);
}

// Each tab in each state the producer can meet, dark and light, kept as PNGs, each checked
// to be that state before it is kept.
TEST_F (TabsFixture, SnapshotsOfTheConnectAndLiveMicTabs)
{
    // Both themes start with the probe failing. The first part saves the starting, unavailable and
    // offline pictures. The second part, with the engine back, saves pairing, request, decision
    // error and every Live Mic state. Each picture is checked by saveSnapshot to agree with the
    // header first.
    engineFound = false;
    for (const auto mode : { AppearanceMode::dark, AppearanceMode::light })
    {
        processor->appearanceMode = mode;
        // open(false) skips the supervisor cycle, so the editor still shows the starting state.
        auto editor = open (false);
        auto& connect = editor->getConnectTab();
        EXPECT_EQ (connect.getStatusText(), "Starting Engine...");
        saveSnapshot (*editor, Editor::connectTabIndex, "connect-starting");
        loseEngine (*editor);
        EXPECT_EQ (connect.getStatusText(), "Engine Unavailable");
        EXPECT_TRUE (connect.getRetryButton().isVisible());
        saveSnapshot (*editor, Editor::connectTabIndex, "connect-unavailable");
        editor->showTab (Editor::liveMicTabIndex);
        expectLiveMic (editor->getLiveMicTab(), State::engineOffline, "Engine Offline", "Engine offline",
                       "Live Mic is unavailable until the engine is running.");
        EXPECT_TRUE (editor->getLiveMicTab().getRetryButton().isVisible());
        saveSnapshot (*editor, Editor::liveMicTabIndex, "livemic-offline");
    }
    // After both themes have lost the engine, the probe and paths are restored for the connected
    // half.
    bringEngineBack();

    // Each theme gets its own processor and no ring file, so the bridge-unavailable picture is not
    // hidden by a ring mapped in the last round.
    for (const auto mode : { AppearanceMode::dark, AppearanceMode::light })
    {
        // Each theme from the start: a fresh processor, which maps no ring of an earlier round.
        ring.reset();
        getLiveMicRingBufferFile().deleteFile();
        makeProcessor();
        processor->appearanceMode = mode;
        auto editor = open (true);
        auto& connect = editor->getConnectTab();
        EXPECT_TRUE (connect.getRefreshButton().isVisible());
        EXPECT_TRUE (connect.getPendingRequestId().isEmpty());
        const auto pairing = saveSnapshot (*editor, Editor::connectTabIndex, "connect-pairing");
        // The QR tile's bounds are in the Connect tab's space; adding the tab's position moves
        // them into the editor image.
        const auto tile = connect.getQrTile() + connect.getPosition();
        // Six pixels in from the tile's left edge, at its middle height, is expected to be pure
        // white.
        EXPECT_EQ (pairing.getPixelAt (tile.getX() + 6, tile.getCentreY()).getARGB(), 0xFFFFFFFF) << "the white tile";
        // Along a row a third of the way down the tile, more than 20 pixels darker than 0.2
        // brightness show that QR modules were painted.
        int dark = 0;
        for (int x = tile.getX(); x < tile.getRight(); ++x)
            dark += pairing.getPixelAt (x, tile.getY() + tile.getHeight() / 3).getBrightness() < 0.2f ? 1 : 0;
        EXPECT_GT (dark, 20) << "modules drawn";

        connect.setPendingRequest ("req-1", "Pixel 8 Pro", "10.77.0.2", "wifi", 97);
        EXPECT_EQ (connect.getPendingRequestId(), "req-1");
        EXPECT_TRUE (connect.getApproveButton().isVisible());
        saveSnapshot (*editor, Editor::connectTabIndex, "connect-request");
        // A connected status with a detail text shows the detail without dropping the pending
        // request, so the decision-error picture still has the request.
        connect.setEngineStatus (EngineSupervisor::connected, "Pairing request is no longer pending");
        EXPECT_EQ (connect.getStatusDetail(), "Pairing request is no longer pending");
        saveSnapshot (*editor, Editor::connectTabIndex, "connect-decision-error");
        // The request and the detail are cleared, so the Live Mic pictures start from a plain
        // connected editor.
        connect.clearPendingRequest();
        connect.setEngineStatus (EngineSupervisor::connected, {});

        editor->showTab (Editor::liveMicTabIndex);
        auto& live = editor->getLiveMicTab();
        // The slider's text box is one of its Label children; each one must use the editor
        // palette's secondary text colour.
        for (auto* child : live.getGainSlider().getChildren())
        {
            if (auto* box = dynamic_cast<juce::Label*> (child))
            {
                EXPECT_EQ (box->findColour (juce::Label::textColourId), editor->getThemePalette().textSecondary)
                    << "the gain's text box drawn with the editor's palette";
            }
        }
        ASSERT_FALSE (processor->monitorSource.hasMappedHeader()) << "no ring file yet";
        live.setStatus (liveStatus (false));
        expectLiveMic (live, State::bridgeUnavailable, "IPC missing", "Audio bridge unavailable", "IPC missing");
        saveSnapshot (*editor, Editor::liveMicTabIndex, "livemic-bridge-unavailable");
        makeRing();
        live.setStatus (liveStatus (false));
        expectLiveMic (live, State::ready, "Ready", "Waiting for your phone", "Start Live Mic in the Corvale Android app to stream here.");
        saveSnapshot (*editor, Editor::liveMicTabIndex, "livemic-ready");
        // Starting a session and preparing the processor lets playRms feed real audio once the
        // monitor toggle is on.
        ring->startSession (1);
        processor->prepareToPlay (48000.0, 480);
        click (live.getMonitorToggle()); // the producer listens in
        ASSERT_TRUE (processor->monitorSource.monitorEnabled.load());
        live.setStatus (liveStatus (true));
        // 0.3 s of a 0.6-amplitude tone plays, then fixed peak and RMS values and ten meter ticks
        // give each theme the same meter picture.
        playRms (0.3, 0.6f);
        processor->monitorSource.peakDb = -7.5f;
        processor->monitorSource.rmsDb = -12.0f;
        for (int i = 0; i < 10; ++i)
            live.tickMeters();
        expectLiveMic (live, State::live, "Live", {}, {});
        EXPECT_TRUE (live.getStopButton().isVisible());
        saveSnapshot (*editor, Editor::liveMicTabIndex, "livemic-live");
        // 4200 ms since the last packet is past the 3000 ms live limit.
        live.setStatus (liveStatus (true, 4200));
        expectLiveMic (live, State::timedOut, "Timed Out", "Stream timed out", "No audio for a few seconds. Check the phone's connection.");
        saveSnapshot (*editor, Editor::liveMicTabIndex, "livemic-timed-out");
        ring->h->version = 2;
        live.setStatus (liveStatus (true));
        expectLiveMic (live, State::restartRequired, "IPC version mismatch", "Restart required",
                       "Restart the engine and plugin: IPC version mismatch");
        EXPECT_EQ (live.getStateColour(), editor->getThemePalette().warning);
        saveSnapshot (*editor, Editor::liveMicTabIndex, "livemic-restart-required");
        // The version goes back to 3 and the editor is dropped, so the next round's makeProcessor
        // can replace the processor with no editor of the old one still alive.
        ring->h->version = 3;
        processor->releaseResources();
        editor.reset();
    }
    ring.reset();
    getLiveMicRingBufferFile().deleteFile();
}

// At 1088x584 the engine card takes the right 536 px: 1088 - 536 = 552. The three 74-px segments
// plus 3 px inset on each side make a control 228 wide ending at 516, 20 px inside the 536-px left
// card. Its 34 px height (28 + 2·3) is centred 40 px below the card's top of 152.
TEST (SettingsTabLayout, CardsRowsAndButtons)
{
    SettingsTab tab;
    tab.setSize (1088, 584);
    EXPECT_EQ (tab.getEngineCard(), juce::Rectangle<int> (552, 26, 536, 232));
    // Appearance card: y = 26 + 80 + 20 + 26 = 152, 536 wide; the control's right edge 20 inside.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (tab.getSegment (i).getBounds(), juce::Rectangle<int> (288 + 3 + 74 * i, 152 + 40 - 17 + 3, 74, 28)) << i;
    // Retry shows only while unavailable, so the engine info is set that way before its bounds
    // mean anything.
    tab.setEngineInfo (false, EngineSupervisor::unavailable, "", 8080, "");
    // Buttons end 20 px inside the right edge (1088 - 20 = 1068). Each is 30 tall and centred 28
    // px into its 56-px row, which starts at 30. Retry is in row 0 and Open Folder in row 3.
    EXPECT_EQ (tab.getRetryButton().getBounds(), juce::Rectangle<int> (1068 - 76, 30 + 28 - 15, 76, 30));
    EXPECT_EQ (tab.getOpenButton().getBounds(), juce::Rectangle<int> (1068 - 88, 30 + 3 * 56 + 28 - 15, 88, 30));
    const auto copy = tab.getCopyDiagnosticsButton().getBounds();
    EXPECT_EQ (copy.getWidth(), 160);
    // Copy Diagnostics ends at 516, the same right edge as the appearance control.
    EXPECT_EQ (copy.getRight(), 516);
    EXPECT_EQ (tab.getRescanButton().getBounds().getWidth(), 144);
    EXPECT_EQ (tab.getRescanButton().getRight(), copy.getX() - 8);
}

// Starting gives no Retry and the warning colour, unavailable gives Retry and the danger colour,
// and connected gives no Retry and the success colour.
TEST (SettingsTabState, RetryAndTheStatusColourFollowTheEngine)
{
    SettingsTab tab;
    tab.setSize (1088, 584);
    // The palette comes from the tab itself, so the expected colours match whatever theme the tab
    // resolves to.
    const auto& p = CorvaleTheme::getPalette (tab);
    struct Case { bool connected; EngineSupervisor::State state; bool retry; juce::Colour colour; };
    const Case cases[] = {
        { false, EngineSupervisor::starting, false, p.warning },
        { false, EngineSupervisor::unavailable, true, p.danger },
        { true, EngineSupervisor::connected, false, p.success },
    };
    for (const auto& c : cases)
    {
        tab.setEngineInfo (c.connected, c.state, "Studio PC", 8080, "/srv/takes");
        const auto status = tab.getEngineInfo().statusText();
        EXPECT_EQ (tab.getRetryButton().isVisible(), c.retry) << status;
        EXPECT_EQ (tab.getStatusColour(), c.colour) << status;
    }
    // Only the path's ending is checked, as the folder above it depends on the user account.
    EXPECT_TRUE (SettingsTab::defaultRecordingsPath().endsWith ("/Corvale/Recordings")) << SettingsTab::defaultRecordingsPath();
}

// Setters change the controls without calling back; clicks always call back. A click on the
// segment that is already active reports again, so the order 1, 1, 0, 2 is recorded as given. Two
// clicks on the auto-load toggle turn true into false, then true.
TEST (SettingsTabControls, ClicksReachTheCallbacksAndSettersStayQuiet)
{
    SettingsTab tab;
    tab.setSize (1088, 584);
    std::vector<int> modes;
    std::vector<bool> autoLoads;
    int retries = 0, opens = 0, rescans = 0, copies = 0;
    tab.onAppearanceChanged = [&] (AppearanceMode mode) { modes.push_back ((int) mode); };
    tab.onAutoLoadChanged = [&] (bool on) { autoLoads.push_back (on); };
    tab.onRetryEngine = [&] { ++retries; };
    tab.onOpenRecordingsFolder = [&] { ++opens; };
    tab.onRescanLibrary = [&] { ++rescans; };
    tab.onCopyDiagnostics = [&] { ++copies; };

    tab.setAutoLoad (true);
    tab.setAppearanceMode (2);
    EXPECT_TRUE (modes.empty() && autoLoads.empty()) << "setters send nothing";
    for (int i = 0; i < 3; ++i)
    {
        // The active segment is marked both by an "active" component property and by its toggle
        // state.
        EXPECT_EQ ((bool) tab.getSegment (i).getProperties()["active"], i == 2) << i;
        EXPECT_EQ (tab.getSegment (i).getToggleState(), i == 2) << i;
    }

    for (int i : { 1, 1, 0, 2 })
        click (tab.getSegment (i));
    click (tab.getAutoLoadToggle());
    click (tab.getAutoLoadToggle());
    // The engine is set unavailable, so Retry is visible and a click on it can reach
    // onRetryEngine.
    tab.setEngineInfo (false, EngineSupervisor::unavailable, "", 8080, "");
    for (auto* button : { &tab.getRetryButton(), &tab.getOpenButton(), &tab.getRescanButton(), &tab.getCopyDiagnosticsButton() })
        click (*button);
    // Every click above is delivered before any list or count is read.
    pump (50);
    EXPECT_EQ (modes, (std::vector<int> { 1, 1, 0, 2 })) << "the active segment pressed again reports again";
    EXPECT_EQ (tab.getAppearanceMode(), 2);
    EXPECT_EQ (autoLoads, (std::vector<bool> { false, true }));
    EXPECT_EQ (std::vector<int> ({ retries, opens, rescans, copies }), std::vector<int> ({ 1, 1, 1, 1 }));
}

// The editor opens with appearance 0 (follow system) and auto-load on. Each segment click must
// change the processor's mode, repaint with the new palette at once, and show up in the saved
// state under the attribute appearanceMode.
TEST_F (TabsFixture, SettingsTabSetsThemeAndAutoLoadAtOnceAndSavesThem)
{
    auto editor = open (true);
    editor->showTab (Editor::settingsTabIndex);
    auto& tab = editor->getSettingsTab();
    EXPECT_EQ (tab.getAppearanceMode(), 0);
    EXPECT_TRUE (tab.getAutoLoadToggle().getToggleState());
    EXPECT_TRUE (tab.getEngineInfo().connected);
    EXPECT_EQ (tab.getEngineInfo().desktopName, "Studio PC");
    EXPECT_EQ (tab.getEngineInfo().statusText(), "Engine Connected");
    EXPECT_FALSE (tab.getRetryButton().isVisible());

    // Reads the processor's saved binary state back as one-line XML, or an empty string if it
    // cannot be parsed.
    auto saved = [&]
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
        return xml != nullptr ? xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()) : juce::String();
    };
    struct Step { int segment; AppearanceMode mode; bool dark; const char* text; };
    // Follow system resolves to dark because the fixture forced a dark desktop scheme. Light comes
    // last again, to see that a change after auto still applies.
    for (const auto& step : { Step { 1, AppearanceMode::light, false, "light" }, Step { 2, AppearanceMode::dark, true, "dark" },
                              Step { 0, AppearanceMode::followSystem, true, "auto" }, Step { 1, AppearanceMode::light, false, "light" } })
    {
        click (tab.getSegment (step.segment));
        pump (30);
        EXPECT_EQ (processor->appearanceMode.load(), step.mode) << step.text;
        EXPECT_EQ (editor->getThemePalette().isDark, step.dark) << step.text << ": applied at once";
        // The saved text for each mode is "light", "dark" or "auto".
        EXPECT_TRUE (saved().contains (juce::String ("appearanceMode=\"") + step.text + "\"")) << saved();
    }

    // Turning auto-load off must reach the processor and the saved state as "0".
    click (tab.getAutoLoadToggle());
    pump (30);
    EXPECT_FALSE (processor->autoLoad.load());
    EXPECT_TRUE (saved().contains ("autoLoad=\"0\"")) << saved();
    // The host restores auto-load by writing the processor directly; the sync call must then bring
    // the toggle back on.
    processor->autoLoad = true; // restored by the host
    editor->syncControlsFromProcessor (0.0f, false, false, true);
    EXPECT_TRUE (tab.getAutoLoadToggle().getToggleState());
    EXPECT_TRUE (processor->autoLoad.load());
}

// The Remote Session tab against the fake engine, on the processor's cue tap and take sync.
struct RemoteTabFixture : TabsFixture
{
    static constexpr const char* status = "/api/v1/remote/status";
    static constexpr const char* create = "/api/v1/remote/create";
    static constexpr const char* decision = "/api/v1/remote/decision";
    static constexpr const char* end = "/api/v1/remote/end";

    std::unique_ptr<RemoteSessionTab> makeTab()
    {
        auto tab = std::make_unique<RemoteSessionTab> (&processor->musicCueTap, &processor->takeSync, engine.transport());
        tab->setSize (1088, 584);
        pump (20);
        return tab;
    }

    // deliverPosted must find posted work, or the click never reached the tab. The wait then lasts
    // up to 5000 ms for the tab's request to finish, and a short pump lets its result be shown.
    static void settle (RemoteSessionTab& tab)
    {
        ASSERT_TRUE (deliverPosted()) << "the click reached the tab";
        ASSERT_TRUE (pumpUntil ([&] { return ! tab.isBusy(); }, 5000));
        pump (10);
    }

    // Answers the status path with the given body and HTTP status, starts a poll, and waits for it
    // to finish.
    void poll (RemoteSessionTab& tab, const std::string& reply, int httpStatus = 200)
    {
        engine.answer (status, reply, httpStatus);
        tab.pollStatus();
        settle (tab);
    }

    // An absolute wall-clock time in ms, as a string for JSON bodies. Negative offsets give times
    // already past.
    static std::string inMs (std::int64_t ms) { return std::to_string (juce::Time::currentTimeMillis() + ms); }

    // A status body in the given state, with a six-digit code, an expiry well ahead and the given
    // request list.
    static std::string waiting (const std::string& requests = "[]", const char* state = "waiting")
    {
        return std::string (R"({"ok":true,"state":")") + state + R"(","code":"482913","expiresAtMs":)" + inMs (545500)
             + R"(,"requests":)" + requests + "}";
    }

    // A connected body with a phone name, a security code, cue feedback, a streaming music state
    // and a take 500 of 2000 bytes in.
    static std::string connected()
    {
        return R"({"ok":true,"state":"connected","phoneName":"Ana's Pixel","securityCode":"7F3A-91C2","code":"482913",)"
               R"("cueFeedback":{"bufferMs":120,"underruns":2,"packetLossPercent":0.5},"music":{"state":"streaming"},)"
               R"("takeBytes":2000,"receivingBytes":500})";
    }

    static std::vector<juce::String> items (RemoteSessionTab& tab)
    {
        std::vector<juce::String> out;
        for (int i = 0; i < tab.getRequestCombo().getNumItems(); ++i)
            out.push_back (tab.getRequestCombo().getItemText (i));
        return out;
    }

    // The enabled state of the five controls whose rules change with the session state.
    struct Enabled { bool generate, copy, combo, approve, end; };
    static Enabled enabled (RemoteSessionTab& tab)
    {
        return { tab.getGenerateCodeButton().isEnabled(), tab.getCopyCodeButton().isEnabled(), tab.getRequestCombo().isEnabled(),
                 tab.getApproveButton().isEnabled(), tab.getEndSessionButton().isEnabled() };
    }
};

// Lets EXPECT_EQ compare Enabled values field by field.
bool operator== (const RemoteTabFixture::Enabled& a, const RemoteTabFixture::Enabled& b)
{
    return a.generate == b.generate && a.copy == b.copy && a.combo == b.combo && a.approve == b.approve && a.end == b.end;
}

// Prints every field, so a failed comparison shows which control differs.
std::ostream& operator<< (std::ostream& out, const RemoteTabFixture::Enabled& e)
{
    return out << "generate " << e.generate << " copy " << e.copy << " combo " << e.combo << " approve " << e.approve << " end " << e.end;
}

// Runs a session end to end. Idle allows only Generate. Starting allows only End. Waiting adds
// Copy Code and shows the code. Approval adds the request list, and Approve needs a selected
// request. Connected hides the pairing controls and shows the cue controls. Stopping disables
// every control, and idle again allows only Generate.
TEST_F (RemoteTabFixture, ASessionFromCodeToEnd)
{
    auto tab = makeTab();
    EXPECT_EQ (tab->getState(), "idle");
    EXPECT_EQ (tab->getCodeLabel().getText(), "------");
    EXPECT_EQ (enabled (*tab), (Enabled { true, false, false, false, false }));

    engine.answer (create, R"({"ok":true,"state":"starting"})");
    click (tab->getGenerateCodeButton());
    settle (*tab);
    // Generate sends one POST to the create path with an empty JSON object as its body.
    ASSERT_EQ (engine.requestsTo (create).size(), 1u);
    EXPECT_EQ (engine.requestsTo (create)[0].method, "POST");
    EXPECT_EQ (engine.requestsTo (create)[0].body, "{}");
    EXPECT_EQ (tab->getState(), "starting");
    EXPECT_EQ (enabled (*tab), (Enabled { false, false, false, false, true }));

    poll (*tab, waiting());
    EXPECT_EQ (engine.requestsTo (status).back().method, "GET");
    EXPECT_EQ (tab->getCodeLabel().getText(), "482913");
    EXPECT_EQ (enabled (*tab), (Enabled { true, true, false, false, true }));

    // A request without an id is not listed; one past its expiry shows 0s.
    const auto requests = R"([{"requestId":"r1","name":"Ana","expiresAtMs":)" + inMs (30500)
                        + R"(},{"name":"No Id","expiresAtMs":1},{"requestId":"r2","name":"Ben","expiresAtMs":)" + inMs (-5000) + "}]";
    poll (*tab, waiting (requests, "approval"));
    EXPECT_EQ (items (*tab), (std::vector<juce::String> { "Ana - 30s left", "Ben - 0s left" }));
    EXPECT_EQ (enabled (*tab), (Enabled { true, true, true, false, true })) << "nobody selected yet";

    // Combo ids start at 1 in list order, so id 2 is Ben's request, r2.
    tab->getRequestCombo().setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (tab->getSelectedRequestId(), "r2");
    EXPECT_EQ (enabled (*tab), (Enabled { true, true, true, true, true }));
    poll (*tab, waiting (requests, "approval"));
    EXPECT_EQ (tab->getSelectedRequestId(), "r2") << "kept across polls while listed";
    EXPECT_EQ (tab->getRequestCombo().getSelectedId(), 2);
    // r2 is gone from the list, so the selection is dropped and Approve is disabled.
    poll (*tab, waiting (R"([{"requestId":"r1","name":"Ana","expiresAtMs":)" + inMs (20000) + "}]", "approval"));
    EXPECT_EQ (tab->getSelectedRequestId(), "") << "gone from the list";
    EXPECT_FALSE (tab->getApproveButton().isEnabled());

    tab->getRequestCombo().setSelectedId (1, juce::sendNotificationSync);
    engine.answer (decision, R"({"ok":true,"state":"connecting"})");
    click (tab->getApproveButton());
    settle (*tab);
    ASSERT_EQ (engine.requestsTo (decision).size(), 1u);
    // The decision body carries approved and the chosen requestId.
    EXPECT_EQ (engine.requestsTo (decision)[0].body, R"({"approved":true,"requestId":"r1"})");
    EXPECT_EQ (tab->getState(), "connecting");

    poll (*tab, connected());
    EXPECT_FALSE (tab->getCodeLabel().isVisible());
    EXPECT_FALSE (tab->getGenerateCodeButton().isVisible());
    EXPECT_FALSE (tab->getRequestCombo().isVisible());
    EXPECT_TRUE (tab->getStreamMusicToggle().isVisible());
    EXPECT_TRUE (tab->getMusicLevelSlider().isVisible());
    EXPECT_TRUE (tab->getEndSessionButton().isVisible() && tab->getEndSessionButton().isEnabled());

    // The stream-music and take-sync toggles write straight through to the processor's cue tap and
    // take sync.
    click (tab->getStreamMusicToggle());
    click (tab->getTakeSyncToggle());
    pump (30);
    EXPECT_TRUE (processor->musicCueTap.isEnabled());
    EXPECT_TRUE (processor->takeSync.isEnabled());
    // A change made on the processor side shows in the toggle after the tab's next tick.
    processor->takeSync.setEnabled (false); // changed elsewhere, e.g. a restored setting
    tab->tick();
    EXPECT_FALSE (tab->getTakeSyncToggle().getToggleState());

    engine.answer (end, R"({"ok":true,"state":"stopping"})");
    click (tab->getEndSessionButton());
    settle (*tab);
    EXPECT_EQ (engine.requestsTo (end).size(), 1u);
    EXPECT_EQ (tab->getState(), "stopping");
    EXPECT_EQ (enabled (*tab), (Enabled { false, false, false, false, false }));
    poll (*tab, R"({"ok":true,"state":"idle"})");
    EXPECT_EQ (enabled (*tab), (Enabled { true, false, false, false, false }));
}

// Reject sends the selected request with approved false.
TEST_F (RemoteTabFixture, RejectSendsTheSelectedRequest)
{
    auto tab = makeTab();
    poll (*tab, waiting (R"([{"requestId":"r9","name":"Cai","expiresAtMs":)" + inMs (9000) + "}]", "approval"));
    tab->getRequestCombo().setSelectedId (1, juce::sendNotificationSync);
    engine.answer (decision, R"({"ok":true,"state":"waiting"})");
    click (tab->getRejectButton());
    settle (*tab);
    ASSERT_EQ (engine.requestsTo (decision).size(), 1u);
    EXPECT_EQ (engine.requestsTo (decision)[0].body, R"({"approved":false,"requestId":"r9"})");
}

// Each reply to Generate must end in a known state and error text, and Generate is enabled again
// afterwards. A refused connection, an HTML page or a body over maxReplyBytes give
// unavailableText. A non-object with 200 gives idle and no error, and with 500 the generic
// failure. A JSON error text is shown when it is a string. A non-2xx status fails even when ok is
// true.
TEST_F (RemoteTabFixture, OddAndFailedRepliesGiveClearTexts)
{
    // The padding alone fills maxReplyBytes, so the whole body is over the cap.
    const std::string big = R"({"ok":true,"state":"waiting","pad":")" + std::string (RemoteSessionTab::maxReplyBytes, 'x') + R"("})";
    struct Case { int status; std::string body; bool refused; const char* state; const char* error; };
    const Case cases[] = {
        { 0, "", true, "unavailable", RemoteSessionTab::unavailableText },
        { 200, "[1,2,3]", false, "idle", "" },
        { 500, "[1,2,3]", false, "unavailable", "Remote operation failed." },
        { 502, "<html>busy</html>", false, "unavailable", RemoteSessionTab::unavailableText },
        { 403, R"({"error":"Active local plugin required","ok":false})", false, "unavailable", "Active local plugin required" },
        { 400, R"({"error":"Invalid, expired or unavailable remote session. Generate a new code.","ok":false})", false, "unavailable",
          "Invalid, expired or unavailable remote session. Generate a new code." },
        { 400, R"({"state":"waiting","ok":true})", false, "unavailable", "Remote operation failed." },
        { 200, R"({"ok":"yes","state":"waiting","error":"Rooms service slow"})", false, "waiting", "Rooms service slow" },
        { 200, R"({"ok":false,"error":17})", false, "unavailable", "Remote operation failed." },
        { 200, big, false, "unavailable", RemoteSessionTab::unavailableText },
    };
    auto tab = makeTab();
    for (const auto& c : cases)
    {
        // Each row starts from idle, so the last row's state cannot carry over.
        poll (*tab, R"({"ok":true,"state":"idle"})");
        if (c.refused)
            engine.refuse (create);
        else
            engine.answer (create, c.body, c.status);
        click (tab->getGenerateCodeButton());
        settle (*tab);
        EXPECT_EQ (tab->getState(), c.state) << c.body.substr (0, 80);
        EXPECT_EQ (tab->getLastError(), c.error) << c.body.substr (0, 80);
        EXPECT_TRUE (tab->getGenerateCodeButton().isEnabled()) << c.body.substr (0, 80);
        // Each resulting state is painted, so drawing runs with every odd reply.
        tab->createComponentSnapshot (tab->getLocalBounds());
    }
    // The cap is passed to the transport with the request, so the body is cut while it is being
    // read.
    EXPECT_EQ (engine.requestsTo (create).back().maxBodyBytes, RemoteSessionTab::maxReplyBytes) << "capped while reading";

    // A reply cut short (the cap or the deadline) is not read.
    EXPECT_EQ (RemoteSessionTab::readReply (EngineReply { true, 200, R"({"state":"wai)", true }),
               (nlohmann::json { { "ok", false }, { "error", RemoteSessionTab::unavailableText } }));

    // The error stays through polls of the same state and goes with the next state.
    engine.answer (create, R"({"error":"Active local plugin required","ok":false})", 403);
    click (tab->getGenerateCodeButton());
    settle (*tab);
    poll (*tab, R"({"ok":true,"state":"unavailable"})");
    EXPECT_EQ (tab->getLastError(), "Active local plugin required");
    poll (*tab, waiting());
    EXPECT_EQ (tab->getLastError(), "");
}

// Fields of the wrong JSON type read as defaults. A numeric code shows "------". A request with a
// number id is dropped, and strings or nulls in the list are skipped. r1 is listed with the name
// "Singer" and 0s left, since its name is not a string and its expiry is not a number. A
// non-string state reads as idle, and an object in place of the request list gives no items.
TEST_F (RemoteTabFixture, ValuesOfTheWrongTypeReadAsDefaults)
{
    auto tab = makeTab();
    poll (*tab, R"({"ok":true,"state":"approval","code":482913,"expiresAtMs":"soon","phoneName":5,)"
                R"("requests":[{"requestId":7,"name":"Seven"},{"requestId":"r1","name":5,"expiresAtMs":"x"},"text",null],)"
                R"("cueFeedback":[1],"music":"on","takeBytes":-5,"receivingBytes":"all"})");
    EXPECT_EQ (tab->getState(), "approval");
    EXPECT_EQ (tab->getCodeLabel().getText(), "------");
    EXPECT_EQ (items (*tab), (std::vector<juce::String> { "Singer - 0s left" }));
    tab->createComponentSnapshot (tab->getLocalBounds());

    poll (*tab, R"({"ok":true,"state":["connected"],"requests":{"requestId":"r1"}})");
    EXPECT_EQ (tab->getState(), "idle");
    EXPECT_TRUE (items (*tab).empty());

    // The connected state is kept even when every other field has the wrong type or an
    // out-of-range number; the tab is painted to show that still draws.
    poll (*tab, R"({"ok":true,"state":"connected","phoneName":["x"],"securityCode":{},"cueFeedback":{"bufferMs":"many",)"
                R"("underruns":1.5,"packetLossPercent":"none"},"takeBytes":3,"receivingBytes":18446744073709551615})");
    EXPECT_EQ (tab->getState(), "connected");
    tab->createComponentSnapshot (tab->getLocalBounds());

    // A five-character code keeps Copy Code disabled.
    poll (*tab, R"({"ok":true,"state":"waiting","code":"48291"})");
    EXPECT_FALSE (tab->getCopyCodeButton().isEnabled());
}

// The take's progress as drawn: more bytes than declared read as the whole take, 100%.
TEST_F (RemoteTabFixture, ReceivingTakeShowsAtMostAHundredPercent)
{
    auto tab = makeTab();
    // Polls a connected body with the given raw JSON numbers for the two byte counts, then paints
    // the tab.
    auto drawn = [&] (const char* received, const char* declared)
    {
        auto body = nlohmann::json::parse (connected());
        body["receivingBytes"] = nlohmann::json::parse (received);
        body["takeBytes"] = nlohmann::json::parse (declared);
        poll (*tab, body.dump());
        return tab->createComponentSnapshot (tab->getLocalBounds());
    };
    auto same = [] (const juce::Image& a, const juce::Image& b)
    {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    };
    struct Case { const char* received; const char* declared; const char* drawnAsReceived; const char* drawnAsDeclared; bool alike; };
    const Case cases[] = {
        { "3000", "2000", "2000", "2000", true },
        { "2001", "2000", "2000", "2000", true },
        { "18446744073709551615", "3", "3", "3", true },
        { "18446744073709551615", "18446744073709551615", "3", "3", true },
        { "1999", "2000", "2000", "2000", false },
        { "500", "2000", "1", "4", true },
    };
    for (const auto& c : cases)
    {
        const auto shown = drawn (c.received, c.declared);
        const auto expected = drawn (c.drawnAsReceived, c.drawnAsDeclared);
        EXPECT_EQ (same (shown, expected), c.alike) << c.received << " of " << c.declared;
    }
}

// While a held create is running, a further command is dropped and two polls collapse into one
// that runs after it. Status and create therefore each see at most one request at a time, and the
// sum is 2. The second part holds a poll and destroys the tab; the lapsed count must not change,
// meaning closing did not sit out the poll's deadline.
TEST_F (RemoteTabFixture, OneCommandAndOnePollAtATimeAndClosingEndsThePoll)
{
    auto tab = makeTab();
    // hold keeps the create request open until release, so the tab stays busy.
    engine.hold (create);
    engine.answer (create, R"({"ok":true,"state":"starting"})");
    click (tab->getGenerateCodeButton());
    pump (50);
    EXPECT_FALSE (tab->getGenerateCodeButton().isEnabled()) << "disabled while the command runs";
    EXPECT_FALSE (tab->getEndSessionButton().isEnabled());
    tab->sendCommand (http::remoteCreate, "{}");
    tab->sendCommand (http::remoteEnd, "{}");
    tab->pollStatus();
    tab->pollStatus();
    pump (50);
    engine.release (create);
    settle (*tab);
    EXPECT_EQ (engine.countOf (create), 1);
    EXPECT_EQ (engine.countOf (end), 0) << "a second command is dropped, not queued";
    EXPECT_EQ (engine.countOf (status), 1) << "one poll behind the command on the one thread";
    EXPECT_EQ (engine.mostAtOnce[status] + engine.mostAtOnce[create], 2);

    // Closing while a poll hangs ends it at once; its reply is dropped.
    engine.hold (status);
    tab->pollStatus();
    // The second status request must have reached the engine before the tab is destroyed
    // mid-request.
    ASSERT_TRUE (pumpUntil ([&] { return engine.countOf (status) == 2; }));
    const int lapsed = engine.lapsedCount();
    tab.reset();
    EXPECT_EQ (engine.lapsedCount(), lapsed) << "the poll ran out its time: closing waited for it";
    EXPECT_EQ (engine.running[status], 0);
    // The held request is let go and pumped, so no work from the closed tab is left for later
    // tests.
    engine.release (status);
    pump (100);
}

// The slider shows the cue level in dB, from -60 up. Level 0 shows -60 and is written back once as
// 10^(-60/20) = 0.001. -12 dB writes 10^(-12/20) ≈ 0.2512, and level 0.5 shows about -6.02 dB. A
// tab with no cue tap or take sync disables both toggles, and moving the slider or ticking it
// changes nothing.
TEST_F (RemoteTabFixture, CueLevelAndMissingSources)
{
    processor->musicCueTap.setLevel (0.0f);
    auto tab = makeTab();
    pump (50);
    EXPECT_DOUBLE_EQ (tab->getMusicLevelSlider().getValue(), -60.0);
    EXPECT_NEAR (processor->musicCueTap.getLevel(), 0.001f, 1.0e-6f) << "the slider's clamp written back once";
    tab->getMusicLevelSlider().setValue (-12.0, juce::sendNotificationSync);
    EXPECT_NEAR (processor->musicCueTap.getLevel(), 0.2512f, 1.0e-3f);
    tab.reset();

    processor->musicCueTap.setLevel (0.5f);
    tab = makeTab();
    pump (50);
    EXPECT_NEAR (tab->getMusicLevelSlider().getValue(), -6.0, 0.051);
    tab.reset();

    // Null cue tap and take sync stand for a host session where neither exists; the tab must still
    // be built and ticked.
    RemoteSessionTab bare (nullptr, nullptr, engine.transport());
    EXPECT_FALSE (bare.getStreamMusicToggle().isEnabled());
    EXPECT_FALSE (bare.getTakeSyncToggle().isEnabled());
    EXPECT_DOUBLE_EQ (bare.getMusicLevelSlider().getValue(), 0.0);
    bare.getMusicLevelSlider().setValue (-30.0, juce::sendNotificationSync);
    bare.tick();
    EXPECT_FALSE (bare.getStreamMusicToggle().getToggleState());
}

// The Settings and Remote Session tabs in their main states, dark and light.
TEST_F (TabsFixture, SnapshotsOfTheSettingsAndRemoteTabs)
{
    // Returns its argument unchanged, so the idle row's body reads like the helper-built rows.
    const auto remote = [] (const std::string& body) { return body; };
    struct RemoteState { const char* name; std::string body; const char* state; };
    const RemoteState remoteStates[] = {
        { "remote-idle", remote (R"({"ok":true,"state":"idle"})"), "idle" },
        { "remote-waiting", RemoteTabFixture::waiting(), "waiting" },
        { "remote-approval", RemoteTabFixture::waiting (R"([{"requestId":"r1","name":"Ana's Pixel","expiresAtMs":)"
                                                         + RemoteTabFixture::inMs (42500) + "}]", "approval"), "approval" },
        { "remote-connected", RemoteTabFixture::connected(), "connected" },
    };
    // For each theme, the editor is saved connected on Settings and then in each remote state. The
    // remote tab is then shown refused for want of a lease, and finally with the engine gone.
    // bringEngineBack at the end of each round lets the next theme open connected.
    for (const auto mode : { AppearanceMode::dark, AppearanceMode::light })
    {
        processor->appearanceMode = mode;
        auto editor = open (true);
        editor->showTab (Editor::settingsTabIndex);
        EXPECT_FALSE (editor->getSettingsTab().getRetryButton().isVisible());
        EXPECT_EQ (editor->getSettingsTab().getEngineInfo().desktopName, "Studio PC");
        saveSnapshot (*editor, Editor::settingsTabIndex, "settings-connected");

        editor->showTab (Editor::remoteSessionTabIndex);
        auto& tab = editor->getRemoteSessionTab();
        for (const auto& [name, body, state] : remoteStates)
        {
            engine.answer (RemoteTabFixture::status, body);
            tab.pollStatus();
            ASSERT_TRUE (pumpUntil ([&] { return ! tab.isBusy(); }));
            // The approval picture is taken with a request selected, so it shows Approve enabled.
            if (juce::String (name) == "remote-approval")
            {
                tab.getRequestCombo().setSelectedId (1, juce::sendNotificationSync);
                EXPECT_EQ (tab.getSelectedRequestId(), "r1");
                EXPECT_TRUE (tab.getApproveButton().isEnabled());
            }
            EXPECT_EQ (tab.getState(), state) << name;
            EXPECT_EQ (tab.getLastError(), "") << name;
            saveSnapshot (*editor, Editor::remoteSessionTabIndex, name);
        }
        // The engine answers but holds no lease of this plug-in's.
        engine.answer (RemoteTabFixture::status, R"({"ok":true,"state":"idle"})");
        tab.pollStatus();
        ASSERT_TRUE (pumpUntil ([&] { return ! tab.isBusy(); }));
        // The engine answers the remote status but refuses create with 403, so the tab reaches
        // unavailable with the engine's own text while the header still says connected.
        engine.answer (RemoteTabFixture::create, R"({"error":"Active local plugin required","ok":false})", 403);
        click (tab.getGenerateCodeButton());
        ASSERT_TRUE (pumpUntil ([&] { return tab.getState() == "unavailable"; }));
        EXPECT_EQ (tab.getLastError(), "Active local plugin required");
        saveSnapshot (*editor, Editor::remoteSessionTabIndex, "remote-no-lease");

        // The engine gone: the whole editor says so, the header as well as each tab.
        loseEngine (*editor);
        tab.pollStatus();
        ASSERT_TRUE (pumpUntil ([&] { return ! tab.isBusy(); }));
        EXPECT_EQ (tab.getState(), "unavailable");
        EXPECT_EQ (tab.getLastError(), RemoteSessionTab::unavailableText);
        saveSnapshot (*editor, Editor::remoteSessionTabIndex, "remote-unavailable");
        editor->showTab (Editor::settingsTabIndex);
        EXPECT_TRUE (editor->getSettingsTab().getRetryButton().isVisible());
        saveSnapshot (*editor, Editor::settingsTabIndex, "settings-unavailable");
        bringEngineBack();
    }
}
} // namespace
} // namespace corvale
