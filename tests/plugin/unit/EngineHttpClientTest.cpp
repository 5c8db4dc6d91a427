#include "plugin/core/EngineHttpClient.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace corvale
{
namespace
{
using Clock = std::chrono::steady_clock;

// An HTTP server of the test's own on a free loopback port.
struct LocalServer
{
    httplib::Server server;
    int port = 0;
    std::thread thread;

    LocalServer()
    {
        server.Get ("/error", [] (const httplib::Request&, httplib::Response& res)
        {
            res.status = 409;
            res.set_content (R"({"error":"no","ok":false})", "application/json");
        });
        server.Get ("/redirect", [] (const httplib::Request&, httplib::Response& res) { res.set_redirect ("/error"); });
        server.Get ("/huge", [] (const httplib::Request&, httplib::Response& res) { res.set_content (std::string (2 << 20, 'x'), "text/plain"); });
        server.Post ("/echo", [] (const httplib::Request& req, httplib::Response& res)
        {
            res.set_content (req.get_header_value ("Content-Type") + "|" + req.body, "text/plain");
        });
        port = server.bind_to_any_port ("127.0.0.1");
        thread = std::thread ([this] { server.listen_after_bind(); });
        while (! server.is_running())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    ~LocalServer()
    {
        server.stop();
        thread.join();
    }
};

// A listener that answers every connection one byte at a time, forever.
// Binds `fd` to a free loopback port and gives the port.
int bindToLoopback (int fd)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    socklen_t length = sizeof (address);
    ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    return ntohs (address.sin_port);
}

struct Trickler
{
    int fd = -1, port = 0;
    std::atomic<bool> quit { false };
    std::thread thread;

    Trickler()
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        port = bindToLoopback (fd);
        ::listen (fd, 4);
        thread = std::thread ([this]
        {
            const int client = ::accept (fd, nullptr, nullptr);
            const std::string reply = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string (4000, 'a');
            for (std::size_t i = 0; i < reply.size() && ! quit; ++i)
            {
                if (::send (client, reply.data() + i, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
            ::close (client);
        });
    }

    ~Trickler()
    {
        quit = true;
        ::shutdown (fd, SHUT_RDWR);
        ::close (fd);
        thread.join();
    }
};

int closedPort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    const int port = bindToLoopback (fd);
    ::close (fd);
    return port;
}

TEST (EngineHttpClient, RepliesAsTheyCome)
{
    LocalServer local;
    struct Case { EngineRequest request; int status; std::string body; bool truncated; const char* why; };
    const Case cases[] = {
        { { "GET", "/error", "" }, 409, R"({"error":"no","ok":false})", false, "an error status keeps its body" },
        { { "GET", "/redirect", "" }, 302, "", false, "a redirect is not followed" },
        { { "GET", "/huge", "" }, 200, std::string (1 << 20, 'x'), true, "cut at 1 MiB" },
        { { "POST", "/echo", R"({"a":1})" }, 200, R"(application/json|{"a":1})", false, "a JSON body" },
        { { "GET", "/missing", "" }, 404, "", false, "no route" },
    };
    for (const auto& c : cases)
    {
        const auto reply = sendEngineRequest (c.request, local.port);
        EXPECT_TRUE (reply.connected) << c.why;
        EXPECT_EQ (reply.status, c.status) << c.why;
        EXPECT_EQ (reply.body.size(), c.body.size()) << c.why;
        EXPECT_TRUE (reply.body == c.body) << c.why;
        EXPECT_EQ (reply.truncated, c.truncated) << c.why;
    }
}

TEST (EngineHttpClient, IgnoresTheProxyVariables)
{
    LocalServer local;
    const int proxy = closedPort();
    const auto proxyUrl = "http://127.0.0.1:" + std::to_string (proxy);
    ::setenv ("http_proxy", proxyUrl.c_str(), 1);
    ::setenv ("HTTP_PROXY", proxyUrl.c_str(), 1);
    const auto reply = sendEngineRequest ({ "GET", "/error", "" }, local.port);
    ::unsetenv ("http_proxy");
    ::unsetenv ("HTTP_PROXY");
    EXPECT_EQ (reply.status, 409);
}

TEST (EngineHttpClient, NothingListening)
{
    const auto started = Clock::now();
    const auto reply = sendEngineRequest ({ "GET", "/api/v1/status", "" }, closedPort());
    EXPECT_FALSE (reply.connected);
    EXPECT_EQ (reply.status, 0);
    EXPECT_TRUE (reply.body.empty());
    EXPECT_LT (Clock::now() - started, std::chrono::milliseconds (1500));
}

TEST (EngineHttpClient, ATrickledReplyEndsAtTheDeadline)
{
    Trickler trickler;
    EngineHttpLimits limits;
    limits.deadline = std::chrono::milliseconds (600);
    const auto started = Clock::now();
    const auto reply = sendEngineRequest ({ "GET", "/api/v1/status", "" }, trickler.port, limits);
    const auto took = Clock::now() - started;
    EXPECT_TRUE (reply.connected);
    EXPECT_EQ (reply.status, 0) << "the status line never completed";
    EXPECT_GE (took, std::chrono::milliseconds (550));
    EXPECT_LT (took, std::chrono::milliseconds (1500)) << "each byte comes well inside the read time-out";
}
} // namespace
} // namespace corvale
