// The plug-in's HTTP exchanges with the local engine: one request and reply over loopback,
// bounded in time and size, and the cancel that ends them when their owner goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace corvale
{
// Ends engine exchanges early: once raised, every exchange that carries it ends at once,
// and one that starts later ends before it connects. Raised by the owner of the requests
// when it goes away (an editor closing, the supervisor at unload), so nothing it waits for
// outlasts it.
class EngineCancel
{
public:
    void raise();
    bool isRaised() const { return raised.load(); }

    // While it lives, `onRaise` runs once when the cancel is raised, on the raising thread,
    // or at once on this one when it already is.
    class Hook
    {
    public:
        Hook (const EngineCancel& cancel, std::function<void()> onRaise);
        ~Hook();
        Hook (const Hook&) = delete;
        Hook& operator= (const Hook&) = delete;

    private:
        const EngineCancel& owner;
        std::list<std::function<void()>>::iterator entry;
    };

private:
    std::atomic<bool> raised { false };
    mutable std::mutex mutex;
    mutable std::list<std::function<void()>> hooks;
};

// One request of the plug-in to the engine's loopback API.
struct EngineRequest
{
    std::string method = "GET"; // "GET" or "POST"
    std::string path;
    std::string body; // POST only; sent as application/json
    std::size_t maxBodyBytes = 0; // a smaller cap than the transport's; 0: the transport's
    std::shared_ptr<const EngineCancel> cancel {}; // none: the exchange ends only by its limits
};

struct EngineReply
{
    bool connected = false; // a connection to the engine was made
    int status = 0;         // 0: no status line arrived
    std::string body;       // what arrived, at most maxBodyBytes, also for error statuses
    bool truncated = false; // cut at the size cap, the deadline or the cancel
};

// How the editor reaches the engine; tests hand in their own.
using EngineTransport = std::function<EngineReply (const EngineRequest&)>;

// `transport` with `cancel` put on every request that goes through it.
EngineTransport withCancel (EngineTransport transport, std::shared_ptr<const EngineCancel> cancel);

struct EngineHttpLimits
{
    std::chrono::milliseconds connect { 1000 };
    std::chrono::milliseconds readWrite { 1000 };
    std::chrono::milliseconds deadline { 3000 }; // the whole exchange, a trickled reply included
    std::size_t maxBodyBytes = 1 << 20;
};

// Plain HTTP to 127.0.0.1:`port`: no proxy, no redirects, no keep-alive. Every exchange
// ends by the deadline or when its cancel is raised: a watchdog shuts the socket down when
// the engine (or whatever listens there) stalls or trickles.
EngineReply sendEngineRequest (const EngineRequest& request, int port, const EngineHttpLimits& limits = {});

// The real transport: the engine's port (http::enginePort) with the default limits.
EngineReply sendToEngine (const EngineRequest& request);
} // namespace corvale
