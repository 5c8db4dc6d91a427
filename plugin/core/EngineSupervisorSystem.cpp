// The supervisor's real surroundings: the engine's HTTP API on loopback, the clocks and
// the platform's process launch.
#include "plugin/core/EngineSupervisor.h"

#include "shared/HttpPaths.h"

#include <httplib.h>

#include <chrono>

namespace corvale
{
namespace
{
constexpr time_t timeoutSeconds = 0;
constexpr time_t timeoutMicroseconds = 600'000;
constexpr std::size_t maxHostNameLength = 127;

httplib::Client makeClient()
{
    httplib::Client client ("127.0.0.1", http::enginePort);
    client.set_connection_timeout (timeoutSeconds, timeoutMicroseconds);
    client.set_read_timeout (timeoutSeconds, timeoutMicroseconds);
    client.set_write_timeout (timeoutSeconds, timeoutMicroseconds);
    return client;
}

EngineSupervisor::HttpReply toReply (const httplib::Result& result)
{
    if (! result)
        return {};
    return { result->status, result->body };
}
} // namespace

EngineSupervisor::Dependencies EngineSupervisor::systemDependencies()
{
    Dependencies deps;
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
    deps.get = [] (const std::string& path)
    {
        auto client = makeClient();
        return toReply (client.Get (path));
    };
    deps.post = [] (const std::string& path, const std::string& body)
    {
        auto client = makeClient();
        return toReply (client.Post (path, body, "application/json"));
    };
    deps.launch = platform::launchDetached;
    deps.modulePath = platform::currentModulePath;
    deps.hostName = platform::hostName (maxHostNameLength);
    deps.processId = platform::currentProcessId();
    return deps;
}
} // namespace corvale
