// The engine's owner object: the recordings folder and identity it starts from, the start and
// stop of its threads, the hook for remote takes and the lease monitor.
#include "engine/server/EngineServer.h"

#include "engine/common/JsonNumbers.h"
#include "engine/links/RemoteSessionHost.h"
#include "engine/links/RemoteTakeTransfer.h"
#include "engine/links/ServiceEndpoints.h"
#include "engine/links/SignalingClient.h"
#include "engine/server/BluetoothTakes.h"
#include "engine/server/TakeCommit.h"
#include "engine/server/TakeUpload.h"
#include "platform/ComputerName.h"
#include "platform/ExitDeadline.h"
#include "platform/Folders.h"
#include "platform/NetworkAdapters.h"
#include "shared/HttpPaths.h"

#include <juce_core/juce_core.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace corvale
{
namespace
{
// An empty base yields the fallback unchanged; otherwise "/Corvale" is appended, so "/data" gives
// "/data/Corvale".
std::string productFolderIn (const std::string& base, const char* fallback)
{
    return base.empty() ? std::string (fallback) : base + "/Corvale";
}

// The identity file, in a folder made owner-only (created when missing).
std::string configFilePath()
{
    // With no app-data folder reported, the identity lives in "./.corvale" under the working
    // directory.
    const auto folder = productFolderIn (platform::userAppDataFolder(), "./.corvale");
    // Any failure is thrown as permission_denied, which leaves the constructor through
    // loadOrCreateIdentity, so no engine is built without this folder.
    if (! platform::createPrivateFolder (folder))
        throw std::filesystem::filesystem_error ("create_directories", folder,
                                                 std::make_error_code (std::errc::permission_denied));
    return folder + "/config.json";
}
} // namespace

// Members are built in declaration order, not this list's: identity and recordingsPath are still
// empty here and are filled only in the body. The lambdas capture this for later calls, and routes
// is declared last, after every member routeTable() uses.
EngineServer::EngineServer (std::string ringFile)
    : ringFilePath (std::move (ringFile)),
      port (http::enginePort),
      pairingRoutes (
          identity, port, [this] { return networkCandidates(); }, [this] { return leaseCount(); },
          [this] (const std::string& line) { log (line); }),
      takeUploadRoute (
          recordingsPath, activeTransfers, takeCallback, [this] (const std::string& line) { log (line); },
          [this] { wakeLeaseMonitor(); }),
      liveMicReceiver (ringFilePath),
      liveMicRoutes (
          liveMicReceiver, identity, [this] { return enumerateNetworkInterfaces(); },
          [this] (const std::string& line) { log (line); }, [this] { wakeLeaseMonitor(); }),
      routes (routeTable())
{
    latchServiceEndpoints();
    const auto music = platform::userMusicFolder();
    // No music folder gives "./Recordings"; otherwise "/m" gives "/m/Corvale/Recordings", so the
    // empty fallback is never used here.
    recordingsPath = music.empty() ? std::string ("./Recordings") : productFolderIn (music, "") + "/Recordings";
    std::filesystem::create_directories (recordingsPath); // throws filesystem_error naming create_directories
    // Leftover upload, Bluetooth and remote-take temporaries are cleared before start() launches
    // the threads that receive takes.
    removeStaleUploadTemporaries (recordingsPath);
    removeStaleBluetoothTemporaries (recordingsPath);
    remotetake::removeStaleRemoteTemporaries (recordingsPath);

    loadOrCreateIdentity();
    // Set last, so the receiver's lines reach log() with the "[Live Mic]" prefix.
    liveMicReceiver.setLogSink ([this] (const std::string& line) { forwardLiveMicLog (line); });
}

EngineServer::~EngineServer()
{
    // stop() does nothing once running is false, as after a failed start; the host and client the
    // HTTP thread made before its bind are still released below, client first since its worker
    // drives the host.
    stop();
    signalingClient.reset();
    platform::noteExitStep ("the remote session host to close");
    remoteSessionHost.reset();
    {
        std::lock_guard<std::mutex> lock (leaseMutex);
        leases.clear();
    }
    // Taking serverMutex keeps this release apart from httpRequestsInProgress; the HTTP thread has
    // usually reset the server already.
    std::lock_guard<std::mutex> lock (serverMutex);
    server.reset();
    platform::noteExitStep ("the live-mic receiver to stop");
}

void EngineServer::log (const std::string& line) const
{
    // Without a callback, lines go to standard output, flushed each time.
    if (logCallback)
        logCallback (line);
    else
        std::cout << line << "\n" << std::flush;
}

void EngineServer::forwardLiveMicLog (const std::string& line) const
{
    log ("[Live Mic] " + line);
}

//==============================================================================
void EngineServer::loadOrCreateIdentity()
{
    configPath = configFilePath();
    const auto& path = configPath;
    std::error_code existsError;
    // A failed check is thrown rather than taken as a missing file, which would replace the
    // identity.
    const bool exists = std::filesystem::exists (path, existsError);
    if (existsError)
        throw std::filesystem::filesystem_error ("exists", path, existsError);

    std::ifstream in (path, std::ios::binary);
    // A file that exists but cannot be opened is treated as missing: a new identity is made and
    // saved over it.
    if (exists && in)
    {
        std::stringstream text;
        text << in.rdbuf();
        std::string failure;
        identity = identityFromJsonText (text.str(), platform::computerName, failure);
        // A parse failure is only logged; what identityFromJsonText returned is kept and saved
        // below, as every path here saves.
        if (! failure.empty())
            log ("[Config] Failed to parse identity config: " + failure);
    }
    else
    {
        identity = makeNewIdentity (platform::computerName);
    }
    saveIdentity();
}

void EngineServer::saveIdentity() const
{
    // The token is the only pairing credential: owner-only, and never half-written.
    platform::writeFileAtomically (configPath, identityToJsonText (identity), 0600);
}

//==============================================================================
bool EngineServer::start()
{
    if (running)
        return true;

    // Reset before the thread starts, since it sets serverReady or bindFailed and an earlier start
    // may have left them set.
    running = true;
    serverReady = false;
    bindFailed = false;
    httpThread = std::thread ([this] { runHttpThread(); });

    {
        std::unique_lock<std::mutex> lock (startMutex);
        // Waits at most three seconds; if neither flag is set by then, start fails and the thread
        // is told to stop, which runHttpThread checks before building a server.
        startCondition.wait_for (lock, std::chrono::seconds (3), [this] { return serverReady || bindFailed; });
    }

    if (serverReady)
    {
        leaseThread = std::thread ([this] { runLeaseMonitor(); });
        // Its result is ignored: a busy UDP port is only logged. The lease monitor starts after
        // the bind, so the remote session host it ticks already exists.
        startDiscovery();
        if (bluetoothEnabled)
            bluetoothThread = std::thread ([this] { runBluetoothListener(); });
        log ("Corvale Server Started. HTTP Port: " + std::to_string (port)
             + ". Bluetooth: " + (bluetoothEnabled ? "Enabled" : "Disabled"));
        return true;
    }

    // Clears running and joins, so a later stop() returns at once and the destructor releases the
    // rest.
    stopHttpThread();
    log ("Corvale Server could not bind HTTP port " + std::to_string (port) + ".");
    return false;
}

void EngineServer::runBluetoothListener()
{
    const BluetoothContext context { identity, recordingsPath, [this] (const std::string& line) { log (line); },
                                     takeCallback, running };
    serveBluetoothPhones (context);
}

std::unique_ptr<RemoteSessionHost> EngineServer::makeRemoteSessionHost()
{
    RemoteSessionOptions options;
    options.sessionStarted = [this] { wakeLeaseMonitor(); };
    // The ring file's folder is its parent path: "/tmp/c/ring" gives "/tmp/c".
    return std::make_unique<RemoteSessionHost> (
        liveMicReceiver, recordingsPath,
        [this] (const nlohmann::json& metadata, const std::string& tempPath) { return onRemoteTakeReceived (metadata, tempPath); },
        std::filesystem::path (ringFilePath).parent_path().string(), std::move (options));
}

std::unique_ptr<SignalingClient> EngineServer::makeSignalingClient()
{
    // Dereferences remoteSessionHost, so it must follow makeRemoteSessionHost, as it does in
    // runHttpThread.
    return std::make_unique<SignalingClient> (*remoteSessionHost, identity.desktopId, identity.desktopName);
}

void EngineServer::runHttpThread()
{
    HttpServer* http = nullptr;
    {
        std::lock_guard<std::mutex> lock (serverMutex);
        // stop() may have given up on a slow start already.
        if (! running)
            return;

        server = std::make_unique<HttpServer> (
            httpRoutes(), [this] (const HttpRequest& request) { return preRouteRequest (request); },
            [this] (const HttpRequest& request) { return carriesPairingCredentials (request, identity); });
        http = server.get();
        // Dropping the old client before its host is replaced matters on a second start: otherwise
        // its worker would still drive a destroyed host.
        signalingClient.reset();
        remoteSessionHost = makeRemoteSessionHost();
        signalingClient = makeSignalingClient();

        // On a failed bind the host and client stay; the destructor releases them.
        if (! http->start ("0.0.0.0", port))
        {
            server.reset();
            bindFailed = true;
            startCondition.notify_all();
            return;
        }
    }

    // A plug-in that finds the engine answering also finds the ring file in place.
    liveMicReceiver.ensureSharedMemory();
    serverReady = true;
    startCondition.notify_all();

    log ("[Live Mic] Registered routes: GET /api/v1/live/status, POST /api/v1/live/ping, "
         "POST /api/v1/live/start-session, POST /api/v1/live/stop-session");

    log ("HTTP receiver listening on 0.0.0.0:" + std::to_string (port));
    log ("Status: Listening on all interfaces (0.0.0.0)");
    // Each interface is probed by a TCP connect to the engine's own port, so this listing takes
    // time; start() was already released by the notify above.
    for (const auto& c : enumerateNetworkInterfaces())
        log ("  Network interface: " + c.host + " [" + c.displayName + "] route=" + c.routeType + " label=" + c.label
             + " status=" + (c.isLocallyReachable ? "OK" : "UNREACHABLE"));

    // The server runs on its own threads; this one holds it until stop().
    {
        std::unique_lock<std::mutex> lock (serverMutex);
        // stopHttpThread clears running under this mutex, so the change cannot slip between the
        // predicate check and the wait.
        serverStopCondition.wait (lock, [this] { return ! running; });
    }
    // Stopped outside the lock so httpRequestsInProgress can report while connections close; only
    // this thread resets server while it runs, so the pointer holds.
    http->stop();
    serverReady = false;
    std::lock_guard<std::mutex> lock (serverMutex);
    server.reset();
}

void EngineServer::stopHttpThread()
{
    {
        std::lock_guard<std::mutex> lock (serverMutex);
        running = false;
    }
    serverStopCondition.notify_all();
    if (httpThread.joinable())
        httpThread.join();
}

void EngineServer::stop()
{
    // The exchange lets only the first call after a successful start do the work.
    if (! running.exchange (false))
        return;

    // Woken so the monitor sees running cleared now, not at its next planned pass.
    wakeLeaseMonitor();
    platform::noteExitStep ("the discovery responder to end");
    stopDiscovery();

    // Stops accepting, then closes every connection; a take commit already running finishes
    // (unless the program's stop bound ends the process first).
    platform::noteExitStep ("the HTTP server to close its connections", [this] { return httpRequestsInProgress(); });
    stopHttpThread();
    platform::noteExitStep ("the lease monitor to end");
    if (leaseThread.joinable())
        leaseThread.join();

    // Its worker closes the room on the way out: a call in flight is cut short within about a
    // second, then the best-effort end of the room (2 s).
    platform::noteExitStep ("the signalling client to close its room");
    signalingClient.reset();
    platform::noteExitStep ("the remote session to end");
    if (remoteSessionHost)
        remoteSessionHost->endSession();
    // The listener polls the running flag, so it ends within a moment (or after a commit under way).
    platform::noteExitStep ("the Bluetooth listener to end");
    if (bluetoothThread.joinable())
        bluetoothThread.join();
    platform::noteExitStep ("the engine to be released");
    log ("Corvale Server Stopped.");
}

std::string EngineServer::httpRequestsInProgress()
{
    // The HTTP thread destroys the server under this lock once it has stopped.
    std::lock_guard<std::mutex> lock (serverMutex);
    // Empty when nothing is under way or the server is gone; otherwise labelled, so "POST /x"
    // becomes "requests under way: POST /x".
    const auto requests = server ? server->requestsInProgress() : std::string();
    return requests.empty() ? requests : "requests under way: " + requests;
}

//==============================================================================
std::vector<NetworkCandidate> EngineServer::enumerateNetworkInterfaces() const
{
    return enumerateCandidates (platform::listIPv4Adapters(),
                                [this] (const std::string& host) { return platform::canConnectTcp (host, port, 50); });
}

std::vector<NetworkCandidate> EngineServer::networkCandidates() const
{
    return usableCandidates (enumerateNetworkInterfaces());
}

nlohmann::json EngineServer::onRemoteTakeReceived (const nlohmann::json& metadata, const std::string& tempAudioPath)
{
    // Counts the transfer for this scope and undoes it even if the commit or the announcement
    // throws, so isBusy sees no stale transfer.
    struct Counted
    {
        std::atomic<int>& count;
        explicit Counted (std::atomic<int>& c) : count (c) { ++count; }
        ~Counted() { --count; }
    } counted { activeTransfers };
    wakeLeaseMonitor(); // a transfer keeps the engine up

    const auto result = commitReceivedTake (metadata, tempAudioPath, recordingsPath);
    announceTake (takeCallback, recentTakeFor (remoteTakeRoute, metadata, result));
    return { { "ok", result.ok }, { "takeId", stringFieldOr (metadata, takefiles::keys::takeId, "") } };
}

bool EngineServer::hasLiveLease()
{
    std::lock_guard<std::mutex> lock (leaseMutex);
    return anyLiveLease (leases, std::chrono::steady_clock::now());
}

std::size_t EngineServer::leaseCount()
{
    std::lock_guard<std::mutex> lock (leaseMutex);
    return leases.size();
}

bool EngineServer::isBusy()
{
    if (activeTransfers > 0)
        return true;
    const auto live = liveMicReceiver.getStatus();
    return live.active || live.isStreaming;
}

void EngineServer::wakeLeaseMonitor()
{
    {
        // Set under leaseMutex so a monitor between its predicate check and its wait cannot miss
        // it.
        std::lock_guard<std::mutex> lock (leaseMutex);
        leaseMonitorWoken = true;
    }
    leaseCondition.notify_all();
}

void EngineServer::runLeaseMonitor()
{
    IdleTracker tracker (std::chrono::steady_clock::now());
    bool idleLogged = false; // once for each idle period
    // An idle engine's monitor sleeps until something can change (see nextMonitorPass).
    std::optional<SteadyTime> nextPass = std::chrono::steady_clock::now() + leaseMonitorInterval;
    while (running)
    {
        bool leaseLive = false;
        std::optional<SteadyTime> leaseExpiry;
        SteadyTime now;
        {
            std::unique_lock<std::mutex> lock (leaseMutex);
            const auto woken = [this] { return leaseMonitorWoken || ! running; };
            // With no planned pass the monitor sleeps until woken or stopped.
            if (nextPass)
                leaseCondition.wait_until (lock, *nextPass, woken);
            else
                leaseCondition.wait (lock, woken);
            // Cleared under the lock, so any wake after this point causes another pass.
            leaseMonitorWoken = false;
            now = std::chrono::steady_clock::now();
            leaseLive = pruneExpiredLeases (leases, now);
            leaseExpiry = firstExpiry (leases);
        }
        bool sessionOpen = false;
        if (remoteSessionHost)
        {
            // Ticked outside leaseMutex, with whether a lease is still live.
            remoteSessionHost->tick (leaseLive);
            sessionOpen = remoteSessionHost->hasSession();
        }
        if (! running)
            return;
        // Busy is checked only with no live lease; a live lease already counts for the tracker.
        const bool busy = ! leaseLive && isBusy();
        const bool idle = tracker.update (now, leaseLive, busy);

        // An open session counts with busy as activity when planning the next wake.
        nextPass = nextMonitorPass (tracker, now, leaseExpiry, sessionOpen || busy);

        if (! idle)
        {
            idleLogged = false;
            continue;
        }
        if (! idleLogged)
            log ("No active Corvale plugin clients; requesting helper shutdown.");
        idleLogged = true;
        // In console mode nobody asks the engine to quit: the monitor keeps pruning and ticking.
        if (shutdownRequestCallback)
        {
            // Called once; the monitor then ends.
            shutdownRequestCallback();
            return;
        }
    }
}
} // namespace corvale
