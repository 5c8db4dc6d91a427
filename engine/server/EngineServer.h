#pragma once

#include "engine/links/LiveMicReceiver.h"
#include "engine/server/DesktopIdentity.h"
#include "engine/server/LeaseMonitor.h"
#include "engine/server/NetworkCandidates.h"
#include "engine/server/Pairing.h"
#include "engine/server/RecentTake.h"

#include <httplib.h>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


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

    // Set before start.
    std::function<void (const std::string&)> logCallback;
    std::function<void (const RecentTake&)> takeCallback;
    std::function<void()> shutdownRequestCallback;

    enum class LeaseMode { renew, remove };

    // HTTP surface; public so the route table stays a flat list of thin handlers.
    httplib::Server::HandlerResponse preRouteRequest (const httplib::Request& request, httplib::Response& response);
    bool authorizeControlRequest (const httplib::Request& request, httplib::Response& response, bool requirePlugin);
    bool requireActiveLocalPlugin (const httplib::Request& request, httplib::Response& response);
    void handleEngineClientLease (const httplib::Request& request, httplib::Response& response, LeaseMode mode);
    void handleStatus (const httplib::Request& request, httplib::Response& response);
    void handleTakeUpload (const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& readContent);
    bool uploadSlotsFull() const;
    void handlePairingInfo (const httplib::Request& request, httplib::Response& response);
    void handlePairingRequestCreate (const httplib::Request& request, httplib::Response& response);
    void handlePairingRequestStatus (const httplib::Request& request, httplib::Response& response);
    void handlePendingPairingRequests (const httplib::Request& request, httplib::Response& response);
    void handlePairingDecision (const httplib::Request& request, httplib::Response& response);
    void handleSessionValidate (const httplib::Request& request, httplib::Response& response);
    void handlePairingPayload (const httplib::Request& request, httplib::Response& response);
    void handlePairConfirm (const httplib::Request& request, httplib::Response& response);
    void handleLiveStatus (const httplib::Request& request, httplib::Response& response);
    void handleLivePing (const httplib::Request& request, httplib::Response& response);
    void handleLiveHeartbeat (const httplib::Request& request, httplib::Response& response);
    void handleLiveStartSession (const httplib::Request& request, httplib::Response& response);
    void handleLiveStopSession (const httplib::Request& request, httplib::Response& response);
    void handleRemoteStatus (const httplib::Request& request, httplib::Response& response);
    void handleRemoteCommand (const httplib::Request& request, httplib::Response& response);

private:
    void loadOrCreateIdentity();
    void saveIdentity() const;
    void runHttpThread();
    void runLeaseMonitor();
    void registerRoutes (httplib::Server& http);
    bool hasLiveLease();
    bool isBusy();
    void forwardLiveMicLog (const std::string& line) const;

    std::string ringFilePath;
    DesktopIdentity identity;
    std::string configFolder;
    std::string recordingsPath;
    int port;
    bool bluetoothEnabled = true;

    std::atomic<bool> running { false };
    std::atomic<bool> serverReady { false };
    std::atomic<bool> bindFailed { false };
    std::atomic<bool> httpThreadDone { true };
    std::atomic<int> activeTransfers { 0 };

    std::mutex serverMutex; // guards `server` between the HTTP thread and stop()
    std::unique_ptr<httplib::Server> server;
    std::thread httpThread, bluetoothThread, leaseThread, discoveryThread;

    std::mutex startMutex;
    std::condition_variable startCondition;

    std::mutex leaseMutex;
    std::condition_variable leaseCondition;
    LeaseMap leases;

    std::mutex pairingMutex;
    PairingRequestMap pairingRequests;
    PairingAttemptMap pairingAttempts;
    std::atomic<bool> discoveryRunning { false };

    LiveMicReceiver liveMicReceiver;
    // Made on the HTTP thread before the bind; goes before the receiver it refers to.
    std::unique_ptr<RemoteSessionHost> remoteSessionHost;
    // Made after the host and destroyed before it: its worker drives the host.
    std::unique_ptr<SignalingClient> signalingClient;
};
} // namespace corvale
