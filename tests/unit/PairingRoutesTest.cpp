// The pairing routes driven without a server: peer addresses in the IPv4-mapped form the
// engine's IPv4-only listener never shows.
#include "engine/server/PairingRoutes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace corvale;
using nlohmann::json;

namespace
{
using Route = std::function<void (PairingRoutes&, const HttpRequest&, HttpReply&)>;

// Holds the route object together with the state its callbacks reach. identity, lines and leases
// are declared before routes, so they already exist when routes is constructed and its lambdas
// capture this.
struct Pairing
{
    DesktopIdentity identity { "desk-1", "Studio", std::string (32, 'a'), "2026-01-01T00:00:00Z" };
    std::vector<std::string> lines;
    std::size_t leases = 1;
    // The routes get port 8080, an empty candidate list, a lease count read from leases, and a log
    // sink that appends each line to lines.
    PairingRoutes routes { identity, 8080, [] { return std::vector<NetworkCandidate> {}; }, [this] { return leases; },
                           [this] (const std::string& line) { lines.push_back (line); } };

    // Runs one route, given as a member-function pointer, on a request with the given peer and
    // JSON body, and returns what the route wrote into the reply.
    HttpReply call (const Route& route, const std::string& peer, const json& body = json::object())
    {
        HttpRequest request;
        request.peerAddress = peer;
        request.body = body.dump();
        HttpReply reply;
        route (routes, request, reply);
        return reply;
    }
};

TEST (PairingRoutes, MappedPeerIsStoredPlainAndSharesTheLimitOfItsAddress)
{
    Pairing pairing;
    const auto create = [&] (const std::string& id, const std::string& peer)
    {
        return pairing.call (&PairingRoutes::createRequest, peer,
                             { { "requestId", id }, { "requestSecret", std::string (64, 'c') },
                               { "androidDeviceId", "device-" + id }, { "deviceName", "Phone " + id } });
    };
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ (create ("r" + std::to_string (i), "::ffff:10.0.0.2").status, 202) << i;
    const auto sixth = create ("r6", "10.0.0.2");
    EXPECT_EQ (sixth.status, 429);
    EXPECT_EQ (sixth.body, R"({"error":"Too many pairing requests. Try again shortly.","ok":false})");
    EXPECT_EQ (create ("r7", "10.0.0.3").status, 202);

    EXPECT_EQ (pairing.lines.front(), "[Pairing] Approval requested by Phone r1 at 10.0.0.2.");
    // The log line and the pending list show the plain address. The six pending entries are r1 to
    // r5 and r7, in id order.
    const auto pending = json::parse (pairing.call (&PairingRoutes::pendingRequests, "::ffff:127.0.0.1").body);
    ASSERT_EQ (pending["requests"].size(), 6u);
    EXPECT_EQ (pending["requests"][0]["sourceAddress"], "10.0.0.2");
    EXPECT_EQ (pending["requests"][5]["sourceAddress"], "10.0.0.3");
}
} // namespace
