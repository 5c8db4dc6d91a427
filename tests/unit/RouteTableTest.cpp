// The engine's route table driven without a server: what each row refuses from each kind of
// caller, the pre-routing filter's refusal of web pages on every row, what each pairing row
// refuses by itself when a request reaches it without the filter, a rule written where it
// cannot be checked, and how a request's path finds its row.
#include "engine/server/EngineServer.h"
#include "shared/HttpPaths.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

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

// What the server does with a request's headers and body: the pre-routing filter, then the
// route it finds. An upload row's start is not run: nothing is refused by then means it passed.
HttpReply serve (Engine& engine, const HttpRequest& request)
{
    if (auto refusal = engine.engine.preRouteRequest (request))
        return *refusal;
    const auto* route = findRoute (engine.routes, request.method, request.path);
    HttpReply reply;
    if (route == nullptr)
        reply.status = 404;
    else if (route->handle)
        route->handle (request, reply);
    return reply;
}

// Every rule of the table on its real rows, from each kind of caller as the server meets them:
// the pre-routing filter first, then the rule, then the route.
TEST (RouteTable, EveryRowRefusesWhomItsRuleRefuses)
{
    using Rule = RouteAccess::Rule;
    enum class Credentials { none, staleToken, paired };
    const struct
    {
        const char* name;
        const char* peer;
        Credentials credentials;
        bool lease; // a plug-in holds a live lease
    } callers[] = {
        { "the plug-in before its lease", "127.0.0.1", Credentials::none, false },
        { "the plug-in", "127.0.0.1", Credentials::none, true },
        { "a phone", "192.168.1.30", Credentials::none, true },
        { "a phone with a stale token", "192.168.1.30", Credentials::staleToken, true },
        { "a paired phone without the plug-in", "192.168.1.30", Credentials::paired, false },
        { "a paired phone", "192.168.1.30", Credentials::paired, true },
        { "a paired caller from outside the LAN", "100.64.0.1", Credentials::paired, true },
    };
    // The status each rule refuses each caller with, in the order above; 0 where it passes.
    // No caller from outside the LAN gets past the filter, whatever the rule.
    const std::map<Rule, std::vector<int>> refusals = {
        { Rule::anyone, { 0, 0, 0, 0, 0, 0, 403 } },
        { Rule::lan, { 0, 0, 0, 0, 0, 0, 403 } },
        { Rule::loopback, { 0, 0, 403, 403, 403, 403, 403 } },
        { Rule::localPlugin, { 403, 0, 403, 403, 403, 403, 403 } },
        { Rule::pairedPhone, { 401, 401, 401, 401, 0, 0, 403 } },
        // The credentials before the lease: a caller without them learns nothing of the plug-in.
        { Rule::phoneControl, { 401, 401, 401, 401, 409, 0, 403 } },
        { Rule::phoneControlOrLocal, { 0, 0, 401, 401, 0, 0, 403 } },
    };
    const auto refusalBody = [] (const EngineRoute& row, int status)
    {
        if (status == 401)
            return json ({ { "error", "Invalid or expired pairing token" }, { "ok", false } }).dump();
        if (status == 409)
            return json ({ { "error", "Load Corvale in your DAW" }, { "ok", false } }).dump();
        if (row.access.rule == Rule::localPlugin)
            return std::string (R"({"ok":false,"error":"Active local plugin required"})");
        if (row.access.refusal == nullptr)
            return std::string ("no 403 of its own");
        return json ({ { "error", row.access.refusal }, { "ok", false } }).dump();
    };

    Engine engine;
    const auto rows = engine.engine.routeTable();
    const auto& identity = engine.engine.getIdentity();
    std::set<Rule> seen;
    for (std::size_t c = 0; c < std::size (callers); ++c)
    {
        const auto& caller = callers[c];
        HttpRequest lease;
        lease.method = "POST";
        lease.path = caller.lease ? http::engineClientsRegister : http::engineClientsUnregister;
        lease.peerAddress = "127.0.0.1";
        lease.body = json ({ { "clientId", "route-table-test" } }).dump();
        ASSERT_EQ (serve (engine, lease).status, 200);

        std::vector<HttpHeader> headers;
        if (caller.credentials != Credentials::none)
            headers = { { http::desktopIdHeader, identity.desktopId },
                        { http::pairingTokenHeader, caller.credentials == Credentials::paired ? identity.pairingToken : std::string (32, 'f') } };
        for (const auto& row : rows)
        {
            const auto request = requestTo (row, caller.peer, headers);
            SCOPED_TRACE (std::string (row.method) + " " + request.path + " from " + caller.name);
            const auto expected = refusals.find (row.access.rule);
            ASSERT_NE (expected, refusals.end()) << "a rule with no row above";
            seen.insert (row.access.rule);
            const int status = expected->second[c];
            const auto reply = serve (engine, request);
            if (std::string (caller.peer) == "100.64.0.1")
            {
                EXPECT_EQ (reply.status, 403);
                EXPECT_EQ (reply.body, "Private LAN access only");
            }
            else if (status != 0)
            {
                EXPECT_EQ (reply.status, status);
                EXPECT_EQ (reply.body, refusalBody (row, status));
            }
            else
                for (const int refused : { 401, 403, 409 })
                    EXPECT_FALSE (reply.status == refused && reply.body == refusalBody (row, refused)) << reply.body;
        }
    }
    EXPECT_EQ (seen.size(), refusals.size()) << "a rule no row has is not tried here";
}

// A rule the table cannot check where it is written stops the engine's start: a rule checked
// from the headers finds its row by the whole path, and an upload runs no handler to check
// one before.
TEST (RouteTable, ARuleWithNoPlaceToBeCheckedStopsTheStart)
{
    using Rule = RouteAccess::Rule;
    Engine engine;
    const AccessFacts facts { engine.engine.getIdentity(), [] { return true; } };
    const auto rows = engine.engine.routeTable();
    EXPECT_NO_THROW (serverRoutes (rows, facts));

    const struct
    {
        const char* name;
        const char* path;
        std::function<void (EngineRoute&)> misplace;
    } cases[] = {
        { "phone control on a path with a tail", http::liveHeartbeat, [] (EngineRoute& r) { r.tail = PathTail::anything(); } },
        { "phone control or local on a path with a word after it", http::liveStopSession,
          [] (EngineRoute& r) { r.tail = PathTail::oneOf ({ "now" }); } },
        { "loopback on an upload", http::takes, [] (EngineRoute& r) { r.access = { Rule::loopback, "Loopback only" }; } },
        { "a local plug-in on an upload", http::takes, [] (EngineRoute& r) { r.access = { Rule::localPlugin }; } },
        { "paired phones on an upload", http::takes, [] (EngineRoute& r) { r.access = { Rule::pairedPhone, "LAN only" }; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto misplaced = rows;
        const auto row = std::find_if (misplaced.begin(), misplaced.end(), [&] (const EngineRoute& r) { return r.path == std::string (c.path); });
        ASSERT_NE (row, misplaced.end());
        c.misplace (*row);
        try
        {
            serverRoutes (misplaced, facts);
            ADD_FAILURE() << "the routes were made";
        }
        catch (const std::logic_error& error)
        {
            EXPECT_EQ (error.what(), std::string ("no place to check the access rule of ") + c.path);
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
