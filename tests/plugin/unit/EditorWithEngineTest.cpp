// The editor in this process against an engine on 127.0.0.1:8080 of the network namespace
// the end-to-end tests run it in: the real engine (tests/e2e/test_editor_engine.py) or a
// fake one of theirs for replies the real engine never gives. Skipped when run alone.
#include "EngineTestSupport.h"
#include "SnapshotCheck.h"

#include "plugin/editor/EngineReplies.h"
#include "shared/HttpPaths.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace corvale
{
namespace
{
using Editor = CorvalePluginAudioProcessorEditor;
using test::click;
using test::pump;
using test::pumpUntil;

juce::File e2eFolder()
{
    const auto* dir = std::getenv ("CORVALE_E2E_DIR");
    return dir != nullptr ? juce::File (dir) : juce::File();
}

struct EditorWithEngine : ::testing::Test
{
    test::FixedPlayHead playHead; // outlives the processor that may point at it
    std::unique_ptr<EngineSupervisor> supervisor;
    std::unique_ptr<CorvalePluginAudioProcessor> processor;
    juce::File folder = e2eFolder();

    void SetUp() override
    {
        const auto* home = std::getenv ("CORVALE_E2E_HOME");
        if (home == nullptr || folder == juce::File())
            GTEST_SKIP() << "run by the end-to-end editor tests";
        // The engine's HOME, so the processor finds the engine's ring file.
        ::setenv ("HOME", home, 1);
        platform::overrideDesktopColourScheme (platform::ColourScheme::dark);
        supervisor = std::make_unique<EngineSupervisor> (EngineSupervisor::systemDependencies());
        processor = std::make_unique<CorvalePluginAudioProcessor> ([this]() -> EngineSupervisor& { return *supervisor; });
    }

    void TearDown() override
    {
        processor.reset();
        supervisor.reset();
        platform::overrideDesktopColourScheme (std::nullopt);
    }

    std::unique_ptr<Editor> open()
    {
        return std::unique_ptr<Editor> (dynamic_cast<Editor*> (processor->createEditorIfNeeded()));
    }

    // Asks the end-to-end test for something and waits until it says it is done.
    void handshake (const juce::String& ask, const juce::String& done, int timeoutMs = 20000)
    {
        folder.getChildFile (ask).replaceWithText ("1");
        ASSERT_TRUE (pumpUntil ([&] { return folder.getChildFile (done).existsAsFile(); }, timeoutMs)) << done;
    }

    // The editor with `tab` on show, kept as `name` in the test's folder once it shows that
    // tab (see snapshotShowing); the image kept.
    juce::Image keep (Editor& editor, int tab, const juce::String& name)
    {
        juce::Image image;
        const auto shown = test::snapshotShowing (editor, tab, image);
        EXPECT_TRUE (shown) << name;
        if (shown)
        {
            EXPECT_TRUE (test::savePng (image, folder.getChildFile (name)));
        }
        return image;
    }
};

TEST_F (EditorWithEngine, PairsAPhone)
{
    auto editor = open();
    ASSERT_TRUE (pumpUntil ([&] { return editor->isEngineConnected() && editor->getQrPayload().isNotEmpty(); }, 15000))
        << editor->getEngineStatusText();
    EXPECT_EQ (editor->getEngineStatusText(), "Engine Connected");
    auto& tab = editor->getConnectTab();
    editor->showTab (Editor::connectTabIndex);
    editor->resized();
    ASSERT_TRUE (tab.getRefreshButton().isVisible());
    ASSERT_TRUE (editor->getPairingAddresses().joinIntoString (",").contains ("10.77.0.1")) << editor->getPairingAddresses().joinIntoString (",");

    // The QR code as the producer sees it, for zbarimg; and the payload it should carry.
    folder.getChildFile ("qr-payload.txt").replaceWithText (editor->getQrPayload());
    ASSERT_TRUE (tab.getPendingRequestId().isEmpty());
    const auto shown = keep (*editor, Editor::connectTabIndex, "connect.png");
    ASSERT_TRUE (shown.isValid());
    ASSERT_TRUE (test::savePng (shown.getClippedImage (tab.getQrTile() + tab.getPosition()), folder.getChildFile ("qr.png")));

    // Copy Pairing Info, read back from the X clipboard.
    click (tab.getCopyButton());
    pump (50);
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(),
               pairingDetailsText (editor->getDesktopName(), editor->getPairingAddresses()));
    EXPECT_TRUE (juce::SystemClipboard::getTextFromClipboard().startsWith ("Corvale: " + editor->getDesktopName() + "\n"));
    EXPECT_TRUE (juce::SystemClipboard::getTextFromClipboard().endsWith ("\nPort: 8080\n"));
    editor->copyEngineDiagnostics();
    const auto diagnostics = juce::SystemClipboard::getTextFromClipboard();
    EXPECT_TRUE (diagnostics.startsWith ("Engine: Connected\nPort: 8080\nLAN routes: ")) << diagnostics;
    EXPECT_TRUE (diagnostics.contains ("\nLifecycle: Engine Connected\n")) << diagnostics;
    EXPECT_FALSE (diagnostics.contains ("Error: ")) << diagnostics;

    // The phone's three requests arrive one after the other: approve, reject, then approve
    // with the engine gone.
    handshake ("ask-requests", "requests-made");
    const char* const decisions[] = { "approve", "reject" };
    for (const auto* decision : decisions)
    {
        ASSERT_TRUE (pumpUntil ([&] { return tab.getApproveButton().isVisible(); }, 5000)) << decision;
        const auto id = tab.getPendingRequestId();
        folder.getChildFile (juce::String (decision) + "-id.txt").replaceWithText (id);
        folder.getChildFile (juce::String (decision) + "-name.txt").replaceWithText (tab.getPendingDeviceName());
        if (juce::String (decision) == "approve")
            click (tab.getApproveButton());
        else
            click (tab.getRejectButton());
        ASSERT_TRUE (pumpUntil ([&] { return tab.getPendingRequestId() != id; }, 5000)) << decision;
        EXPECT_TRUE (tab.getStatusDetail().isEmpty()) << tab.getStatusDetail();
    }
    ASSERT_TRUE (pumpUntil ([&] { return tab.getApproveButton().isVisible(); }, 5000));
    EXPECT_TRUE (tab.getPendingRequestId().isNotEmpty());
    folder.getChildFile ("pending-id.txt").replaceWithText (tab.getPendingRequestId());
    folder.getChildFile ("pending-name.txt").replaceWithText (tab.getPendingDeviceName());
    keep (*editor, Editor::connectTabIndex, "connect-request.png");

    handshake ("ask-stop-engine", "engine-stopped");
    click (tab.getApproveButton());
    ASSERT_TRUE (pumpUntil ([&] { return tab.getStatusDetail().isNotEmpty(); }, 4000));
    EXPECT_EQ (tab.getStatusDetail(), "Could not reach the engine. Retry the approval.");
    EXPECT_EQ (tab.getApproveButton().getButtonText(), "Approve");
    keep (*editor, Editor::connectTabIndex, "connect-unreachable.png");
}

// Host blocks at 48 kHz through processBlock, paced like a real audio callback.
float playRms (CorvalePluginAudioProcessor& processor, double seconds)
{
    juce::AudioBuffer<float> buffer (2, 480);
    juce::MidiBuffer midi;
    double sum = 0.0;
    long count = 0;
    const int blocks = (int) (seconds * 100);
    auto next = juce::Time::getMillisecondCounterHiRes();
    for (int b = 0; b < blocks; ++b)
    {
        buffer.clear();
        processor.processBlock (buffer, midi);
        if (b >= blocks / 3)
            for (int i = 0; i < 480; ++i, ++count)
                sum += (double) buffer.getSample (0, i) * buffer.getSample (0, i);
        next += 10.0;
        while (juce::Time::getMillisecondCounterHiRes() < next)
            pump (1);
    }
    return (float) std::sqrt (sum / (double) std::max (1L, count));
}

TEST_F (EditorWithEngine, MonitorsTheLiveMic)
{
    processor->prepareToPlay (48000.0, 480);
    auto editor = open();
    ASSERT_TRUE (pumpUntil ([&] { return editor->isEngineConnected(); }, 15000)) << editor->getEngineStatusText();
    editor->showTab (Editor::liveMicTabIndex);
    editor->resized();
    auto& tab = editor->getLiveMicTab();

    handshake ("ask-stream", "streaming");
    ASSERT_TRUE (pumpUntil ([&] { return tab.getState() == LiveMicTab::live && tab.getStatus().packetsReceived > 20; }, 8000))
        << tab.getStateText();
    const auto& status = tab.getStatus();
    EXPECT_TRUE (status.isStreaming);
    EXPECT_EQ (status.sampleRate, 48000);
    EXPECT_GT (status.bytesReceived, 0);
    EXPECT_GE (status.estimatedLatencyMs, 0);
    EXPECT_EQ (status.ipcExpectedSize, 192240);
    EXPECT_TRUE (status.ipcValid);
    EXPECT_TRUE (tab.getStopButton().isVisible());

    // The monitor controls, clicked as the producer does, change what the host hears.
    EXPECT_LT (playRms (*processor, 0.6), 1.0e-4f) << "monitor off";
    click (tab.getMonitorToggle());
    tab.getGainSlider().setValue (0.0, juce::sendNotificationSync);
    pump (20);
    const float unity = playRms (*processor, 1.0);
    EXPECT_NEAR (unity, 0.5f / std::sqrt (2.0f), 0.05f) << "the simulator's tone at 0 dB";
    tab.getGainSlider().setValue (-12.0, juce::sendNotificationSync);
    EXPECT_NEAR (playRms (*processor, 0.8) / unity, 0.251f, 0.04f);
    tab.getGainSlider().setValue (6.0, juce::sendNotificationSync);
    EXPECT_NEAR (playRms (*processor, 0.8) / unity, 1.0f, 0.06f) << "safe monitoring holds 0 dB";
    click (tab.getSafeToggle());
    EXPECT_GT (playRms (*processor, 0.8) / unity, 1.5f) << "without the limit";
    click (tab.getMuteToggle());
    EXPECT_LT (playRms (*processor, 0.6), 1.0e-4f) << "muted";
    click (tab.getMuteToggle());
    click (tab.getSafeToggle());
    playRms (*processor, 0.4);

    // Meters follow the stream; the report is copied with its lines.
    for (int i = 0; i < 10; ++i)
        tab.tickMeters();
    EXPECT_GT (tab.getMeterPeakDb(), -20.0f);
    pump (400);
    ASSERT_EQ (tab.getState(), LiveMicTab::live) << tab.getStateText();
    keep (*editor, Editor::liveMicTabIndex, "livemic-live.png");
    click (tab.getCopyButton());
    pump (50);
    const auto report = juce::SystemClipboard::getTextFromClipboard();
    for (const char* line : { "=== Corvale Live Mic Diagnostics ===\n", "\nState: Live\n", "\nEngine: Connected\n",
                              "\nStreaming: Yes\n", "\nEngine State: streaming\n", "\nSample Rate: 48000 Hz\n",
                              "\nAudio Callback Block: 480\n", "\nHost Sample Rate: 48000\n", "\nSHM Mapped: Yes\n",
                              "\nSHM Valid: Yes\n", "\nSHM Status: IPC ready\n", "\nSHM Version: 3 expected 3\n",
                              "\nSHM File Size: 192240 expected 192240\n", "\nMonitor Gain: 6.0 dB\n", "\nSafe Monitoring: ON\n",
                              "\nRealtime Buffer Overflow: No\n" })
        EXPECT_TRUE (report.contains (line)) << line << report;
    EXPECT_EQ (juce::StringArray::fromLines (report).size(), 53) << report;
    folder.getChildFile ("diagnostics.txt").replaceWithText (report);

    // Stop Live Mic ends the phone's session over loopback.
    click (tab.getStopButton());
    ASSERT_TRUE (pumpUntil ([&] { return ! tab.getStatus().isStreaming && tab.getStatus().stoppedBy.isNotEmpty(); }, 5000));
    EXPECT_EQ (tab.getStatus().stoppedBy, "plugin");
    EXPECT_EQ (tab.getStatus().stopReason, "user_stop");
    EXPECT_EQ (tab.getState(), LiveMicTab::ready);
    processor->releaseResources();
}

// The Remote Session tab on the real engine, its rooms service and the singer's phone of the
// end-to-end test: code, request, approval, the phone's security code, the music cue played
// by the host reaching the phone, the cue and take-sync switches and the end.
TEST_F (EditorWithEngine, RecordsARemoteSinger)
{
    playHead.info.setBpm (120.0);
    processor->setPlayHead (&playHead);
    processor->setRateAndBufferSizeDetails (48000.0, 480); // as the host's wrapper does
    processor->prepareToPlay (48000.0, 480);
    auto editor = open();
    ASSERT_TRUE (pumpUntil ([&] { return editor->isEngineConnected(); }, 15000)) << editor->getEngineStatusText();
    editor->showTab (Editor::remoteSessionTabIndex);
    auto& tab = editor->getRemoteSessionTab();

    // The editor is not on screen, so the tab's own timer does not poll: the test does.
    double lastPoll = 0.0;
    auto until = [&] (const std::function<bool()>& done, int timeoutMs)
    {
        return pumpUntil ([&]
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            if (now - lastPoll > 200.0)
            {
                lastPoll = now;
                tab.pollStatus();
            }
            return done();
        }, timeoutMs);
    };
    auto state = [&] { return tab.getState() + " " + tab.getLastError(); };
    auto ask = [&] (const char* name) { folder.getChildFile (name).replaceWithText ("1"); };
    auto told = [&] (const char* name) { return folder.getChildFile (name).existsAsFile(); };

    click (tab.getGenerateCodeButton());
    ASSERT_TRUE (until ([&] { return tab.getState() == "waiting"; }, 20000)) << state();
    const auto code = tab.getCodeLabel().getText();
    EXPECT_EQ (code.length(), 6) << code;
    click (tab.getCopyCodeButton());
    pump (50);
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), code);
    EXPECT_EQ (tab.getState(), "waiting");
    keep (*editor, Editor::remoteSessionTabIndex, "remote-waiting.png");

    ask ("ask-join");
    ASSERT_TRUE (until ([&] { return told ("joined"); }, 20000));
    ASSERT_TRUE (until ([&] { return tab.getState() == "approval" && tab.getRequestCombo().getNumItems() == 1; }, 10000)) << state();
    EXPECT_TRUE (tab.getRequestCombo().getItemText (0).startsWith ("Ana - ")) << tab.getRequestCombo().getItemText (0);
    tab.getRequestCombo().setSelectedId (1, juce::sendNotificationSync);
    folder.getChildFile ("approved-id.txt").replaceWithText (tab.getSelectedRequestId());
    EXPECT_EQ (tab.getState(), "approval");
    keep (*editor, Editor::remoteSessionTabIndex, "remote-approval.png");
    click (tab.getApproveButton());
    ASSERT_TRUE (until ([&] { return tab.getState() == "connecting"; }, 10000)) << state();

    ask ("ask-answer");
    ASSERT_TRUE (until ([&] { return tab.getState() == "connected" && told ("answered"); }, 45000)) << state();
    const auto& status = tab.getLastStatus();
    EXPECT_EQ (juce::String (status.value ("securityCode", std::string())), folder.getChildFile ("phone-code.txt").loadFileAsString());
    EXPECT_EQ (status.value ("phoneName", std::string()), "Ana");
    EXPECT_FALSE (tab.getCodeLabel().isVisible());

    // The host plays a tone under a moving play head, one 10 ms block at a time as an audio
    // callback would, while the tab keeps polling.
    std::int64_t hostTime = 0;
    auto play = [&] (const std::function<bool()>& done, int timeoutMs)
    {
        juce::AudioBuffer<float> buffer (2, 480);
        juce::MidiBuffer midi;
        playHead.info.setIsPlaying (true);
        auto next = juce::Time::getMillisecondCounterHiRes();
        const auto end = next + timeoutMs;
        while (! done())
        {
            if (next > end)
                return false;
            for (int i = 0; i < 480; ++i)
            {
                const auto s = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * (double) (hostTime + i) / 48000.0);
                buffer.setSample (0, i, s);
                buffer.setSample (1, i, s);
            }
            playHead.info.setTimeInSamples (hostTime);
            playHead.info.setPpqPosition ((double) hostTime / 48000.0 * 2.0);
            processor->processBlock (buffer, midi);
            hostTime += 480;
            next += 10.0;
            until ([&] { return juce::Time::getMillisecondCounterHiRes() >= next; }, 1000);
        }
        return true;
    };

    click (tab.getStreamMusicToggle());
    click (tab.getTakeSyncToggle());
    pump (30);
    EXPECT_TRUE (processor->musicCueTap.isEnabled());
    EXPECT_TRUE (processor->takeSync.isEnabled());

    auto musicState = [&] { return tab.getLastStatus().value ("music", nlohmann::json::object()).value ("state", std::string()); };

    // The singer hears the host's music; the session holds while the tab polls it.
    ask ("ask-cue");
    ASSERT_TRUE (play ([&] { return told ("cue-heard"); }, 90000)) << state();
    EXPECT_EQ (tab.getState(), "connected") << state();
    EXPECT_EQ (musicState(), "streaming") << tab.getLastStatus().dump();
    keep (*editor, Editor::remoteSessionTabIndex, "remote-connected.png");

    // The music goes off while the host keeps playing, then take sync.
    click (tab.getStreamMusicToggle());
    EXPECT_FALSE (processor->musicCueTap.isEnabled());
    EXPECT_TRUE (play ([&] { return musicState() == "off"; }, 5000)) << tab.getLastStatus().dump();
    click (tab.getTakeSyncToggle());
    EXPECT_FALSE (processor->takeSync.isEnabled());
    EXPECT_EQ (tab.getState(), "connected") << state();

    click (tab.getEndSessionButton());
    ASSERT_TRUE (until ([&] { return tab.getState() == "idle"; }, 15000)) << state();
    EXPECT_TRUE (tab.getGenerateCodeButton().isEnabled());
    processor->releaseResources();
}

// Against the end-to-end test's fake engine, which answers what it is told per route.
struct EditorWithFakeEngine : EditorWithEngine
{
    // The plug-in client's own end of an exchange that hangs.
    static inline const double requestDeadlineMs = (double) EngineHttpLimits {}.deadline.count();

    static void setMode (const std::string& path, const std::string& mode)
    {
        const auto reply = sendEngineRequest ({ "POST", "/fake/mode", R"({"path":")" + path + R"(","mode":")" + mode + R"("})" }, http::enginePort);
        ASSERT_EQ (reply.status, 200) << path << " " << mode;
    }

    static nlohmann::json stats()
    {
        const auto reply = sendEngineRequest ({ "GET", "/fake/stats", "" }, http::enginePort);
        return nlohmann::json::parse (reply.body, nullptr, false);
    }
};

TEST_F (EditorWithFakeEngine, RepliesTheRealEngineNeverGives)
{
    setMode (http::status, "port9000");
    auto editor = open();
    ASSERT_TRUE (pumpUntil ([&] { return editor->isEngineConnected(); }, 15000)) << editor->getEngineStatusText();
    EXPECT_EQ (editor->getEnginePort(), 9000) << "shown; the requests still went to 8080";

    editor->showTab (Editor::liveMicTabIndex);
    auto& tab = editor->getLiveMicTab();
    setMode (http::liveStatus, "wrongtypes");
    ASSERT_TRUE (pumpUntil ([&] { return tab.getStatus().jitterMs == 33; }, 3000));
    EXPECT_FALSE (tab.getStatus().ipcValid) << "a text for a number stops the reading before it";
    EXPECT_EQ (tab.getStatus().packetsLost, 0);
    EXPECT_EQ (tab.getStatus().ipcExpectedVersion, 0);
    EXPECT_NE (tab.getState(), LiveMicTab::live);

    for (const auto* mode : { "garbage", "array", "notok" })
    {
        setMode (http::status, "port9000");
        ASSERT_TRUE (pumpUntil ([&] { return editor->isEngineConnected(); }, 3000)) << mode;
        setMode (http::status, mode);
        ASSERT_TRUE (pumpUntil ([&] { return ! editor->isEngineConnected(); }, 3000)) << mode;
        EXPECT_EQ (editor->getEngineStatusText(), "Engine Unavailable") << mode;
        pump (1200);
        EXPECT_EQ (editor->getEngineStatusText(), "Engine Unavailable") << "the supervisor still says connected; " << mode;
        EXPECT_EQ (tab.getState(), LiveMicTab::engineOffline) << mode;
    }
    keep (*editor, Editor::liveMicTabIndex, "unavailable.png");
}

TEST_F (EditorWithFakeEngine, SlowAndTricklingRepliesNeverPileUpOrHoldTheEditor)
{
    setMode (http::status, "port9000");
    auto editor = open();
    ASSERT_TRUE (pumpUntil ([&] { return editor->isEngineConnected(); }, 15000)) << editor->getEngineStatusText();
    editor->showTab (Editor::liveMicTabIndex);

    struct Round { const char* status; const char* live; };
    for (const auto& round : { Round { "slow", "trickle" }, Round { "trickle", "slow" } })
    {
        setMode (http::status, round.status);
        setMode (http::liveStatus, round.live);
        setMode (http::pairingPayload, round.status);
        setMode (http::pairingRequestsPending, round.live);
        editor->requestPairingPayload();
        pump (4500); // more than one deadline: each kind sends again after its reply ended
    }

    const auto counts = stats();
    ASSERT_TRUE (counts.is_object()) << counts.dump();
    for (const auto& path : { http::status, http::liveStatus, http::pairingPayload, http::pairingRequestsPending })
    {
        ASSERT_TRUE (counts.contains (path)) << path;
        EXPECT_LE (counts[path]["mostAtOnce"].get<int>(), 1) << path << counts.dump();
    }

    // Closing while requests hang returns before their own deadline could end them, and
    // nothing follows. The timer stops and the rounds' requests end first, so every request
    // that hangs at the close started after `asked`: a close that waited for one would
    // return 3 s after that at the earliest.
    editor->stopTimer();
    const auto idle = [&]
    {
        const auto now = stats();
        for (const auto& [path, entry] : now.items())
            if (entry["running"].get<int>() > 0)
                return false;
        return true;
    };
    ASSERT_TRUE (pumpUntil (idle, 10000)) << stats().dump();
    const auto asked = juce::Time::getMillisecondCounterHiRes();
    editor->requestPairingPayload();
    editor->pollLiveStatus();
    ASSERT_TRUE (pumpUntil ([&] { return ! idle(); }, 5000));
    const auto started = juce::Time::getMillisecondCounterHiRes();
    editor.reset();
    const auto closed = juce::Time::getMillisecondCounterHiRes();
    EXPECT_LT (closed - asked, requestDeadlineMs) << "closing waited for a request";
    folder.getChildFile ("close-ms.txt").replaceWithText (juce::String (juce::roundToInt (closed - started)));
    pump (500);
}

// The Settings tab on the real engine: its details, the recordings folder handed to the
// desktop's opener (a fake xdg-open of the test's that records its argument), the diagnostics
// on the X clipboard and the theme.
TEST_F (EditorWithEngine, SettingsShowTheEngine)
{
    const auto bin = folder.getChildFile ("bin");
    bin.createDirectory();
    const auto record = folder.getChildFile ("opened.txt");
    const auto opener = bin.getChildFile ("xdg-open");
    opener.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.getFullPathName() + ".tmp'\nmv '" + record.getFullPathName()
                            + ".tmp' '" + record.getFullPathName() + "'\n", false, false, "\n");
    opener.setExecutePermission (true);
    const juce::String path (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "");
    ::setenv ("PATH", (bin.getFullPathName() + ":" + path).toRawUTF8(), 1);

    auto editor = open();
    auto& tab = editor->getSettingsTab();
    ASSERT_TRUE (pumpUntil ([&] { return tab.getEngineInfo().connected && tab.getEngineInfo().desktopName.isNotEmpty(); }, 15000))
        << editor->getEngineStatusText();
    editor->showTab (Editor::settingsTabIndex);
    EXPECT_EQ (tab.getEngineInfo().statusText(), "Engine Connected");
    EXPECT_EQ (tab.getEngineInfo().port, 8080);
    EXPECT_FALSE (tab.getRetryButton().isVisible());
    folder.getChildFile ("settings.json")
        .replaceWithText (juce::String (nlohmann::json { { "desktopName", tab.getEngineInfo().desktopName.toStdString() },
                                                         { "recordingsPath", tab.getEngineInfo().recordingsPath.toStdString() } }
                                            .dump()));

    ASSERT_TRUE (pumpUntil ([&] { return processor->takeLibrary.getFolder().getFullPathName() == tab.getEngineInfo().recordingsPath; }, 5000));
    click (tab.getOpenButton());
    ASSERT_TRUE (pumpUntil ([&] { return record.existsAsFile(); }, 5000));
    EXPECT_EQ (record.loadFileAsString(), tab.getEngineInfo().recordingsPath + "\n") << "the folder itself";

    click (tab.getCopyDiagnosticsButton());
    pump (50);
    const auto diagnostics = juce::SystemClipboard::getTextFromClipboard();
    EXPECT_TRUE (diagnostics.startsWith ("Engine: Connected\nPort: 8080\nLAN routes: ")) << diagnostics;
    EXPECT_TRUE (diagnostics.contains ("\nLifecycle: Engine Connected\n")) << diagnostics;

    click (tab.getSegment (1));
    pump (50);
    EXPECT_FALSE (editor->getThemePalette().isDark);
    EXPECT_EQ (tab.getEngineInfo().statusText(), "Engine Connected");
    EXPECT_EQ (editor->getActiveTab(), Editor::settingsTabIndex);
    keep (*editor, Editor::settingsTabIndex, "settings-engine-light.png");
    ::setenv ("PATH", path.toRawUTF8(), 1);
}

// The Remote Session tab against the fake engine's odd, refused, oversized and hanging replies.
TEST_F (EditorWithFakeEngine, RemoteRepliesOfEveryKind)
{
    auto editor = open();
    ASSERT_TRUE (pumpUntil ([&] { return editor->isEngineConnected(); }, 15000)) << editor->getEngineStatusText();
    editor->showTab (Editor::remoteSessionTabIndex);
    auto& tab = editor->getRemoteSessionTab();
    const auto create = "/api/v1/remote/create";

    struct Case { const char* mode; const char* state; const char* error; };
    const Case cases[] = {
        { "waiting", "waiting", "" },
        { "array", "idle", "" },
        { "error-array", "unavailable", "Remote operation failed." },
        { "garbage", "unavailable", RemoteSessionTab::unavailableText },
        { "wrongtypes", "approval", "" },
        { "nolease", "unavailable", "Active local plugin required" },
        { "refused", "unavailable", "Invalid, expired or unavailable remote session. Generate a new code." },
        { "huge", "unavailable", RemoteSessionTab::unavailableText },
        { "slow", "unavailable", RemoteSessionTab::unavailableText },
        { "trickle", "unavailable", RemoteSessionTab::unavailableText },
    };
    for (const auto& c : cases)
    {
        setMode (create, c.mode);
        tab.applyResponse (nlohmann::json { { "state", "idle" } }, true);
        ASSERT_TRUE (tab.getGenerateCodeButton().isEnabled()) << c.mode;
        test::clickTwiceAtOnce (tab.getGenerateCodeButton()); // the second finds it disabled while the first runs
        // Each reply ends by itself or by the client's own deadline (3 s), long before the
        // fake engine would end a slow (30 s) or trickled (40 s) one.
        ASSERT_TRUE (pumpUntil ([&] { return ! tab.isBusy(); }, 20000)) << c.mode;
        EXPECT_EQ (tab.getState(), c.state) << c.mode;
        EXPECT_EQ (tab.getLastError(), c.error) << c.mode;
        if (juce::String (c.mode) == "wrongtypes")
        {
            EXPECT_EQ (tab.getRequestCombo().getNumItems(), 1) << "only the entry with a text id";
        }
        editor->resized();
        editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    }
    const auto counts = stats();
    ASSERT_TRUE (counts.contains (create)) << counts.dump();
    EXPECT_EQ (counts[create]["count"].get<int>(), (int) std::size (cases)) << "the second click never went out";
    EXPECT_EQ (counts[create]["mostAtOnce"].get<int>(), 1);

    // The engine gone: the tab says so and offers a new code.
    setMode (http::status, "port9000");
    setMode ("/api/v1/remote/status", "nolease");
    tab.pollStatus();
    ASSERT_TRUE (pumpUntil ([&] { return ! tab.isBusy(); }, 5000));
    EXPECT_EQ (tab.getLastError(), "Active local plugin required");
    keep (*editor, Editor::remoteSessionTabIndex, "remote-no-lease.png");

    // Closing while a command hangs ends it before its own deadline could: the command
    // starts after `asked`, so a close that waited for it would return 3 s after that at the
    // earliest.
    setMode (create, "slow");
    tab.applyResponse (nlohmann::json { { "state", "idle" } }, true);
    const auto asked = juce::Time::getMillisecondCounterHiRes();
    click (tab.getGenerateCodeButton());
    ASSERT_TRUE (pumpUntil ([&] { return stats()[create]["running"].get<int>() == 1; }, 5000)) << stats().dump();
    editor.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - asked, requestDeadlineMs) << "closing waited for the command";
    pump (300);
}

// Milliseconds `step` took on a thread of its own; -1 when it had not ended after
// `limitMs`, and then it is left running, as a host would hang there.
double timedOnItsOwnThread (std::function<void()> step, int limitMs)
{
    auto done = std::make_shared<std::atomic<bool>> (false);
    const auto started = juce::Time::getMillisecondCounterHiRes();
    std::thread thread ([done, step = std::move (step)] { step(); *done = true; });
    while (! *done && juce::Time::getMillisecondCounterHiRes() - started < limitMs)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    const auto took = juce::Time::getMillisecondCounterHiRes() - started;
    if (! *done)
    {
        thread.detach();
        return -1.0;
    }
    thread.join();
    return took;
}

// The engine stops answering or trickles a byte every 200 ms (CORVALE_E2E_STALL), from the
// start or once connected: with any tab on show, closing the editor, deleting the processor
// and unloading the module (the supervisor's end) each take less than half a second.
TEST_F (EditorWithFakeEngine, ClosingDeletingAndUnloadingNeverWaitForAStalledEngine)
{
    const auto* stall = std::getenv ("CORVALE_E2E_STALL");
    ASSERT_NE (stall, nullptr) << "silent or trickle";
    const char* const tabNames[] = { "Connect", "Takes", "Live Mic", "Settings", "Remote Session" };
    const auto running = [] (const std::vector<std::string>& paths)
    {
        const auto counts = stats();
        for (const auto& path : paths)
            if (! counts.contains (path) || counts[path]["running"].get<int>() < 1)
                return false;
        return true;
    };

    juce::String timings;
    for (const bool connectedFirst : { false, true })
    {
        for (int tab = 0; tab < Editor::numTabs; ++tab)
        {
            const auto name = juce::String (stall) + (connectedFirst ? ", once connected, " : ", from the start, ") + tabNames[tab];
            setMode ("*", connectedFirst ? "ok" : stall);
            supervisor = std::make_unique<EngineSupervisor> (EngineSupervisor::systemDependencies());
            processor = std::make_unique<CorvalePluginAudioProcessor> ([this]() -> EngineSupervisor& { return *supervisor; });
            auto editor = open();
            editor->showTab (tab);

            // What hangs when the editor closes: the supervisor's probe or the editor's status
            // poll, and the tab's own polls or else the editor's first payload request.
            std::vector<std::string> hanging { http::status };
            if (connectedFirst)
            {
                ASSERT_TRUE (pumpUntil ([&] { return editor->isEngineConnected(); }, 15000)) << name;
                setMode ("*", stall);
            }
            if (tab == Editor::remoteSessionTabIndex)
                hanging.push_back ("/api/v1/remote/status");
            else if (tab == Editor::liveMicTabIndex && connectedFirst)
                hanging.push_back (http::liveStatus);
            else if (! connectedFirst)
                hanging.push_back (http::pairingPayload);
            bool hung = false;
            for (int i = 0; i < 100 && ! hung; ++i)
            {
                // Off the desktop the tab does not show: its timer's poll, sent as it would be.
                if (tab == Editor::remoteSessionTabIndex)
                    editor->getRemoteSessionTab().pollStatus();
                pump (50);
                hung = running (hanging);
            }
            ASSERT_TRUE (hung) << name << ": " << stats().dump();

            auto started = juce::Time::getMillisecondCounterHiRes();
            editor.reset();
            const auto closeMs = juce::Time::getMillisecondCounterHiRes() - started;
            started = juce::Time::getMillisecondCounterHiRes();
            processor.reset();
            const auto deleteMs = juce::Time::getMillisecondCounterHiRes() - started;
            auto* leaving = supervisor.release();
            const auto unloadMs = timedOnItsOwnThread ([leaving] { delete leaving; }, 5000);

            EXPECT_LT (closeMs, 500.0) << name << ": closing the editor";
            EXPECT_LT (deleteMs, 500.0) << name << ": deleting the processor";
            EXPECT_GE (unloadMs, 0.0) << name << ": unloading the module never ended";
            EXPECT_LT (unloadMs, 500.0) << name << ": unloading the module";
            timings << name << ": close " << juce::roundToInt (closeMs) << " ms, delete " << juce::roundToInt (deleteMs)
                    << " ms, unload " << (unloadMs < 0 ? juce::String ("hung") : juce::String (juce::roundToInt (unloadMs)) + " ms") << "\n";
            pump (50);
        }
    }
    folder.getChildFile (juce::String ("stall-") + stall + ".txt").replaceWithText (timings);
    setMode ("*", "ok");
}
} // namespace
} // namespace corvale
