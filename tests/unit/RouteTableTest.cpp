// The engine's route table driven without a server: what each pairing row refuses by itself
// when a request reaches it without the pre-routing filter.
#include "engine/server/EngineServer.h"
#include "shared/HttpPaths.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
};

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
} // namespace
