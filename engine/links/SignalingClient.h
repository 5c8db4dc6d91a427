// The engine's side of the rooms service for remote sessions: the room published over HTTPS,
// its singers listed, the producer's decision and the approved singer's answer carried
// between the service and the RemoteSessionHost, and the refusals the producer sees.
#pragma once

#include "engine/links/SignalingError.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace corvale
{
class RemoteSessionHost;

struct SignalingCommand
{
    std::string name; // "create", "decision" or "end"
    std::string requestId;
    bool approved = false;
};

// The rooms API over HTTPS: POST of `body` to the signalling base URL + `endpoint`. Raises
// SignalingError with the producer's text, never one that quotes the service's bytes. Calls
// end within 5 s ("rooms/end": 2 s), whatever the service does.
nlohmann::json httpsPostJson (const std::string& endpoint, const nlohmann::json& body);
// The same against another base URL (the check of the base URL included). Setting `cancel`
// ends a call under way within about a second.
nlohmann::json httpsPostJsonTo (const std::string& baseUrl, const std::string& endpoint, const nlohmann::json& body,
                                const std::atomic<bool>* cancel = nullptr);

// Publishes a room for a remote session, lists the singers who join it and carries the
// producer's decision and the approved singer's answer between the service and the host.
// One worker thread does all the service and host work; the routes only queue commands and
// copy the published status.
class SignalingClient
{
public:
    using Transport = std::function<nlohmann::json (const std::string& endpoint, const nlohmann::json& body)>;

    // Tests bring their own clocks; empty ones are the system's.
    struct Clocks
    {
        std::function<std::chrono::steady_clock::time_point()> monotonic;
        std::function<std::int64_t()> wallMs; // ms since 1970
    };

    SignalingClient (RemoteSessionHost& host, std::string desktopId, std::string desktopName, Transport transport = {},
                     bool useStunServer = true, Clocks clocks = {});
    ~SignalingClient();

    SignalingClient (const SignalingClient&) = delete;
    SignalingClient& operator= (const SignalingClient&) = delete;

    nlohmann::json create();
    // Raises std::invalid_argument "Invalid request" or SignalingError "Busy"; changes nothing then.
    nlohmann::json decide (const std::string& requestId, bool approved);
    nlohmann::json end();
    nlohmann::json status();

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Drops what was queued: a new code or the end supersedes every earlier command.
    nlohmann::json replaceCommands (const char* command, const char* shownState);
    void run();
    void runPass (bool& stop);
    void handleCommand (const SignalingCommand& command, TimePoint now);
    void advance (TimePoint now);
    void fail (const std::string& text);
    void publish();
    void closeRoom();
    nlohmann::json postJson (const std::string& endpoint, const nlohmann::json& body);
    nlohmann::json roomCredentials() const;
    bool hasRoom() const { return ! room.empty(); }

    RemoteSessionHost& host;
    std::string desktopId;
    std::string desktopName;
    Transport transport;
    bool useStunServer;
    Clocks clocks;

    std::mutex mutex;
    std::condition_variable wakeCondition;
    std::deque<SignalingCommand> commands;
    bool stopRequested = false;
    // Cuts a call under way short when the engine stops, so the room's end fits in the stop's time.
    std::atomic<bool> stopping { false };
    nlohmann::json state;

    // The worker's own; no other thread touches these.
    nlohmann::json room = nlohmann::json::object();
    nlohmann::json requests = nlohmann::json::array();
    std::string producerKey;
    std::string code;
    std::string selectedRequestId;
    std::string error;
    std::string localState = "idle";
    bool answerApplied = false;
    bool connectedReported = false;
    bool settled = false; // published with nothing left to advance until the next command
    TimePoint startedAt {};
    TimePoint nextPollAt {};

    std::thread worker; // last: starts once everything above exists
};
} // namespace corvale
