// The engine's route table driven without a server: what the pre-routing filter refuses on
// every row, what each pairing row refuses by itself when a request reaches it without the
// filter, and how a request's path finds its row.
#include "engine/server/EngineServer.h"
#include "shared/HttpPaths.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <functional>

using namespace corvale;
using nlohmann::json;

namespace
{
struct Engine
{
    test::ScratchHome home { "corvale-routes" };
    std::vector<std::string> lines;
    EngineServer engine { (home.path() / "ring").string() };
    const std::vector<HttpRoute> routes = engine.httpRoutes();

    Engine()
    {
        engine.logCallback = [this] (const std::string& line) { lines.push_back (line); };
    }

    HttpReply call (const std::string& method, const std::string& path, const std::string& peer)
    {
        HttpRequest request;
        request.method = method;
        request.path = path;
        request.peerAddress = peer;
        request.body = json::object().dump();
        for (const auto& route : routes)
            if (route.method == method && route.path == path)
            {
                HttpReply reply;
                route.handle (request, reply);
                return reply;
            }
        ADD_FAILURE() << "no route " << method << " " << path;
        return {};
    }

    std::vector<HttpHeader> pairingHeaders() const
    {
        const auto& identity = engine.getIdentity();
        return { { http::desktopIdHeader, identity.desktopId }, { http::pairingTokenHeader, identity.pairingToken } };
    }
};

// A request a row answers: its path, with a tail where it takes one, sent as the plug-in or
// the phone send theirs (a Host of the engine's own address).
HttpRequest requestTo (const EngineRoute& row, const std::string& peer, std::vector<HttpHeader> headers = {})
{
    HttpRequest request;
    request.method = row.method;
    request.path = row.path;
    if (row.tail.kind == PathTail::Kind::oneWord)
        request.path += row.tail.words.front();
    else if (row.tail.kind == PathTail::Kind::anything)
        request.path += "x";
    request.peerAddress = peer;
    request.localAddress = "192.168.1.20";
    request.headers = std::move (headers);
    request.headers.push_back ({ "Host", "192.168.1.20:8080" });
    request.body = json::object().dump();
    return request;
}

// Every row, from the plug-in and from a paired phone: a request that names a web page, by its
// Origin or by the Host it was sent to, is refused before any route; without it, it is not.
TEST (RouteTable, EveryRowRefusesRequestsFromWebPages)
{
    Engine engine;
    const HttpHeader fromWebPages[] = { { "Origin", "http://attacker.example" }, { "Host", "attacker.example:8080" } };
    const auto rows = engine.engine.routeTable();
    ASSERT_FALSE (rows.empty());
    for (const auto& row : rows)
        for (const char* peer : { "127.0.0.1", "192.168.1.30" })
        {
            const auto request = requestTo (row, peer, engine.pairingHeaders());
            const auto label = std::string (row.method) + " " + request.path + " from " + peer;
            const auto plain = engine.engine.preRouteRequest (request);
            EXPECT_TRUE (! plain || plain->contentType != "text/plain") << label << ": " << plain->body;
            for (const auto& header : fromWebPages)
            {
                SCOPED_TRACE (label + " with " + header.name + ": " + header.value);
                auto fromPage = request;
                fromPage.headers.insert (fromPage.headers.begin(), header); // the first of a name wins
                const auto refusal = engine.engine.preRouteRequest (fromPage);
                ASSERT_TRUE (refusal.has_value());
                EXPECT_EQ (refusal->status, 403);
                EXPECT_EQ (refusal->contentType, "text/plain");
                EXPECT_EQ (refusal->body, "Requests from web pages are not accepted.");
            }
        }
}

TEST (RouteTable, EachPairingRowGuardsItsOwnOrigin)
{
    enum class Needs { lan, loopback, nothing };
    const struct
    {
        const char* name;
        const char* method;
        const char* path;
        Needs needs;
        const char* refusal;
    } routes[] = {
        { "payload", "GET", http::pairingPayload, Needs::loopback, "QR pairing payload is loopback-only" },
        { "info", "GET", http::pairingInfo, Needs::lan, "Pairing is available only on the local network" },
        { "create", "POST", http::pairingRequests, Needs::lan, "Pairing is available only on the local network" },
        { "status", "POST", http::pairingRequestStatus, Needs::lan, "Pairing is available only on the local network" },
        { "pending", "GET", http::pairingRequestsPending, Needs::loopback, "Pairing decisions are loopback-only" },
        { "decision", "POST", http::pairingRequestDecision, Needs::loopback, "Pairing decisions are loopback-only" },
        { "session validate", "POST", http::sessionValidate, Needs::lan, "Sessions are available only on the local network" },
        { "confirm", "POST", http::pairConfirm, Needs::nothing, "" },
    };
    const struct
    {
        const char* address;
        bool loopback;
        bool lan;
    } peers[] = {
        { "127.0.0.1", true, true },        { "::1", true, true },           { "::ffff:127.0.0.1", true, true },
        { "192.168.1.20", false, true },    { "::ffff:192.168.1.20", false, true },
        { "100.64.0.1", false, false },     { "172.32.0.1", false, false },  { "8.8.8.8", false, false },
        { "::ffff:8.8.8.8", false, false }, { "", false, false },
    };

    Engine pairing;
    for (const auto& route : routes)
        for (const auto& peer : peers)
        {
            SCOPED_TRACE (std::string (route.name) + " from '" + peer.address + "'");
            pairing.lines.clear();
            const auto reply = pairing.call (route.method, route.path, peer.address);

            const bool allowed = route.needs == Needs::nothing || (route.needs == Needs::lan ? peer.lan : peer.loopback);
            if (allowed)
                EXPECT_NE (reply.status, 403) << reply.body;
            else
            {
                EXPECT_EQ (reply.status, 403);
                EXPECT_EQ (reply.body, json ({ { "error", route.refusal }, { "ok", false } }).dump());
                EXPECT_TRUE (pairing.lines.empty());
            }
        }
}

// Runs `work` on a thread with a stack of `bytes`, as small as a server thread's may be.
void onSmallStack (std::size_t bytes, std::function<void()> work)
{
    pthread_attr_t attributes;
    ASSERT_EQ (pthread_attr_init (&attributes), 0);
    ASSERT_EQ (pthread_attr_setstacksize (&attributes, bytes), 0);
    pthread_t thread;
    const auto run = [] (void* w) -> void*
    {
        (*static_cast<std::function<void()>*> (w))();
        return nullptr;
    };
    ASSERT_EQ (pthread_create (&thread, &attributes, run, &work), 0);
    pthread_join (thread, nullptr);
    pthread_attr_destroy (&attributes);
}

// A path from outside may fill the connection's memory; finding its row must take no more
// stack than a short one, whatever the row.
TEST (RouteTable, LongPathsFindTheirRowOnASmallStack)
{
    Engine engine;
    const auto& routes = engine.routes;
    const auto found = [&] (const std::string& method, const std::string& path)
    {
        const auto* route = findRoute (routes, method, path);
        return route == nullptr ? std::string ("none") : route->method + " " + route->path;
    };
    const std::string filler (40'000, 'a');
    const std::string insertStatus = std::string ("GET ") + http::dawInsertStatusPrefix;
    const std::string remoteCommands = std::string ("POST ") + http::remoteCommandPrefix;

    std::vector<std::string> failures;
    onSmallStack (256 * 1024, [&]
    {
        const struct
        {
            std::string method, path, row;
        } cases[] = {
            { "GET", http::dawInsertStatusPrefix + filler, insertStatus },
            { "GET", http::dawInsertStatusPrefix + filler + "/" + filler, insertStatus },
            { "GET", http::dawInsertStatusPrefix, insertStatus },
            { "POST", http::dawInsertStatusPrefix + filler, "none" },
            { "POST", http::remoteCommandPrefix + filler, "none" },
            { "POST", http::remoteCommandPrefix + std::string ("create") + filler, "none" },
            { "POST", http::remoteCreate, remoteCommands },
            { "POST", http::remoteDecision, remoteCommands },
            { "POST", http::remoteEnd, remoteCommands },
            { "POST", http::remoteCommandPrefix, "none" },
            { "POST", std::string (http::remoteCommandPrefix) + "status", "none" },
            { "GET", http::remoteCreate, "none" },
            { "GET", filler, "none" },
        };
        for (const auto& c : cases)
            if (const auto row = found (c.method, c.path); row != c.row)
                failures.push_back (c.method + " " + c.path.substr (0, 60) + "... found " + row);

        // Every row's own path finds it, and with a long tail finds no row of its own.
        for (const auto& route : routes)
        {
            const auto own = route.tail.kind == PathTail::Kind::oneWord ? route.path + route.tail.words.front() : route.path;
            if (found (route.method, own) != route.method + " " + route.path)
                failures.push_back (route.method + " " + own + " does not find its row");
            const auto longer = found (route.method, own + filler);
            if (route.tail.kind != PathTail::Kind::anything && longer == route.method + " " + route.path)
                failures.push_back (route.method + " " + own + " + 40,000 characters finds its row");
        }
    });
    EXPECT_EQ (failures, std::vector<std::string>());
}
} // namespace
