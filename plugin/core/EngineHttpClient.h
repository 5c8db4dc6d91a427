#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvale
{
// One request of the editor to the engine's loopback API.
struct EngineRequest
{
    std::string method = "GET"; // "GET" or "POST"
    std::string path;
    std::string body; // POST only; sent as application/json
    std::size_t maxBodyBytes = 0; // a smaller cap than the transport's; 0: the transport's
};

struct EngineReply
{
    bool connected = false; // a connection to the engine was made
    int status = 0;         // 0: no status line arrived
    std::string body;       // what arrived, at most maxBodyBytes, also for error statuses
    bool truncated = false; // cut at the size cap or the deadline
};

// How the editor reaches the engine; tests hand in their own.
using EngineTransport = std::function<EngineReply (const EngineRequest&)>;

struct EngineHttpLimits
{
    std::chrono::milliseconds connect { 1000 };
    std::chrono::milliseconds readWrite { 1000 };
    std::chrono::milliseconds deadline { 3000 }; // the whole exchange, a trickled reply included
    std::size_t maxBodyBytes = 1 << 20;
};

// Plain HTTP to 127.0.0.1:`port`: no proxy, no redirects, no keep-alive. Every exchange
// ends by the deadline: a watchdog shuts the socket down when the engine (or whatever
// listens there) stalls or trickles.
EngineReply sendEngineRequest (const EngineRequest& request, int port, const EngineHttpLimits& limits = {});

// The real transport: port 8080 with the default limits.
EngineReply sendToEngine (const EngineRequest& request);
} // namespace corvale
