#include "plugin/core/EngineHttpClient.h"

#include "platform/BrokenPipeGuard.h"
#include "shared/HttpPaths.h"

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvale
{
namespace
{
std::pair<time_t, time_t> split (std::chrono::milliseconds ms)
{
    return { static_cast<time_t> (ms.count() / 1000), static_cast<time_t> ((ms.count() % 1000) * 1000) };
}

// Calls Client::stop() from the deadline or the cancel on until the exchange has ended:
// one call may land before the socket exists and do nothing, so it repeats.
class Watchdog
{
public:
    Watchdog (httplib::Client& clientToStop, std::chrono::steady_clock::time_point deadlineAt, const EngineCancel* cancel)
        : client (clientToStop), deadline (deadlineAt)
    {
        if (cancel != nullptr)
            hook = std::make_unique<EngineCancel::Hook> (*cancel, [this]
            {
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    cancelled = true;
                }
                condition.notify_all();
            });
        thread = std::thread ([this] { run(); });
    }

    ~Watchdog()
    {
        hook.reset(); // before the lock: a raise may be running the hook, which takes it
        {
            const std::lock_guard<std::mutex> lock (mutex);
            finished = true;
        }
        condition.notify_all();
        thread.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock (mutex);
        condition.wait_until (lock, deadline, [this] { return finished || cancelled; });
        while (! finished)
        {
            client.stop();
            condition.wait_for (lock, std::chrono::milliseconds (20), [this] { return finished; });
        }
    }

    httplib::Client& client;
    const std::chrono::steady_clock::time_point deadline;
    std::mutex mutex;
    std::condition_variable condition;
    bool finished = false;
    bool cancelled = false;
    std::unique_ptr<EngineCancel::Hook> hook;
    std::thread thread;
};
} // namespace

void EngineCancel::raise()
{
    if (raised.exchange (true))
        return;
    // Under the lock, so a hook's owner cannot go away while its hook runs.
    const std::lock_guard<std::mutex> lock (mutex);
    for (auto& onRaise : hooks)
        onRaise();
}

EngineCancel::Hook::Hook (const EngineCancel& cancel, std::function<void()> onRaise) : owner (cancel)
{
    {
        const std::lock_guard<std::mutex> lock (owner.mutex);
        entry = owner.hooks.end();
        if (! owner.raised)
        {
            entry = owner.hooks.insert (owner.hooks.end(), std::move (onRaise));
            return;
        }
    }
    onRaise();
}

EngineCancel::Hook::~Hook()
{
    const std::lock_guard<std::mutex> lock (owner.mutex);
    if (entry != owner.hooks.end())
        owner.hooks.erase (entry);
}

EngineTransport withCancel (EngineTransport transport, std::shared_ptr<const EngineCancel> cancel)
{
    return [transport = std::move (transport), cancel = std::move (cancel)] (const EngineRequest& request)
    {
        auto carried = request;
        carried.cancel = cancel;
        return transport (carried);
    };
}

EngineReply sendEngineRequest (const EngineRequest& request, int port, const EngineHttpLimits& limits)
{
    const auto* cancel = request.cancel.get();
    if (cancel != nullptr && cancel->isRaised())
        return {};

    // An engine that hangs up (or the watchdog's stop) while the request is being written
    // must not end the host with SIGPIPE.
    const platform::BrokenPipeGuard noBrokenPipeSignal;
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    httplib::Client client ("127.0.0.1", port);
    const auto [cs, cu] = split (limits.connect);
    const auto [rs, ru] = split (limits.readWrite);
    client.set_connection_timeout (cs, cu);
    client.set_read_timeout (rs, ru);
    client.set_write_timeout (rs, ru);
    client.set_follow_location (false);
    client.set_keep_alive (false);

    EngineReply reply;
    httplib::Request req;
    req.method = request.method;
    req.path = request.path;
    if (request.method == "POST")
    {
        req.body = request.body;
        req.set_header ("Content-Type", "application/json");
    }
    req.response_handler = [&reply] (const httplib::Response& response)
    {
        reply.status = response.status;
        return true;
    };
    const auto cap = request.maxBodyBytes > 0 ? std::min (request.maxBodyBytes, limits.maxBodyBytes) : limits.maxBodyBytes;
    req.content_receiver = [&] (const char* data, std::size_t length, std::uint64_t, std::uint64_t)
    {
        const auto room = cap - reply.body.size();
        reply.body.append (data, std::min (room, length));
        if (length > room || std::chrono::steady_clock::now() >= deadline || (cancel != nullptr && cancel->isRaised()))
        {
            reply.truncated = true;
            return false;
        }
        return true;
    };

    httplib::Error error = httplib::Error::Success;
    {
        const Watchdog watchdog (client, deadline, cancel);
        httplib::Response response;
        client.send (req, response, error);
    }
    reply.connected = error != httplib::Error::Connection && error != httplib::Error::ConnectionTimeout;
    if (error != httplib::Error::Success && reply.status != 0)
        reply.truncated = true; // the body stopped short: a stall, the cap, the deadline or the cancel
    if (reply.status == 0)
        reply.body.clear(); // bytes without a status line are not a reply
    return reply;
}

EngineReply sendToEngine (const EngineRequest& request)
{
    return sendEngineRequest (request, http::enginePort);
}
} // namespace corvale
