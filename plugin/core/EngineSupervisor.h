#pragma once

#include "platform/PluginProcess.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
        std::function<HttpReply (const std::string& path)> get;
        std::function<HttpReply (const std::string& path, const std::string& jsonBody)> post;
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
    // The last client's release waits up to `releaseWaitMs` for the worker to finish a
    // request in flight and unregister; after that the lease lapses on its own. So no
    // HTTP is left to run from the static destructor at process exit.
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
    static constexpr int releaseWaitMs = 2000;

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
    void runPass();
    void setState (State newState, const std::string& text);
    bool probeAndRegister();
    bool postClientRequest (const char* path);
    std::string postJson (const char* path, const std::string& body);
    std::string clientRequestBody() const;
    bool launchHelper();

    Dependencies deps;

    mutable std::mutex supervisorMutex;
    std::condition_variable wakeCondition;
    std::condition_variable releaseCondition;
    // A release asks the worker for one pass; the worker answers with the serial it handled.
    std::uint64_t releaseSerial = 0;
    std::uint64_t releasedSerial = 0;
    // A release that timed out: the registration is dropped without an unregister.
    bool releaseAbandoned = false;
    std::atomic<std::int32_t> clientCount { 0 };
    bool quitRequested = false;
    bool resetRequested = false;
    std::int64_t dueTime = 0;
    State state = notRequested;
    std::string helperPath;
    std::string clientId;
    std::string launchText;
    std::string lastError;
    std::int64_t lastHeartbeatMs = 0;

    // Worker only.
    bool registered = false;
    std::int32_t launchAttempts = 0;
    std::int32_t heartbeatFailures = 0;
    std::int64_t nextAttemptTime = 0;
    std::int64_t nextHeartbeatTime = 0;

    std::thread worker;
};
} // namespace corvale
