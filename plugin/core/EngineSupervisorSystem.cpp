// The supervisor's real surroundings: the engine's HTTP API on loopback, the clocks and
// the platform's process launch.
#include "plugin/core/EngineSupervisor.h"

#include "platform/ComputerName.h"
#include "platform/CurrentProcess.h"
#include "shared/HttpPaths.h"

#include <chrono>

namespace corvale
{
namespace
{
constexpr std::size_t maxHostNameLength = 127;

// An aliasing shared_ptr with an empty owner has no control block, so it points at the cancel
// without ever freeing it.
EngineSupervisor::HttpReply exchangeWithEngine (EngineRequest request, const EngineCancel& cancel)
{
    // The caller keeps the cancel alive for the exchange: no ownership to share.
    request.cancel = std::shared_ptr<const EngineCancel> (std::shared_ptr<void>(), &cancel);
    EngineHttpLimits limits;
    // The supervisor's own limits replace the defaults: 600 ms to connect and for each read and
    // write, 3000 ms for the whole exchange.
    limits.connect = limits.readWrite = std::chrono::milliseconds (EngineSupervisor::exchangeTimeoutMs);
    limits.deadline = std::chrono::milliseconds (EngineSupervisor::exchangeDeadlineMs);
    const auto reply = sendEngineRequest (request, http::enginePort, limits);
    // A reply cut short by the size cap, the deadline or the cancel counts as no answer. The
    // caller then tells a cancel from a failure by its cancel flag.
    if (reply.status == 0 || reply.truncated)
        return {};
    return { reply.status, reply.body };
}
} // namespace

EngineSupervisor::Dependencies EngineSupervisor::systemDependencies()
{
    Dependencies deps;
    // The steady clock never steps backwards, as scheduling requires; wall time is only for
    // display.
    deps.monotonicMs = []
    {
        using namespace std::chrono;
        return static_cast<std::int64_t> (duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count());
    };
    deps.wallClockMs = []
    {
        using namespace std::chrono;
        return static_cast<std::int64_t> (duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count());
    };
    // Brace-initialised as method, path, body; maxBodyBytes stays 0, so the transport's own cap
    // applies.
    deps.get = [] (const std::string& path, const EngineCancel& cancel) { return exchangeWithEngine ({ "GET", path, {} }, cancel); };
    deps.post = [] (const std::string& path, const std::string& body, const EngineCancel& cancel)
    { return exchangeWithEngine ({ "POST", path, body }, cancel); };
    deps.launch = platform::launchDetached;
    deps.modulePath = platform::currentModulePath;
    // The host name is capped at 127 characters.
    deps.hostName = platform::hostName (maxHostNameLength);
    deps.processId = platform::currentProcessId();
    return deps;
}
} // namespace corvale
