// Routes of phone pairing: the QR payload, pairing requests and their approval, the
// phone's pair confirmation and its session check. The rules live in Pairing.cpp.
#include "engine/common/Identifiers.h"
#include "engine/server/AccessRules.h"
#include "engine/server/EngineServer.h"
#include "engine/server/JsonReplies.h"
#include "engine/server/Pairing.h"
#include "shared/HttpPaths.h"

namespace corvale
{
namespace
{
constexpr const char* lanOnlyPairing = "Pairing is available only on the local network";
constexpr const char* loopbackOnlyDecisions = "Pairing decisions are loopback-only";

void sendPairingReply (HttpReply& response, const PairingReply& reply)
{
    sendJson (response, reply.status, reply.body);
}

void sendLoggedPairingReply (const EngineServer& server, HttpReply& response, const PairingReply& reply)
{
    sendPairingReply (response, reply);
    if (! reply.logLine.empty())
        server.log (reply.logLine);
}
} // namespace

template <typename Step>
auto EngineServer::withPrunedPairingRequests (Step&& step)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock (pairingMutex);
    prunePairingRequests (pairingRequests, pairingAttempts, now);
    return step (now);
}

std::string EngineServer::buildPairingPayload() const
{
    return pairingPayloadText (identity, port, networkCandidates(), utcTimestampIso8601());
}

void EngineServer::handlePairingPayload (const HttpRequest& request, HttpReply& response)
{
    if (! isLoopbackRequest (request))
        return sendJsonError (response, 403, "QR pairing payload is loopback-only");

    const auto payload = buildPairingPayload();
    const auto candidates = networkCandidates();
    auto ips = nlohmann::json::array();
    for (const auto& c : candidates)
        ips.push_back (c.host);

    sendIndentedJson (response, 200,
                      { { "desktopId", identity.desktopId },
                        { "desktopName", identity.desktopName },
                        { "ips", ips },
                        { "networkCandidates", networkCandidatesJson (candidates) },
                        { "port", port },
                        { "qrPayload", payload } });
}

void EngineServer::handlePairingInfo (const HttpRequest& request, HttpReply& response)
{
    if (! isLanRequest (request))
        return sendJsonError (response, 403, lanOnlyPairing);

    sendIndentedJson (response, 200,
                      { { "app", "Corvale" },
                        { "approvalRequired", true },
                        { "desktopId", identity.desktopId },
                        { "desktopName", identity.desktopName },
                        { "networkCandidates", networkCandidatesJson (networkCandidates()) },
                        { "ok", true },
                        { "pluginManaged", true },
                        { "port", port },
                        { "protocolVersion", 2 } });
}

void EngineServer::handlePairingRequestCreate (const HttpRequest& request, HttpReply& response)
{
    if (! isLanRequest (request))
        return sendJsonError (response, 403, lanOnlyPairing);

    const auto fields = parsePairingRequestBody (request.body);
    if (! fields)
        return sendJsonError (response, 400, "Invalid pairing request");

    const auto sourceAddress = stripIPv4MappedPrefix (request.peerAddress);
    sendLoggedPairingReply (*this, response, withPrunedPairingRequests ([&] (auto now) {
        return createPairingRequest (pairingRequests, pairingAttempts, *fields, sourceAddress, now);
    }));
}

void EngineServer::handlePairingRequestStatus (const HttpRequest& request, HttpReply& response)
{
    if (! isLanRequest (request))
        return sendJsonError (response, 403, lanOnlyPairing);

    const auto fields = parsePairingStatusBody (request.body);
    if (! fields)
        return sendJsonError (response, 400, "Invalid pairing status request");

    const auto secretHash = pairingSecretHash (fields->second);
    const auto reply = withPrunedPairingRequests ([&] (auto now) {
        return pairingRequestStatus (pairingRequests, fields->first, secretHash, now);
    });

    if (reply.status != 200)
        return sendPairingReply (response, reply);

    // Approved: the credentials of the QR payload, with the reachability of each address.
    auto body = pairingCredentialsJson (identity, port);
    body.update (reply.body);
    body["candidates"] = networkCandidatesJson (networkCandidates());
    sendIndentedJson (response, 200, body);
}

void EngineServer::handlePendingPairingRequests (const HttpRequest& request, HttpReply& response)
{
    if (! isLoopbackRequest (request))
        return sendJsonError (response, 403, loopbackOnlyDecisions);

    sendIndentedJson (response, 200, withPrunedPairingRequests ([this] (auto now) {
        return pendingPairingRequestsJson (pairingRequests, now);
    }));
}

void EngineServer::handlePairingDecision (const HttpRequest& request, HttpReply& response)
{
    if (! isLoopbackRequest (request))
        return sendJsonError (response, 403, loopbackOnlyDecisions);

    const auto fields = parsePairingDecisionBody (request.body);
    if (! fields)
        return sendJsonError (response, 400, "Invalid pairing decision");

    sendLoggedPairingReply (*this, response, withPrunedPairingRequests ([&] (auto now) {
        return decidePairingRequest (pairingRequests, fields->first, fields->second, now);
    }));
}

void EngineServer::handlePairConfirm (const HttpRequest& request, HttpReply& response)
{
    try
    {
        const auto body = nlohmann::json::parse (request.body);
        const auto app = body.value ("app", std::string());
        const auto desktopId = body.value ("desktopId", std::string());
        const auto pairingToken = body.value ("pairingToken", std::string());

        if (app != "Corvale" || ! constantTimeEquals (desktopId, identity.desktopId)
            || ! constantTimeEquals (pairingToken, identity.pairingToken))
            return sendIndentedJson (response, 401, { { "ok", false }, { "error", "Invalid or expired pairing token" } });

        sendIndentedJson (response, 200,
                          { { "desktopId", identity.desktopId },
                            { "desktopName", identity.desktopName },
                            { "message", "paired" },
                            { "ok", true },
                            { "serverPort", port } });
        log ("[Wi-Fi] Pairing confirmed from Android device.");
    }
    catch (const std::exception& error)
    {
        // A parse error quotes the body it choked on.
        log ("[Wi-Fi] Pair confirm error: " + escapeForLog (error.what()));
        sendIndentedJson (response, 400, { { "ok", false }, { "error", "Invalid request format" } });
    }
    catch (...)
    {
        log ("[Wi-Fi] Pair confirm error: unknown exception");
        sendIndentedJson (response, 400, { { "ok", false }, { "error", "Invalid request format" } });
    }
}

void EngineServer::handleSessionValidate (const HttpRequest& request, HttpReply& response)
{
    if (! isLanRequest (request))
        return sendJsonError (response, 403, "Sessions are available only on the local network");

    if (! carriesPairingCredentials (request))
        return sendJsonError (response, 401, "Invalid or expired pairing token");

    std::size_t leaseCount = 0;
    {
        std::lock_guard<std::mutex> lock (leaseMutex);
        leaseCount = leases.size();
    }

    if (leaseCount == 0)
        return sendJson (response, 409, { { "ok", false }, { "error", "Load Corvale in your DAW" }, { "pluginActive", false } });

    sendIndentedJson (response, 200,
                      { { "desktopId", identity.desktopId },
                        { "desktopName", identity.desktopName },
                        { "networkCandidates", networkCandidatesJson (networkCandidates()) },
                        { "ok", true },
                        { "pluginActive", true },
                        { "port", port } });
}
} // namespace corvale
