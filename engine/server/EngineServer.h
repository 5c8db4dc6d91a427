// EngineServer, the engine program's one owner object, and the HTTP surface its route table lists.
#pragma once

#include "engine/links/LiveMicReceiver.h"
#include "engine/server/DesktopIdentity.h"
#include "engine/server/HttpServer.h"
#include "engine/server/LeaseMonitor.h"
#include "engine/server/LiveMicRoutes.h"
#include "engine/server/NetworkCandidates.h"
#include "engine/server/PairingRoutes.h"
#include "engine/server/RecentTake.h"
#include "engine/server/RouteTable.h"
#include "engine/server/TakeUploadRoute.h"
#include "platform/SocketWait.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace juce
{
class DatagramSocket;
}

namespace corvale
{
class RemoteSessionHost;
class SignalingClient;

// The engine's one owner object: identity, recordings folder, HTTP API, leases and the
// links that later join (live mic, remote sessions, discovery, Bluetooth).
class EngineServer
{
public:
    explicit EngineServer (std::string ringFilePath);
    ~EngineServer();

    EngineServer (const EngineServer&) = delete;
    EngineServer& operator= (const EngineServer&) = delete;

    bool start();
    void stop();

    void log (const std::string& line) const;

    void setBluetoothEnabled (bool enabled) { bluetoothEnabled = enabled; }
    const DesktopIdentity& getIdentity() const { return identity; }
    const std::string& getRecordingsPath() const { return recordingsPath; }
    int getPort() const { return port; }

    std::vector<NetworkCandidate> enumerateNetworkInterfaces() const;
    std::vector<NetworkCandidate> networkCandidates() const;
    std::string buildPairingPayload() const;

    // A take finished by a remote session: commit it and announce it.
    nlohmann::json onRemoteTakeReceived (const nlohmann::json& metadata, const std::string& tempAudioPath);
    RemoteSessionHost* getRemoteSessionHost() const { return remoteSessionHost.get(); }
    // The lease monitor looks again at once: something it waits for has begun.
    void wakeLeaseMonitor();

    // Set before start.
    std::function<void (const std::string&)> logCallback;
    TakeCallback takeCallback;
    std::function<void()> shutdownRequestCallback;

    // The pre-routing filter: a reply refuses the request before any route runs.
    std::optional<HttpReply> preRouteRequest (const HttpRequest& request);
    // The routes as the server is given them, each guarded by its access rule; a test may
    // call them without a server.
    std::vector<HttpRoute> httpRoutes() const;
    // One row per route: method, path, access rule and the route group's method (HttpRoutes.cpp).
    // Tests walk it, so that a new row is checked without being listed again.
    std::vector<EngineRoute> routeTable();

private:
    void loadOrCreateIdentity();
    void saveIdentity() const;
    // The HTTP thread's remote session host (given the receiver, the recordings folder, the
    // remote take callback and the ring file's folder) and its signalling client.
    std::unique_ptr<RemoteSessionHost> makeRemoteSessionHost();
    std::unique_ptr<SignalingClient> makeSignalingClient();
    void runHttpThread();
    void stopHttpThread();
    // For a stop that cannot finish: what the HTTP server still serves.
    std::string httpRequestsInProgress();
    void runLeaseMonitor();
    enum class LeaseMode { renew, remove };
    void handleEngineClientLease (const HttpRequest& request, HttpReply& response, LeaseMode mode);
    void handleStatus (const HttpRequest& request, HttpReply& response);
    void handleRemoteStatus (const HttpRequest& request, HttpReply& response);
    void handleRemoteCommand (const HttpRequest& request, HttpReply& response);
    bool hasLiveLease();
    // Every lease the monitor has not yet dropped, however old.
    std::size_t leaseCount();
    bool isBusy();
    void forwardLiveMicLog (const std::string& line) const;
    bool startDiscovery();
    void stopDiscovery();
    void runDiscoveryResponder();
    void runBluetoothListener();

    std::string ringFilePath;
    DesktopIdentity identity;
    std::string configPath; // the identity file
    std::string recordingsPath;
    int port;
    bool bluetoothEnabled = true;

    std::atomic<bool> running { false };
    std::atomic<bool> serverReady { false };
    std::atomic<bool> bindFailed { false };
    std::atomic<int> activeTransfers { 0 };

    std::mutex serverMutex; // guards `server` between the HTTP thread and stop()
    std::condition_variable serverStopCondition; // wakes the HTTP thread when stop() clears running
    std::unique_ptr<HttpServer> server;
    std::thread httpThread, bluetoothThread, leaseThread, discoveryThread;

    std::mutex startMutex;
    std::condition_variable startCondition;

    std::mutex leaseMutex;
    std::condition_variable leaseCondition;
    bool leaseMonitorWoken = false; // under leaseMutex
    LeaseMap leases;

    PairingRoutes pairingRoutes; // with the pairing requests and their lock
    TakeUploadRoute takeUploadRoute;

    std::atomic<bool> discoveryRunning { false };
    std::unique_ptr<juce::DatagramSocket> discoverySocket;
    platform::SocketWait discoveryWait;

    LiveMicReceiver liveMicReceiver;
    LiveMicRoutes liveMicRoutes;
    // Made on the HTTP thread before the bind; goes before the receiver it refers to.
    std::unique_ptr<RemoteSessionHost> remoteSessionHost;
    // Made after the host and destroyed before it: its worker drives the host.
    std::unique_ptr<SignalingClient> signalingClient;

    const AccessFacts accessFacts { identity, [this] { return hasLiveLease(); } };
    const std::vector<EngineRoute> routes;
};
} // namespace corvale
