// The process-wide supervisor that keeps the engine running and leased while a processor wants it.
#pragma once

#include "platform/DetachedLaunch.h"
#include "plugin/core/EngineHttpClient.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvale
{
// Keeps the engine program running while any processor in this host process wants it:
// finds a running engine or starts the bundled one, registers this process as an engine
// client and keeps the lease alive with heartbeats. It never stops the engine; the
// engine ends itself once no client holds a lease. One per host process.
class EngineSupervisor
{
public:
    enum State : std::int32_t
    {
        notRequested = 0,
        starting = 1,
        connected = 2,
        unavailable = 3,
        stopping = 4
    };

    struct Status
    {
        std::int32_t state = notRequested;
        std::string stateText;
        std::string helperPath;
        std::string clientId;
        std::string launchText;
        std::string lastError;
        std::int64_t lastHeartbeatMs = 0;
    };

    struct HttpReply
    {
        int status = 0; // 0: nothing answered
        std::string body;
    };

    // Everything the supervisor takes from outside, so tests can drive it with their own.
    struct Dependencies
    {
        // Schedules probes, retries and heartbeats; must never step backwards.
        std::function<std::int64_t()> monotonicMs;
        // Only for the last-heartbeat time shown to the producer.
        std::function<std::int64_t()> wallClockMs;
        // Each exchange ends by its own deadline, or at once when `cancel` is raised.
        std::function<HttpReply (const std::string& path, const EngineCancel& cancel)> get;
        std::function<HttpReply (const std::string& path, const std::string& jsonBody, const EngineCancel& cancel)> post;
        std::function<platform::LaunchResult (const std::string& executable,
                                              const std::vector<std::string>& arguments,
                                              const std::string& workingFolder)> launch;
        std::function<std::string()> modulePath;
        std::string hostName;
        int processId = 0;
        bool startWorker = true;
    };

    static Dependencies systemDependencies();
    static EngineSupervisor& getInstance();

    explicit EngineSupervisor (Dependencies dependencies);
    ~EngineSupervisor();

    void addClient (bool immediate);
    // Never waits: the last client's release cancels the worker's probe, register or
    // heartbeat in flight and wakes it to unregister. The destructor (module unload,
    // process exit) cancels whatever still runs, the unregister too, and sends nothing of
    // its own; the lease then lapses in the engine.
    void removeClient();
    void requestRestart();

    Status getStatus() const;
    std::int32_t getClientCount() const { return clientCount.load(); }
    static std::string getStateText (std::int32_t state);

    // The engine executable that belongs to the plug-in module at `moduleFile`.
    static std::string findEngineExecutable (const std::string& moduleFile);

    // One pass of the worker after its wait; tests without a worker call it directly.
    void runOnce();

    static constexpr int tickMs = 250;
    static constexpr std::int64_t preparedDelayMs = 1500;
    static constexpr std::int64_t retryMs = 1000;
    static constexpr int probesPerCycle = 10;
    static constexpr std::int64_t cyclePauseMs = 5000;
    static constexpr std::int64_t heartbeatMs = 2000;
    static constexpr std::int64_t heartbeatRetryMs = 500;
    static constexpr int heartbeatFailuresAllowed = 3;
    // Each exchange with the engine: 600 ms to connect and for every read and write, and
    // 3 s for all of it, so an engine that trickles cannot hold the worker.
    static constexpr int exchangeTimeoutMs = 600;
    static constexpr int exchangeDeadlineMs = 3000;

    static constexpr const char* launchStarted = "Bundled helper process started";
    static constexpr const char* launchFailed = "Helper launch failed";
    static constexpr const char* launchMissing = "Bundled helper is missing";
    static constexpr const char* errorMissing = "Copy the complete Corvale.vst3 folder, including Contents/Helpers.";
    static constexpr const char* errorNotReady = "The engine did not become ready in time.";
    static constexpr const char* errorConnectionLost = "Engine connection was lost; reconnecting.";
    static std::string launchErrorText (int error);
    static std::string portTakenText();

private:
    void run();
    // The phases of one pass: take a restart request, then serve the clients (heartbeat
    // while registered, else a probe), and unregister once none is left.
    std::int64_t beginPass();
    void serveClients (std::int64_t now);
    void sendHeartbeat (std::int64_t now);
    void probeOnce (std::int64_t now);
    void becomeConnected (std::int64_t now);
    void probeFailed (std::int64_t now);
    void release();
    void setState (State newState, const std::string& text);
    bool probeAndRegister();
    bool postClientRequest (const char* path);
    std::string postJson (const char* path, const std::string& body);
    // One exchange the quit or the last release can cancel; nothing once quit is asked.
    HttpReply exchange (const char* path, const std::string* jsonBody);
    bool lastRequestCancelled() const;
    std::string clientRequestBody() const;
    bool launchHelper();

    Dependencies deps;

    mutable std::mutex supervisorMutex;
    std::condition_variable wakeCondition;
    std::atomic<std::int32_t> clientCount { 0 };
    bool quitRequested = false;
    bool resetRequested = false;
    bool releaseRequested = false; // the last client left: unregister without the 250 ms wait
    // The worker's exchange in flight, and whether the last release may cancel it (the
    // unregister itself it may not).
    std::shared_ptr<EngineCancel> runningRequest;
    bool runningRequestReleasable = false;
    std::int64_t dueTime = 0;
    State state = notRequested;
    std::string helperPath;
    std::string clientId;
    std::string launchText;
    std::string lastError;
    std::int64_t lastHeartbeatMs = 0;

    // Worker only.
    bool registered = false;
    bool registerCancelled = false; // the engine may have taken a register it never answered
    std::shared_ptr<EngineCancel> lastCancel;
    std::int32_t launchAttempts = 0;
    std::int32_t heartbeatFailures = 0;
    std::int64_t nextAttemptTime = 0;
    std::int64_t nextHeartbeatTime = 0;

    std::thread worker;
};
} // namespace corvale
