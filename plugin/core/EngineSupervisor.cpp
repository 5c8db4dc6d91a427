// The supervisor's worker: its passes, the exchanges with the engine and the launch.
#include "plugin/core/EngineSupervisor.h"

#include "platform/BundledProgram.h"
#include "platform/ThreadName.h"
#include "platform/ThreadScheduling.h"
#include "shared/HttpPaths.h"
#include "shared/Version.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <string_view>
#include <utility>

namespace corvale
{
namespace
{
namespace fs = std::filesystem;

constexpr const char engineFileName[] = "Corvale Engine";

// A random version-4 UUID as 32 lowercase hexadecimal digits.
std::string makeClientId()
{
    // Each byte takes the low 8 bits of its own draw from the random device, so the 16 bytes come
    // from 16 separate draws.
    std::random_device source;
    unsigned char bytes[16];
    for (auto& byte : bytes)
        byte = static_cast<unsigned char> (source() & 0xff);
    // Byte 6 gets 0100 in its high nibble, the UUID version 4 field; for example, 0xa7 becomes
    // 0x47.
    bytes[6] = static_cast<unsigned char> ((bytes[6] & 0x0f) | 0x40);
    // Byte 8 gets 10 in its top two bits, the RFC 4122 variant; for example, 0xff becomes 0xbf.
    bytes[8] = static_cast<unsigned char> ((bytes[8] & 0x3f) | 0x80);

    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes)
    {
        // High nibble first, two digits per byte, so 16 bytes give exactly 32 characters.
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}
} // namespace

// A function-local static: it is built on the first call, once, even when several threads call at
// the same time.
EngineSupervisor& EngineSupervisor::getInstance()
{
    // Destroyed at module unload or process exit; by then the last release has unregistered.
    static EngineSupervisor instance (systemDependencies());
    return instance;
}

// The client id is made once per supervisor, so every register, heartbeat and unregister from this
// process carries the same id.
EngineSupervisor::EngineSupervisor (Dependencies dependencies)
    : deps (std::move (dependencies)), clientId (makeClientId())
{
    // The path is looked up here so that getStatus can show it before any launch; launchHelper
    // looks it up again at each launch.
    helperPath = findEngineExecutable (deps.modulePath ? deps.modulePath() : std::string());
    // With startWorker false there is no thread, and nothing runs until a caller invokes runOnce
    // itself.
    if (deps.startWorker)
        worker = std::thread ([this]
        {
            platform::nameCurrentThread ("CorvaleEngSuper");
            // The first instance may come from a host's real-time thread (a prepareToPlay),
            // whose policy a new thread inherits, and the launch hands it on to the engine.
            platform::useOrdinaryScheduling();
            run();
        });
}

EngineSupervisor::~EngineSupervisor()
{
    {
        // The quit flag is set and the exchange in flight is raised under the same lock that
        // exchange() takes to publish its cancel. So the worker either sees the quit before it
        // sends, or its request is ended here.
        std::lock_guard<std::mutex> lock (supervisorMutex);
        quitRequested = true;
        if (runningRequest != nullptr)
            runningRequest->raise();
    }
    wakeCondition.notify_all();
    // No request from here: at exit the HTTP library's own statics may already be gone.
    if (worker.joinable())
        worker.join();
}

std::string EngineSupervisor::getStateText (std::int32_t value)
{
    // unavailable has no case, so it and any value outside the enum read "Engine Unavailable".
    switch (value)
    {
        case notRequested: return "Not requested";
        case starting: return "Starting Engine...";
        case connected: return "Engine Connected";
        case stopping: return "Stopping Engine...";
        default: break;
    }
    return "Engine Unavailable";
}

std::string EngineSupervisor::launchErrorText (int error)
{
    return "Linux could not start the bundled engine (error " + std::to_string (error) + ").";
}

std::string EngineSupervisor::portTakenText()
{
    return "Port " + std::to_string (http::enginePort) + " is used by another app. Quit that app, then retry.";
}

std::string EngineSupervisor::findEngineExecutable (const std::string& moduleFile)
{
    return platform::findBundledProgram (moduleFile, engineFileName);
}

void EngineSupervisor::addClient (bool immediate)
{
    // Counted before the lock, so a concurrent removeClient or exchange already sees this client.
    const auto previous = clientCount.fetch_add (1);
    {
        std::lock_guard<std::mutex> lock (supervisorMutex);
        // A prepared client is served after 1500 ms, an immediate one at once. The earliest due
        // time wins. For example, with dueTime at 10,000, an immediate client added at 9,000 moves
        // it to 9,000. A client added while the count was zero always resets it.
        const auto due = deps.monotonicMs() + (immediate ? 0 : preparedDelayMs);
        if (previous == 0 || dueTime == 0 || due < dueTime)
            dueTime = due;
        // The worker may be sending an unregister at this moment; the state shows that the engine
        // is wanted again.
        if (state == stopping)
            state = starting;
    }
    wakeCondition.notify_all();
}

void EngineSupervisor::removeClient()
{
    auto count = clientCount.load();
    // The decrement happens only while the count is above zero, so an extra removeClient leaves it
    // at zero. Afterwards `count` holds the value from before this call's decrement.
    while (count > 0 && ! clientCount.compare_exchange_weak (count, count - 1))
    {
    }

    // 1 means this call took the count to zero. The count is checked again under the lock because
    // an addClient may have come in meanwhile, and the unregister itself is never cancelled here.
    if (count == 1)
    {
        std::lock_guard<std::mutex> lock (supervisorMutex);
        releaseRequested = true;
        if (runningRequest != nullptr && runningRequestReleasable && clientCount.load() == 0)
            runningRequest->raise();
    }
    wakeCondition.notify_all();
}

void EngineSupervisor::requestRestart()
{
    {
        std::lock_guard<std::mutex> lock (supervisorMutex);
        resetRequested = true;
        // Due now, so the next pass serves clients at once; beginPass clears the attempts and the
        // error.
        dueTime = deps.monotonicMs();
    }
    wakeCondition.notify_all();
}

EngineSupervisor::Status EngineSupervisor::getStatus() const
{
    std::lock_guard<std::mutex> lock (supervisorMutex);
    return { state, getStateText (state), helperPath, clientId, launchText, lastError, lastHeartbeatMs };
}

void EngineSupervisor::setState (State newState, const std::string& text)
{
    std::lock_guard<std::mutex> lock (supervisorMutex);
    state = newState;
    if (! text.empty())
        lastError = text;
}

void EngineSupervisor::run()
{
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock (supervisorMutex);
            // A pass runs after every wake, whether it came from a timeout or from a flag, so
            // probes and heartbeats advance at least every tickMs.
            wakeCondition.wait_for (lock, std::chrono::milliseconds (tickMs), [this]
                                    { return quitRequested || resetRequested || releaseRequested; });
            if (quitRequested)
                break;
        }
        runOnce();
    }
}

void EngineSupervisor::runOnce()
{
    const auto due = beginPass();
    const auto now = deps.monotonicMs();
    if (clientCount.load() > 0 && now >= due)
        serveClients (now);
    // Also when the last client left during the exchange above: it unregisters at once.
    if (clientCount.load() == 0)
        release();
}

std::int64_t EngineSupervisor::beginPass()
{
    std::lock_guard<std::mutex> lock (supervisorMutex);
    // Cleared, or the wait predicate would keep returning at once and the worker would spin.
    releaseRequested = false;
    if (resetRequested)
    {
        nextAttemptTime = 0;
        launchAttempts = 0;
        lastError.clear();
        resetRequested = false;
    }
    return dueTime;
}

void EngineSupervisor::serveClients (std::int64_t now)
{
    if (registered)
        sendHeartbeat (now);
    else if (now >= nextAttemptTime)
        probeOnce (now);
}

void EngineSupervisor::sendHeartbeat (std::int64_t now)
{
    {
        std::lock_guard<std::mutex> lock (supervisorMutex);
        // Heartbeats go out only while the state is connected.
        if (state != connected)
            return;
    }
    if (now < nextHeartbeatTime)
        return;

    if (postClientRequest (http::engineClientsHeartbeat))
    {
        heartbeatFailures = 0;
        nextHeartbeatTime = now + heartbeatMs;
        std::lock_guard<std::mutex> lock (supervisorMutex);
        lastHeartbeatMs = deps.wallClockMs();
    }
    else if (lastRequestCancelled())
    {
        // Ended by the release, not by the engine: no failure.
    }
    else if (++heartbeatFailures >= heartbeatFailuresAllowed)
    {
        heartbeatFailures = 0;
        registered = false;
        setState (starting, errorConnectionLost);
        nextAttemptTime = now;
    }
    else
    {
        nextHeartbeatTime = now + heartbeatRetryMs;
    }
}

void EngineSupervisor::probeOnce (std::int64_t now)
{
    setState (starting, {});
    // The probe reports starting first, so the status shows the attempt while its exchanges run.
    if (probeAndRegister())
        becomeConnected (now);
    else if (! lastRequestCancelled())
        probeFailed (now);
    // A probe the last release ended is no failure: there is nothing to launch for.
}

void EngineSupervisor::becomeConnected (std::int64_t now)
{
    registered = true;
    launchAttempts = 0;
    heartbeatFailures = 0;
    nextHeartbeatTime = now + heartbeatMs;
    std::lock_guard<std::mutex> lock (supervisorMutex);
    state = connected;
    lastError.clear();
    lastHeartbeatMs = deps.wallClockMs();
}

// The first failed probe of a cycle launches the engine; the last one ends the cycle with
// the error seen, and the next cycle begins after a pause.
void EngineSupervisor::probeFailed (std::int64_t now)
{
    // Only the first failure of a cycle launches. The result of launchHelper is not checked here;
    // its lastError is what the cycle ends with.
    if (launchAttempts == 0)
        launchHelper();

    // With probesPerCycle at 10 and retryMs at 1000, one cycle is one launch and about 9 s of
    // probes. Then the state is unavailable for a 5000 ms pause.
    if (++launchAttempts < probesPerCycle)
    {
        nextAttemptTime = now + retryMs;
        return;
    }

    std::string error;
    {
        std::lock_guard<std::mutex> lock (supervisorMutex);
        error = lastError.empty() ? std::string (errorNotReady) : lastError;
    }
    setState (unavailable, error);
    launchAttempts = 0;
    nextAttemptTime = now + cyclePauseMs;
}

void EngineSupervisor::release()
{
    // A cancelled register may still have reached the engine, so it is unregistered as well.
    // removeClient does not cancel this unregister, but the destructor does.
    if (registered || registerCancelled)
    {
        setState (stopping, {});
        postClientRequest (http::engineClientsUnregister);
    }
    registered = false;
    registerCancelled = false;
    std::lock_guard<std::mutex> lock (supervisorMutex);
    state = notRequested;
    // Zero marks no due time, so the next addClient sets its own.
    dueTime = 0;
    launchAttempts = 0;
}

EngineSupervisor::HttpReply EngineSupervisor::exchange (const char* path, const std::string* jsonBody)
{
    auto cancel = std::make_shared<EngineCancel>();
    // Set before the check below, so a request refused there also reads as cancelled to
    // lastRequestCancelled.
    lastCancel = cancel;
    const bool releasable = std::string_view (path) != http::engineClientsUnregister;
    {
        std::lock_guard<std::mutex> lock (supervisorMutex);
        // Checked under the lock that removeClient and the destructor raise under: a release
        // either stops the request here or raises the published cancel.
        if (quitRequested || (releasable && clientCount.load() == 0))
        {
            cancel->raise();
            return {};
        }
        runningRequest = cancel;
        runningRequestReleasable = releasable;
    }
    auto reply = jsonBody != nullptr ? deps.post (path, *jsonBody, *cancel) : deps.get (path, *cancel);
    std::lock_guard<std::mutex> lock (supervisorMutex);
    runningRequest.reset();
    return reply;
}

bool EngineSupervisor::lastRequestCancelled() const
{
    return lastCancel != nullptr && lastCancel->isRaised();
}

bool EngineSupervisor::probeAndRegister()
{
    const auto reply = exchange (http::status, nullptr);
    if (reply.status != 200)
        return false;

    // Parsed without exceptions; text that is not JSON gives a discarded value, which is not an
    // object.
    const auto body = nlohmann::json::parse (reply.body, nullptr, false);
    if (body.is_object())
    {
        const auto app = body.find ("app");
        if (app != body.end() && app->is_string() && app->get<std::string>() == "Corvale")
        {
            const bool ok = postClientRequest (http::engineClientsRegister);
            registerCancelled = ! ok && lastRequestCancelled();
            return ok;
        }
    }

    // A 200 reply that is not the engine's status object means some other program holds the port.
    std::lock_guard<std::mutex> lock (supervisorMutex);
    lastError = portTakenText();
    return false;
}

std::string EngineSupervisor::clientRequestBody() const
{
    // nlohmann's objects keep their keys in ascending order, as the engine expects.
    return nlohmann::json {
        { "clientId", clientId },
        { "hostName", deps.hostName },
        { "pluginVersion", std::string (productVersion) },
        { "processId", deps.processId },
    }.dump();
}

bool EngineSupervisor::postClientRequest (const char* path)
{
    const auto reply = postJson (path, clientRequestBody());
    if (reply.empty())
        return false;
    const auto body = nlohmann::json::parse (reply, nullptr, false);
    if (! body.is_object())
        return false;
    const auto ok = body.find ("ok");
    // True only for a 200 reply whose body is a JSON object with a boolean "ok" set to true.
    return ok != body.end() && ok->is_boolean() && ok->get<bool>();
}

std::string EngineSupervisor::postJson (const char* path, const std::string& body)
{
    const auto reply = exchange (path, &body);
    return reply.status == 200 ? reply.body : std::string();
}

bool EngineSupervisor::launchHelper()
{
    const auto path = findEngineExecutable (deps.modulePath ? deps.modulePath() : std::string());
    {
        std::lock_guard<std::mutex> lock (supervisorMutex);
        helperPath = path;
    }

    std::error_code ec;
    // The error_code overload reports failures through `ec` instead of throwing; a missing path
    // counts as a missing helper.
    if (path.empty() || ! fs::is_regular_file (path, ec))
    {
        std::lock_guard<std::mutex> lock (supervisorMutex);
        launchText = launchMissing;
        lastError = errorMissing;
        return false;
    }

    // The engine starts in its own folder as its working directory.
    const auto result = deps.launch (path, { "--plugin-managed", "--disable-bluetooth" },
                                     fs::path (path).parent_path().string());

    std::lock_guard<std::mutex> lock (supervisorMutex);
    if (result.helperMissing)
    {
        launchText = launchMissing;
        lastError = errorMissing;
        return false;
    }
    // A failed start records the platform's error code in lastError.
    launchText = result.started ? launchStarted : launchFailed;
    if (! result.started)
        lastError = launchErrorText (result.error);
    return result.started;
}
} // namespace corvale
