// The editor's engine requests against a fake engine in this process: what each reply shows,
// one request of each kind at a time, and closing while requests still run.
#include "EngineTestSupport.h"
#include "TakeFolder.h"
#include "TestRing.h"
#include "tests/TestSupport.h"

#include "plugin/editor/EngineReplies.h"
#include "shared/HttpPaths.h"

#include <nlohmann/json.hpp>

namespace corvale
{
namespace
{
using Editor = CorvalePluginAudioProcessorEditor;
using test::click;
using test::pump;
using test::pumpUntil;

struct EditorEngineFixture : ::testing::Test
{
    test::FakeEngine engine;
    EngineSupervisor supervisor { test::connectingSupervisor() };
    std::unique_ptr<CorvalePluginAudioProcessor> processor =
        std::make_unique<CorvalePluginAudioProcessor> ([this]() -> EngineSupervisor& { return supervisor; });

    EditorEngineFixture()
    {
        platform::overrideDesktopColourScheme (platform::ColourScheme::dark);
        processor->engineTransport = engine.transport();
        engine.answer (http::status, test::statusReply);
        engine.answer (http::pairingPayload, test::payloadReply);
        engine.answer (http::pairingRequestsPending, R"({"ok":true,"requests":[]})");
        engine.answer (http::liveStatus, R"({"isStreaming":false,"state":"idle"})");
    }

    ~EditorEngineFixture() override
    {
        for (const auto& path : { http::status, http::pairingPayload, http::pairingRequestsPending, http::liveStatus,
                                  http::pairingRequestDecision, http::liveStopSession })
            engine.release (path);
        processor.reset();
        platform::overrideDesktopColourScheme (std::nullopt);
    }

    // The editor's own timer stopped: these tests send each poll themselves, and count them.
    // The supervisor has not looked for the engine yet, unless it had before.
    std::unique_ptr<Editor> openStill()
    {
        auto editor = std::unique_ptr<Editor> (dynamic_cast<Editor*> (processor->createEditorIfNeeded()));
        editor->stopTimer();
        return editor;
    }

    std::unique_ptr<Editor> open()
    {
        auto editor = openStill();
        supervisor.runOnce(); // finds the engine and registers
        return editor;
    }

    // The take library on `folder`, still empty, once it has looked.
    void useTakeFolder (const TakeFolder& folder)
    {
        processor->takeLibrary.setFolder (folder.folder);
        ASSERT_TRUE (pumpUntil ([&] { return processor->takeLibrary.getTakes().empty(); }, 10000));
    }

    // A take written to `folder` and scanned, as far as the editor's status line shows it.
    void addTake (const TakeFolder& folder, Editor& editor)
    {
        const auto count = juce::String ((int) processor->takeLibrary.getTakes().size() + 1);
        folder.writeTake ("take-one", R"({"takeId":"t1","title":"One","createdAt":"2024-05-01T10:00:00Z"})");
        processor->takeLibrary.requestRescan();
        ASSERT_TRUE (pumpUntil ([&] { return editor.getStatusLineItems()[1].startsWith (count + " take"); }, 10000))
            << editor.getStatusLineItems().joinIntoString (" | ");
    }

    // One engine round of the timer, then its replies (a busy machine may take seconds).
    void pollStatus (Editor& editor)
    {
        const int before = engine.countOf (http::status);
        editor.pollEngineStatus();
        ASSERT_TRUE (pumpUntil ([&] { return engine.countOf (http::status) > before && ! editor.isRequestInFlight (http::status); }, 10000));
        pump (10);
    }

    std::unique_ptr<Editor> openConnected()
    {
        auto editor = open();
        pollStatus (*editor);
        EXPECT_TRUE (editor->isEngineConnected());
        EXPECT_TRUE (pumpUntil ([&] { return editor->getQrPayload().isNotEmpty(); }));
        return editor;
    }
};

TEST_F (EditorEngineFixture, ConnectingFillsTheConnectTabAndTheSettings)
{
    auto editor = open();
    auto& tab = editor->getConnectTab();
    EXPECT_TRUE (pumpUntil ([&] { return engine.countOf (http::pairingPayload) == 1; })) << "the first payload request goes out at construction";
    EXPECT_FALSE (editor->isEngineConnected());
    EXPECT_FALSE (tab.getRefreshButton().isVisible());

    pollStatus (*editor);
    EXPECT_TRUE (editor->isEngineConnected());
    EXPECT_EQ (editor->getEngineStatusText(), "Engine Connected");
    ASSERT_TRUE (pumpUntil ([&] { return editor->getQrPayload().isNotEmpty(); }));
    EXPECT_EQ (editor->getQrPayload(), R"({"desktopId":"desk-1","type":"desktop_pairing"})");
    EXPECT_EQ (editor->getPairingAddresses(), juce::StringArray ({ "Wi-Fi: 10.77.0.1", "Phone Hotspot: 10.78.0.1" }));
    EXPECT_TRUE (editor->getQrImage().isValid());
    EXPECT_TRUE (tab.getRefreshButton().isVisible());
    EXPECT_TRUE (tab.getCopyButton().isVisible());
    EXPECT_FALSE (tab.getApproveButton().isVisible());
    EXPECT_FALSE (tab.getRetryButton().isVisible());
    EXPECT_EQ (tab.getDescription(), "Scan the QR code with Corvale on Android. Computer Studio PC. Wi-Fi: 10.77.0.1, "
                                     "Phone Hotspot: 10.78.0.1. Port 8080.");
    const auto& info = editor->getSettingsTab().getEngineInfo();
    EXPECT_TRUE (info.connected);
    EXPECT_EQ (info.statusText(), "Engine Connected");
    EXPECT_EQ (info.desktopName, "Studio PC");

    // The same payload again changes nothing; the tenth connected reply in a row asks again.
    // The connecting reply's own request may still be out (or was dropped beside the first).
    ASSERT_TRUE (pumpUntil ([&] { return ! editor->isRequestInFlight (http::pairingPayload); }));
    const auto image = editor->getQrImage();
    const int payloads = engine.countOf (http::pairingPayload);
    for (int i = 0; i < 9; ++i)
        pollStatus (*editor);
    EXPECT_EQ (engine.countOf (http::pairingPayload), payloads);
    pollStatus (*editor);
    ASSERT_TRUE (pumpUntil ([&] { return engine.countOf (http::pairingPayload) == payloads + 1; }));
    pump (30);
    EXPECT_TRUE (editor->getQrImage() == image) << "not rebuilt for the same payload";

    // "serverPort" without "port": shown, never used for requests.
    engine.answer (http::status, R"({"ok":true,"serverPort":9000})");
    pollStatus (*editor);
    EXPECT_EQ (editor->getEnginePort(), 9000);
}

// The engine answers at once: from the first frame the editor paints with the supervisor
// connected, the status line speaks of the local engine, never of one that is not running.
TEST_F (EditorEngineFixture, TheStatusLineNeverSaysNotRunningWhileTheSupervisorIsConnected)
{
    const auto engineItem = [] (Editor& editor)
    {
        editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f); // a frame, as the host paints it
        return editor.getStatusLineItems()[0];
    };

    // Connected before the editor opens (an earlier editor asked for the engine): the first
    // round goes out on the first tick.
    processor->requestEngine (true);
    supervisor.runOnce();
    ASSERT_EQ (supervisor.getStatus().state, EngineSupervisor::connected);
    const auto openStill = [] (CorvalePluginAudioProcessor& owner)
    {
        auto opened = std::unique_ptr<Editor> (dynamic_cast<Editor*> (owner.createEditorIfNeeded()));
        opened->stopTimer(); // the test ticks it
        return opened;
    };
    auto editor = openStill (*processor);
    EXPECT_EQ (engineItem (*editor), "Local engine on port 8080") << "the first frame, before any tick";
    editor->timerCallback();
    EXPECT_TRUE (editor->isRequestInFlight (http::status)) << "the first tick polls";
    juce::StringArray seen;
    ASSERT_TRUE (pumpUntil ([&]
    {
        seen.addIfNotAlreadyThere (engineItem (*editor));
        return ! editor->isRequestInFlight (http::status) && ! editor->getPairingAddresses().isEmpty();
    }));
    seen.addIfNotAlreadyThere (engineItem (*editor));
    EXPECT_EQ (seen, juce::StringArray ({ "Local engine on port 8080", "Wi-Fi  10.77.0.1:8080" })) << seen.joinIntoString (" | ");

    // Later rounds keep their pace: none before the 31st tick.
    const int polls = engine.countOf (http::status);
    for (int i = 0; i < 29; ++i)
        editor->timerCallback();
    pump (30);
    EXPECT_EQ (engine.countOf (http::status), polls);
    editor->timerCallback();
    EXPECT_TRUE (pumpUntil ([&] { return engine.countOf (http::status) == polls + 1; }));
    editor.reset();

    // Once a reply said the engine is not there, the line says so.
    engine.answer (http::status, R"({"ok":false})");
    editor = openStill (*processor);
    EXPECT_EQ (engineItem (*editor), "Local engine on port 8080");
    editor->timerCallback();
    ASSERT_TRUE (pumpUntil ([&] { return engine.countOf (http::status) == polls + 2 && ! editor->isRequestInFlight (http::status); }));
    EXPECT_EQ (engineItem (*editor), "Engine not running");
    editor.reset();

    // A supervisor that has not found the engine yet: nothing to speak for.
    EngineSupervisor starting { test::quietSupervisor() };
    CorvalePluginAudioProcessor alone ([&]() -> EngineSupervisor& { return starting; });
    alone.engineTransport = engine.transport();
    editor = openStill (alone);
    EXPECT_EQ (engineItem (*editor), "Engine not running");
    editor->timerCallback();
    pump (30);
    EXPECT_EQ (engineItem (*editor), "Engine not running");
    EXPECT_EQ (engine.countOf (http::status), polls + 2) << "no status request without the supervisor's engine";
    editor.reset();
}

// A new editor's first frame, before any tick or reply: beside a supervisor that has the
// engine registered (another instance's editor found it, or this instance's closed one did),
// the pill reads "Engine Connected" in the success colour and the Connect tab agrees; beside
// one that has not found the engine yet, the pill starts amber. The first reply confirms it.
TEST_F (EditorEngineFixture, ANewEditorsFirstFrameShowsWhatTheSupervisorKnows)
{
    const auto pillDotIn = [] (Editor& editor, juce::Colour colour)
    {
        const auto frame = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
        for (int x = 700; x < editor.getWidth() - 56; ++x)
            if (frame.getPixelAt (x, 28) == colour)
                return true;
        return false;
    };
    auto first = openConnected();
    CorvalePluginAudioProcessor second ([this]() -> EngineSupervisor& { return supervisor; });
    second.engineTransport = engine.transport();
    EngineSupervisor notYet { test::quietSupervisor() };
    CorvalePluginAudioProcessor alone ([&]() -> EngineSupervisor& { return notYet; });
    alone.engineTransport = engine.transport();

    struct Case { const char* name; CorvalePluginAudioProcessor& owner; bool closeFirst, connected; };
    const Case cases[] = {
        { "a second instance's editor beside a connected one", second, false, true },
        { "this instance's editor opened again", *processor, true, true },
        { "a supervisor that has not found the engine yet", alone, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.closeFirst)
            first.reset();
        auto editor = std::unique_ptr<Editor> (dynamic_cast<Editor*> (c.owner.createEditorIfNeeded()));
        editor->stopTimer(); // the test ticks it
        const auto& p = editor->getThemePalette();
        EXPECT_EQ (editor->getEngineStatusText(), c.connected ? "Engine Connected" : "Starting Engine...");
        EXPECT_TRUE (pillDotIn (*editor, c.connected ? p.success : p.warning)) << "the pill's dot";
        EXPECT_FALSE (pillDotIn (*editor, c.connected ? p.warning : p.success));
        EXPECT_EQ (editor->getConnectTab().isEngineConnected(), c.connected);

        const int polls = engine.countOf (http::status);
        editor->timerCallback();
        ASSERT_TRUE (pumpUntil ([&] { return ! editor->isRequestInFlight (http::status); }));
        EXPECT_EQ (engine.countOf (http::status), polls + (c.connected ? 1 : 0));
        EXPECT_EQ (editor->getEngineStatusText(), c.connected ? "Engine Connected" : "Starting Engine...");
        EXPECT_EQ (editor->isEngineConnected(), c.connected);
    }
}

// Takes and the engine's first connection, in either order: Takes is shown once both are
// there, whether the engine starts after the editor opened or runs already (the supervisor
// has it registered, and the editor opens on its word).
TEST_F (EditorEngineFixture, ConnectGivesWayToTakesOnceTheEngineConnectsAndTakesExist)
{
    enum Order { engineStartsLater, engineRunsAlready, takesAfterConnecting };
    const char* const names[] = { "the engine starts after the editor opened", "the engine runs already",
                                  "takes after the engine connected" };
    for (const auto order : { engineStartsLater, engineRunsAlready, takesAfterConnecting })
    {
        SCOPED_TRACE (names[order]);
        const TakeFolder takes;
        useTakeFolder (takes);
        if (order == engineRunsAlready)
        {
            processor->requestEngine (true);
            supervisor.runOnce();
            ASSERT_EQ (supervisor.getStatus().state, EngineSupervisor::connected);
        }
        auto editor = openStill();
        ASSERT_EQ (editor->getActiveTab(), Editor::connectTabIndex) << "no takes yet";

        if (order != takesAfterConnecting)
        {
            addTake (takes, *editor);
            if (order == engineRunsAlready)
                EXPECT_EQ (editor->getActiveTab(), Editor::takesTabIndex) << "the supervisor speaks for the engine";
            else
                EXPECT_EQ (editor->getActiveTab(), Editor::connectTabIndex) << "the engine is not connected yet";
        }
        supervisor.runOnce();
        pollStatus (*editor);
        ASSERT_TRUE (editor->isEngineConnected());
        if (order == takesAfterConnecting)
        {
            EXPECT_EQ (editor->getActiveTab(), Editor::connectTabIndex) << "no takes yet";
            addTake (takes, *editor);
        }
        EXPECT_EQ (editor->getActiveTab(), Editor::takesTabIndex);
        pollStatus (*editor);
        EXPECT_EQ (editor->getActiveTab(), Editor::takesTabIndex);
        editor.reset();
    }
}

// The first connection moves the editor on only while the producer has not chosen a tab, and
// a reconnect never does.
TEST_F (EditorEngineFixture, ATabTheProducerChoseOrAReconnectLeavesConnectOnShow)
{
    {
        const TakeFolder takes;
        useTakeFolder (takes);
        auto editor = openStill();
        addTake (takes, *editor);
        click (editor->getTabButton (Editor::liveMicTabIndex));
        click (editor->getTabButton (Editor::connectTabIndex));
        supervisor.runOnce();
        pollStatus (*editor);
        ASSERT_TRUE (editor->isEngineConnected());
        EXPECT_EQ (editor->getActiveTab(), Editor::connectTabIndex) << "the producer chose Connect";
    }
    {
        const TakeFolder takes;
        useTakeFolder (takes);
        auto editor = open();
        pollStatus (*editor);
        ASSERT_TRUE (editor->isEngineConnected());
        engine.refuse (http::status);
        pollStatus (*editor);
        ASSERT_FALSE (editor->isEngineConnected());
        addTake (takes, *editor);
        engine.answer (http::status, test::statusReply);
        pollStatus (*editor);
        ASSERT_TRUE (editor->isEngineConnected());
        EXPECT_EQ (editor->getActiveTab(), Editor::connectTabIndex) << "a reconnect";
    }
}

TEST_F (EditorEngineFixture, TheStatusPillNeverShowsConnectedWhileTheEngineDoesNotAnswer)
{
    auto editor = open();
    editor->pollEngineStatus();
    EXPECT_NE (editor->getEngineStatusText(), "Engine Connected") << "no reply yet";
    pump (50);

    struct Case { const char* reply; bool refused; const char* why; };
    const Case faults[] = {
        { "", true, "nothing answers" }, { "<html>busy</html>", false, "not JSON" }, { "[1]", false, "not an object" },
        { R"({"ok":false})", false, "ok false" }, { R"({"ok":"yes"})", false, "a text for ok" },
    };
    for (const auto& c : faults)
    {
        engine.answer (http::status, test::statusReply);
        pollStatus (*editor);
        ASSERT_TRUE (editor->isEngineConnected()) << c.why;
        if (c.refused)
            engine.refuse (http::status);
        else
            engine.answer (http::status, c.reply);
        pollStatus (*editor);
        EXPECT_FALSE (editor->isEngineConnected()) << c.why;
        EXPECT_EQ (editor->getEngineStatusText(), "Engine Unavailable") << c.why;
        // The supervisor still says connected: the next poll keeps the text.
        editor->pollEngineStatus();
        EXPECT_EQ (editor->getEngineStatusText(), "Engine Unavailable") << c.why;
        pump (30);
        EXPECT_EQ (editor->getConnectTab().getRefreshButton().isVisible(), false) << c.why;
        EXPECT_EQ (editor->getLiveMicTab().getState(), LiveMicTab::engineOffline) << c.why;
    }

    editor->retryEngine();
    EXPECT_EQ (editor->getEngineStatusText(), "Starting Engine...");
}

TEST_F (EditorEngineFixture, PendingRequestsAndDecisions)
{
    auto editor = openConnected();
    auto& tab = editor->getConnectTab();

    engine.answer (http::pairingRequestsPending,
                   "{\"ok\":true,\"requests\":[{\"connectionMethod\":\"wifi\",\"deviceName\":\"\\u202eenohP s'ecilA\\n\\u202c\\u200b\\u2066\","
                   "\"expiresInSeconds\":97,\"requestId\":\"req-1\",\"sourceAddress\":\"10.77.0.2\"},{\"requestId\":\"req-2\"}]}");
    editor->pollPairingRequests();
    ASSERT_TRUE (pumpUntil ([&] { return tab.getPendingRequestId() == "req-1"; }));
    EXPECT_EQ (tab.getPendingDeviceName(), "enohP s'ecilA") << "a name the engine left raw, drawn by the engine's rule";
    EXPECT_TRUE (tab.getApproveButton().isVisible());
    EXPECT_TRUE (tab.getRejectButton().isVisible());

    // Two quick clicks send one decision; a pending-request reply during it is dropped.
    engine.hold (http::pairingRequestDecision);
    engine.answer (http::pairingRequestDecision, R"({"ok":true})");
    click (tab.getApproveButton());
    pump (20);
    click (tab.getApproveButton());
    pump (20);
    EXPECT_EQ (tab.getApproveButton().getButtonText(), "Sending...");
    EXPECT_FALSE (tab.getApproveButton().isEnabled());
    EXPECT_FALSE (tab.getRejectButton().isEnabled());
    const int polls = engine.countOf (http::pairingRequestsPending);
    editor->pollPairingRequests();
    pump (30);
    EXPECT_EQ (engine.countOf (http::pairingRequestsPending), polls) << "no poll while a decision is out";
    engine.release (http::pairingRequestDecision);
    engine.answer (http::pairingRequestsPending, R"({"ok":true,"requests":null})");
    ASSERT_TRUE (pumpUntil ([&] { return tab.getApproveButton().getButtonText() == "Approve"; }));
    const auto decisions = engine.requestsTo (http::pairingRequestDecision);
    ASSERT_EQ (decisions.size(), 1u);
    EXPECT_EQ (decisions[0].method, "POST");
    EXPECT_EQ (decisions[0].body, R"({"approved":true,"requestId":"req-1"})");
    ASSERT_TRUE (pumpUntil ([&] { return tab.getPendingRequestId().isEmpty(); }));
    EXPECT_TRUE (pumpUntil ([&] { return engine.countOf (http::pairingRequestsPending) > polls; })) << "polled again after the decision";

    // Failures show under the status and stay until a reply without requests.
    struct Case { EngineReply reply; const char* shown; };
    const Case failures[] = {
        { {}, decisionUnreachableText },
        { { true, 200, "<html>", false }, decisionInvalidText },
        { { true, 409, R"({"error":"Pairing request is no longer pending","ok":false})", false }, "Pairing request is no longer pending" },
        { { true, 200, R"({"ok":false})", false }, decisionFailedText },
    };
    for (const auto& c : failures)
    {
        // Polled until the reply shows: a poll still out from before answers what it read.
        engine.answer (http::pairingRequestsPending, R"({"ok":true,"requests":[{"requestId":"req-3"}]})");
        ASSERT_TRUE (pumpUntil ([&] { editor->pollPairingRequests(); return tab.getPendingRequestId() == "req-3"; }));
        {
            const std::lock_guard<std::mutex> lock (engine.mutex);
            engine.replies[http::pairingRequestDecision] = c.reply;
        }
        click (tab.getRejectButton());
        ASSERT_TRUE (pumpUntil ([&] { return tab.getStatusDetail() == c.shown; })) << c.shown;
        EXPECT_EQ (engine.requestsTo (http::pairingRequestDecision).back().body, R"({"approved":false,"requestId":"req-3"})");
        EXPECT_EQ (tab.getApproveButton().getButtonText(), "Approve");
        EXPECT_TRUE (tab.getApproveButton().isEnabled());
        pump (30);
        EXPECT_EQ (tab.getPendingRequestId(), "req-3") << "stays until the next poll replaces it";
    }
    engine.answer (http::pairingRequestsPending, R"({"ok":true,"requests":{}})");
    ASSERT_TRUE (pumpUntil ([&] { editor->pollPairingRequests(); return tab.getStatusDetail().isEmpty(); }));
    EXPECT_FALSE (tab.getApproveButton().isVisible());
}

TEST_F (EditorEngineFixture, OneRequestOfEachKindAtATimeAndLateResultsAreDropped)
{
    auto editor = openConnected();
    editor->showTab (Editor::liveMicTabIndex);
    for (const auto& path : { http::status, http::pairingPayload, http::pairingRequestsPending, http::liveStatus })
        engine.hold (path);

    const std::map<std::string, int> before { { http::status, engine.countOf (http::status) },
                                              { http::pairingPayload, engine.countOf (http::pairingPayload) },
                                              { http::pairingRequestsPending, engine.countOf (http::pairingRequestsPending) },
                                              { http::liveStatus, engine.countOf (http::liveStatus) } };
    for (int i = 0; i < 90; ++i)
        editor->timerCallback(); // three engine rounds, 18 live-status rounds
    for (int i = 0; i < 3; ++i)
        editor->requestPairingPayload();
    pump (100);
    for (const auto& [path, count] : before)
    {
        // Two run at a time; the others wait in the pool's queue, one of each kind.
        EXPECT_LE (engine.countOf (path), count + 1) << path;
        EXPECT_LE (engine.mostAtOnce[path], 1) << path;
    }

    // Stops are not guarded: two clicks, two requests.
    editor->stopLiveMic();
    editor->stopLiveMic();

    // Closing ends the running jobs at once, none waits out its time, and every result that
    // comes after is dropped.
    const int lapsed = engine.lapsedCount();
    editor.reset();
    EXPECT_EQ (engine.lapsedCount(), lapsed) << "a request ran out its time: the close waited for it";
    for (const auto& path : { http::status, http::pairingPayload, http::pairingRequestsPending, http::liveStatus })
        engine.release (path);
    pump (200);
    SUCCEED() << "no result reached the destroyed editor";
}

// An engine that answers nothing: whichever tab is on show, closing the editor ends the
// requests still running, the editor's and the Remote Session tab's, without waiting.
TEST_F (EditorEngineFixture, ClosingEndsEveryRunningRequestAtOnceWhicheverTabIsShown)
{
    const std::string remoteStatus = "/api/v1/remote/status";
    const auto running = [this]
    {
        const std::lock_guard<std::mutex> lock (engine.mutex);
        int total = 0;
        for (const auto& [path, n] : engine.running)
            total += n;
        return total;
    };
    for (int tab = 0; tab < Editor::numTabs; ++tab)
    {
        auto editor = openConnected();
        editor->showTab (tab);
        for (const auto& path : { std::string (http::status), std::string (http::pairingPayload), std::string (http::pairingRequestsPending),
                                  std::string (http::liveStatus), remoteStatus })
            engine.hold (path);
        for (int i = 0; i < 30; ++i)
            editor->timerCallback(); // one engine round, and live-status polls on the Live Mic tab
        editor->requestPairingPayload();
        if (tab == Editor::remoteSessionTabIndex)
            editor->getRemoteSessionTab().pollStatus(); // as its timer does while it shows
        const int expected = tab == Editor::remoteSessionTabIndex ? 3 : 2;
        ASSERT_TRUE (pumpUntil ([&] { return running() == expected; })) << "tab " << tab << ": " << running();

        const int lapsed = engine.lapsedCount();
        editor.reset();
        EXPECT_EQ (running(), 0) << "tab " << tab;
        EXPECT_EQ (engine.lapsedCount(), lapsed) << "tab " << tab << ": a request ran out its time, the close waited for it";
        for (const auto& path : { std::string (http::status), std::string (http::pairingPayload), std::string (http::pairingRequestsPending),
                                  std::string (http::liveStatus), remoteStatus })
            engine.release (path);
        pump (50);
    }
}

TEST_F (EditorEngineFixture, StopLiveMicSendsTheLoopbackStopThenPolls)
{
    auto editor = openConnected();
    editor->showTab (Editor::liveMicTabIndex);
    const int polls = engine.countOf (http::liveStatus);
    editor->stopLiveMic();
    editor->stopLiveMic();
    ASSERT_TRUE (pumpUntil ([&] { return engine.requestsTo (http::liveStopSession).size() == 2; }));
    for (const auto& r : engine.requestsTo (http::liveStopSession))
    {
        EXPECT_EQ (r.method, "POST");
        EXPECT_EQ (r.body, R"({"stoppedBy":"plugin","reason":"user_stop"})");
    }
    EXPECT_TRUE (pumpUntil ([&] { return engine.countOf (http::liveStatus) > polls; }));
}

TEST_F (EditorEngineFixture, OpeningAndClosingTheEditorKeepsASavedHighGain)
{
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (R"(<CORVALE_SETTINGS liveMicGainDb="12" liveMicMonitor="1"/>)"), state);
    processor->setStateInformation (state.getData(), (int) state.getSize());
    pump (50);
    ASSERT_FLOAT_EQ (processor->monitorSource.getGainDb(), 12.0f);

    for (int round = 0; round < 2; ++round)
    {
        auto editor = open();
        pump (100);
        EXPECT_DOUBLE_EQ (editor->getLiveMicTab().getGainSlider().getValue(), 6.0) << "the slider's top";
        editor->showTab (Editor::liveMicTabIndex);
        pump (50);
        editor.reset();
        pump (50);
        EXPECT_FLOAT_EQ (processor->monitorSource.getGainDb(), 12.0f) << round;
    }
    juce::MemoryBlock after;
    processor->getStateInformation (after);
    EXPECT_TRUE (juce::AudioProcessor::getXmlFromBinary (after.getData(), (int) after.getSize())->toString().contains ("liveMicGainDb=\"12"));
}
} // namespace
} // namespace corvale

namespace corvale
{
namespace
{
TEST_F (EditorEngineFixture, RecordingsFolderFollowsTheEngineWhenItExists)
{
    const auto before = processor->takeLibrary.getFolder();
    auto editor = openConnected();
    const test::ScratchFolder scratch { "corvale-recordings" };
    const juce::File folder (scratch.path().string());
    struct Case { juce::String path; bool taken; const char* why; };
    const Case cases[] = {
        { folder.getChildFile ("missing").getFullPathName(), false, "a folder this computer does not have" },
        { "relative/Recordings", false, "not an absolute path" },
        { folder.getFullPathName(), true, "an existing folder" },
    };
    for (const auto& c : cases)
    {
        engine.answer (http::status, R"({"ok":true,"recordingsPath":)" + nlohmann::json (c.path.toStdString()).dump() + "}");
        pollStatus (*editor);
        EXPECT_EQ (processor->takeLibrary.getFolder() == juce::File (folder.getFullPathName()), c.taken) << c.why;
        if (! c.taken)
        {
            EXPECT_EQ (processor->takeLibrary.getFolder(), before) << c.why;
        }
    }
}
} // namespace
} // namespace corvale
