/*
 * Tests sendEngineRequest against four kinds of loopback peer: a real httplib server, a raw socket
 * that dribbles a reply one byte at a time, a listener that never accepts, and a port with nothing
 * bound. Each test checks the reply's connected flag, status, body and truncation, and some check
 * how long the call took. The peers are built fresh in each test or case, and their destructors
 * stop their threads before the next starts. The last tests cover EngineCancel, shared through
 * request.cancel, and the withCancel wrapper that attaches one cancel to every request.
 */
#include "plugin/core/EngineHttpClient.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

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
        // 2 << 20 is 2 MiB, twice the 1 MiB (1 << 20) the first test expects the client to keep
        // before setting truncated.
        server.Get ("/huge", [] (const httplib::Request&, httplib::Response& res) { res.set_content (std::string (2 << 20, 'x'), "text/plain"); });
        server.Post ("/echo", [] (const httplib::Request& req, httplib::Response& res)
        {
            res.set_content (req.get_header_value ("Content-Type") + "|" + req.body, "text/plain");
        });
        // Binding to any port lets the kernel pick a free one, so parallel test runs do not
        // collide.
        port = server.bind_to_any_port ("127.0.0.1");
        thread = std::thread ([this] { server.listen_after_bind(); });
        // Waits until the listen loop is up, so the first request cannot be refused by a server
        // still starting.
        while (! server.is_running())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    ~LocalServer()
    {
        // stop must come before join, or listen_after_bind never returns and join blocks forever.
        server.stop();
        thread.join();
    }
};

// A listener that answers every connection one byte at a time, forever.
// Binds `fd` to a free loopback port and gives the port.
int bindToLoopback (int fd)
{
    // The zeroed sin_port asks the kernel for a free port, which getsockname then reads back.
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
            // The status line alone is 17 bytes, which takes 850 ms at 50 ms per byte, longer than
            // the 600 ms deadline in the trickle test. The header never ends, so the reply never
            // completes.
            const std::string reply = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string (4000, 'a');
            for (std::size_t i = 0; i < reply.size() && ! quit; ++i)
            {
                // MSG_NOSIGNAL makes a send to a closed client fail with an error instead of
                // raising SIGPIPE in the test process, and the loop then stops.
                if (::send (client, reply.data() + i, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
            ::close (client);
        });
    }

    ~Trickler()
    {
        // quit stops the send loop within one 50 ms step. The shutdown wakes an accept that is
        // still waiting when no client ever connected.
        quit = true;
        ::shutdown (fd, SHUT_RDWR);
        ::close (fd);
        thread.join();
    }
};

// Accepts connections in the kernel's backlog and never answers: the request is sent, no
// byte ever comes back.
struct SilentListener
{
    int fd = -1, port = 0;

    // Never calling accept still lets the kernel finish the handshake for up to the backlog, so
    // the client connects and sends but gets no reply.
    SilentListener()
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        port = bindToLoopback (fd);
        ::listen (fd, 8);
    }

    ~SilentListener() { ::close (fd); }
};

// Binds and closes at once, so the port is unlikely to be taken and a connect is refused quickly
// instead of timing out.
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
    // One server serves every case, so the cases also show that consecutive requests on the same
    // port work.
    for (const auto& c : cases)
    {
        const auto reply = sendEngineRequest (c.request, local.port);
        EXPECT_TRUE (reply.connected) << c.why;
        EXPECT_EQ (reply.status, c.status) << c.why;
        EXPECT_EQ (reply.body.size(), c.body.size()) << c.why;
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing a megabyte of body;
        // the size check above already reports the mismatch.
        EXPECT_TRUE (reply.body == c.body) << c.why;
        EXPECT_EQ (reply.truncated, c.truncated) << c.why;
    }
}

TEST (EngineHttpClient, IgnoresTheProxyVariables)
{
    LocalServer local;
    // The proxy variables point at a refused port, so honouring them would lose the 409 from the
    // real server.
    const int proxy = closedPort();
    const auto proxyUrl = "http://127.0.0.1:" + std::to_string (proxy);
    ::setenv ("http_proxy", proxyUrl.c_str(), 1);
    ::setenv ("HTTP_PROXY", proxyUrl.c_str(), 1);
    // The variables are removed before any check runs, so later tests in the process never see
    // them.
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
    // The 550 ms lower bound allows a little timer slack around the 600 ms deadline and shows the
    // call did not return early.
    EXPECT_GE (took, std::chrono::milliseconds (550));
    EXPECT_LT (took, std::chrono::milliseconds (1500)) << "each byte comes well inside the read time-out";
}

// Raised while exchanges wait on an engine that stays silent or trickles, the cancel ends
// every one of them at once, well before their read time-outs and deadline; raised before
// an exchange starts, it keeps it from connecting at all.
TEST (EngineHttpClient, ACancelEndsEveryExchangeThatCarriesItAtOnce)
{
    SilentListener silent;
    struct Case
    {
        const char* name;
        int exchanges;
        bool raisedBefore;
    };
    const Case cases[] = {
        { "silent, two exchanges on one cancel", 2, false },
        { "trickling", 1, false },
        { "raised before the exchange", 1, true },
    };
    for (const auto& c : cases)
    {
        Trickler trickler;
        // A Trickler is built in every case but used only in the trickling one; its destructor's
        // shutdown ends the accept that never gets a client.
        const int port = std::string (c.name) == "trickling" ? trickler.port : silent.port;
        EngineRequest request { "GET", "/api/v1/status", "" };
        auto cancel = std::make_shared<EngineCancel>();
        request.cancel = cancel;
        if (c.raisedBefore)
            cancel->raise();

        std::vector<std::future<EngineReply>> replies;
        for (int i = 0; i < c.exchanges; ++i)
            replies.push_back (std::async (std::launch::async, [&] { return sendEngineRequest (request, port); }));
        if (! c.raisedBefore)
        {
            // After 300 ms every exchange must still be pending, which proves the cancel, not a
            // failure, ends them.
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
            for (auto& reply : replies)
                ASSERT_EQ (reply.wait_for (std::chrono::seconds (0)), std::future_status::timeout) << c.name << ": still waiting";
            cancel->raise();
        }
        const auto raised = Clock::now();
        for (auto& reply : replies)
        {
            ASSERT_EQ (reply.wait_for (std::chrono::milliseconds (250)), std::future_status::ready) << c.name;
            const auto got = reply.get();
            EXPECT_EQ (got.status, 0) << c.name;
            EXPECT_TRUE (got.body.empty()) << c.name;
            // connected is false only when the cancel was raised before the exchange, because then
            // it never reaches connect.
            EXPECT_EQ (got.connected, ! c.raisedBefore) << c.name;
        }
        EXPECT_LT (Clock::now() - raised, std::chrono::milliseconds (250)) << c.name;
    }
}

TEST (EngineHttpClient, ACancelLeftDownChangesNothing)
{
    LocalServer local;
    EngineRequest request { "POST", "/echo", R"({"a":1})" };
    request.cancel = std::make_shared<EngineCancel>();
    const auto reply = sendEngineRequest (request, local.port);
    EXPECT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body, R"(application/json|{"a":1})");
    EXPECT_FALSE (reply.truncated);

    // The transport a cancel rides on hands it to every request.
    auto cancel = std::make_shared<EngineCancel>();
    std::shared_ptr<const EngineCancel> seen;
    // The stub transport records the cancel it receives, so the check shows withCancel forwards
    // the same shared pointer instead of a new one.
    const auto transport = withCancel ([&] (const EngineRequest& r) { seen = r.cancel; return EngineReply {}; }, cancel);
    transport ({ "GET", "/api/v1/status", "" });
    EXPECT_EQ (seen, cancel);
}
} // namespace
} // namespace corvale
