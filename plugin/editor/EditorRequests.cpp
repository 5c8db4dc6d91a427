// The editor as the engine's client: the table of the routes it asks, the status, pairing and
// live-mic replies' handlers, the pairing decision, live stop, engine retry, the clipboard
// texts and the update check. Each request runs on the editor's engine client and its result
// is applied on the message thread while the editor still exists.
#include "plugin/editor/PluginEditor.h"

#include "plugin/editor/EngineReplies.h"
#include "shared/HttpPaths.h"
#include "platform/DesktopLauncher.h"

#include <algorithm>
#include <utility>

namespace corvale
{
namespace
{
LiveMicStatus offlineStatus (bool connected)
{
    LiveMicStatus status;
    status.engineConnected = connected;
    return status;
}
} // namespace

std::vector<CorvalePluginAudioProcessorEditor::EditorRoute> CorvalePluginAudioProcessorEditor::makeEngineRoutes()
{
    // A reply read as text (empty when nothing answered) by one of the editor's handlers.
    auto asText = [this] (void (CorvalePluginAudioProcessorEditor::*apply) (const juce::String&))
    {
        return [this, apply] (const EngineReply& reply) { (this->*apply) (replyText (reply)); };
    };
    auto row = [] (const char* method, const char* path, std::function<void (const EngineReply&)> feed,
                   bool EditorTickActions::*round = nullptr, std::function<bool()> due = {})
    {
        return EditorRoute { EngineClient::Route::to (method, path, std::move (feed)), round, std::move (due) };
    };
    std::vector<EditorRoute> rows;
    rows.push_back (row ("GET", http::status, asText (&CorvalePluginAudioProcessorEditor::applyEngineStatus),
                         &EditorTickActions::pollEngine, [this] { return readSupervisor(); }));
    rows.push_back (row ("GET", http::pairingRequestsPending, asText (&CorvalePluginAudioProcessorEditor::applyPairingRequests),
                         &EditorTickActions::pollEngine,
                         [this] { return engineConnected && ! engineRoute (http::pairingRequestDecision).route.inFlight; }));
    rows.push_back (row (
        "GET", http::liveStatus,
        [this] (const EngineReply& reply)
        { liveMicTab.setStatus (buildLiveMicStatus (replyText (reply), engineConnected, LiveRingFacts::from (processor.monitorSource))); },
        &EditorTickActions::pollLiveStatus, [this] { return engineConnected; }));
    rows.push_back (row ("GET", http::pairingPayload, asText (&CorvalePluginAudioProcessorEditor::applyPairingPayload)));
    rows.push_back (row ("POST", http::pairingRequestDecision,
                         [this] (const EngineReply& reply)
                         {
                             const auto result = parsePairingDecision (reply);
                             applyPairingDecision (result.ok, result.error);
                         }));
    return rows;
}

CorvalePluginAudioProcessorEditor::EditorRoute& CorvalePluginAudioProcessorEditor::engineRoute (const char* path)
{
    return const_cast<EditorRoute&> (std::as_const (*this).engineRoute (path));
}

const CorvalePluginAudioProcessorEditor::EditorRoute& CorvalePluginAudioProcessorEditor::engineRoute (const char* path) const
{
    const auto row = std::find_if (engineRoutes.begin(), engineRoutes.end(),
                                   [path] (const EditorRoute& r) { return r.route.request.path == path; });
    jassert (row != engineRoutes.end());
    return *row;
}

void CorvalePluginAudioProcessorEditor::askEngine (EditorRoute& row)
{
    if (! row.due || row.due())
        engine.send (row.route);
}

bool CorvalePluginAudioProcessorEditor::isRequestInFlight (const char* path) const
{
    return engineRoute (path).route.inFlight;
}

// Once the editor is open, the supervisor's connected state alone is not enough: until a status
// reply says so, or once one failed, the pill must not read "Engine Connected".
void CorvalePluginAudioProcessorEditor::pollEngineStatus()
{
    askEngine (http::status);
}

// An earlier editor or another instance had the engine answer, and the supervisor keeps it
// registered: the editor opens on that word, and its first status reply (on the first tick)
// confirms or corrects it. A supervisor that has not found the engine yet leaves the start.
void CorvalePluginAudioProcessorEditor::startFromSupervisor()
{
    supervisorConnected = processor.getEngineSupervisor().getStatus().state == EngineSupervisor::connected;
    if (! supervisorConnected)
        return;
    engineConnected = true;
    connectedSinceOpen = true; // opened connected: a later reconnect leaves the tab alone
    showEngineConnection();
}

bool CorvalePluginAudioProcessorEditor::readSupervisor()
{
    const auto status = processor.getEngineSupervisor().getStatus();
    const auto previous = engineState;
    // The processor asked for the engine before it opened this editor: until the supervisor's
    // worker takes the request up (its next pass, up to a quarter second), the engine is
    // starting, not "Not requested".
    engineState = status.state == EngineSupervisor::notRequested ? EngineSupervisor::starting
                                                                 : static_cast<EngineSupervisor::State> (status.state);
    const bool supervisorWasConnected = std::exchange (supervisorConnected, status.state == EngineSupervisor::connected);
    if (supervisorConnected != supervisorWasConnected && ! statusReplied)
        repaint (statusLineArea());

    if (status.state != EngineSupervisor::connected)
    {
        const bool wasConnected = engineConnected;
        engineConnected = false;
        connectTab.setEngineConnected (false);
        connectTab.setEngineStatus (engineState, juce::String (status.lastError));
        settingsTab.setEngineInfo (false, engineState, desktopName, enginePort, recordingsPath);
        liveMicTab.setStatus (offlineStatus (false));
        if (wasConnected)
            repaint();
        else if (engineState != previous)
            repaint (headerArea());
        return false;
    }

    if (! engineConnected)
        engineState = statusReplyFailed ? EngineSupervisor::unavailable : previous;
    if (engineState != previous)
        repaint (headerArea());
    return true;
}

void CorvalePluginAudioProcessorEditor::applyEngineStatus (const juce::String& reply)
{
    const bool wasConnected = engineConnected;
    const bool firstReply = ! std::exchange (statusReplied, true);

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
        showEngineConnection();
        // Takes found while the engine was still starting wait for its first connection;
        // a reconnect or a tab the producer chose leaves the tab as it is.
        if (engineConnected && ! std::exchange (connectedSinceOpen, true) && ! tabClicked)
            showTakesWhenDue();
        repaint();
    }
    else if (! engineConnected && engineState != EngineSupervisor::unavailable)
    {
        engineState = EngineSupervisor::unavailable;
        showEngineState();
        repaint (headerArea());
    }
    if (firstReply && ! engineConnected)
        repaint (statusLineArea()); // no longer the connected supervisor's word
}

void CorvalePluginAudioProcessorEditor::showEngineConnection()
{
    engineState = engineConnected ? EngineSupervisor::connected : EngineSupervisor::unavailable;
    showEngineState();
    liveMicTab.setStatus (offlineStatus (engineConnected));
}

void CorvalePluginAudioProcessorEditor::showEngineState()
{
    connectTab.setEngineConnected (engineConnected);
    connectTab.setEngineStatus (engineState, {});
    settingsTab.setEngineInfo (engineConnected, engineState, desktopName, enginePort, recordingsPath);
}

void CorvalePluginAudioProcessorEditor::requestPairingPayload()
{
    askEngine (http::pairingPayload);
}

void CorvalePluginAudioProcessorEditor::applyPairingPayload (const juce::String& reply)
{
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
    settingsTab.setEngineInfo (engineConnected, engineState, desktopName, enginePort, recordingsPath);
    repaint();
}

void CorvalePluginAudioProcessorEditor::pollPairingRequests()
{
    askEngine (http::pairingRequestsPending);
}

void CorvalePluginAudioProcessorEditor::applyPairingRequests (const juce::String& reply)
{
    if (engineRoute (http::pairingRequestDecision).route.inFlight)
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
                connectTab.setEngineStatus (engineState, {});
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
    auto& decision = engineRoute (http::pairingRequestDecision).route;
    if (requestId.isEmpty() || decision.inFlight)
        return;
    connectTab.setApproveButtonBusy (true);
    connectTab.setEngineStatus (engineState, {});
    decisionErrorShown = false;
    decision.request.body = pairingDecisionBody (requestId, approved);
    engine.send (decision);
}

void CorvalePluginAudioProcessorEditor::applyPairingDecision (bool ok, const juce::String& error)
{
    connectTab.setApproveButtonBusy (false);
    if (ok)
    {
        connectTab.clearPendingRequest();
    }
    else
    {
        // A job that failed outright hands over an empty result.
        connectTab.setEngineStatus (engineState, error.isNotEmpty() ? error : juce::String (decisionUnreachableText));
        decisionErrorShown = true;
    }
    pollPairingRequests();
}

void CorvalePluginAudioProcessorEditor::pollLiveStatus()
{
    askEngine (http::liveStatus);
}

void CorvalePluginAudioProcessorEditor::stopLiveMic()
{
    // Each click stops again, whatever an earlier one is still doing.
    engine.run<bool> (
        [] (const EngineTransport& t)
        {
            t ({ "POST", http::liveStopSession, liveStopBody });
            return true;
        },
        [this] (const bool&)
        {
            processor.monitorSource.requestResync();
            pollLiveStatus();
        });
}

void CorvalePluginAudioProcessorEditor::retryEngine()
{
    processor.getEngineSupervisor().requestRestart();
    engineState = EngineSupervisor::starting;
    statusReplyFailed = false;
    connectTab.setEngineStatus (engineState, {});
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
