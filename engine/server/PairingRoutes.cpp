// Routes of phone pairing: the QR payload, pairing requests and their approval, the
// phone's pair confirmation and its session check. The rules live in Pairing.cpp; who may
// call each route is the route table's.
#include "engine/server/PairingRoutes.h"

#include "engine/common/Identifiers.h"
#include "engine/server/AccessRules.h"
#include "engine/server/JsonReplies.h"

namespace corvale
{
namespace
{
// Sends only the status and body; the log line is handled by sendLogged.
void sendPairingReply (HttpReply& response, const PairingReply& reply)
{
    sendJson (response, reply.status, reply.body);
}
} // namespace

PairingRoutes::PairingRoutes (const DesktopIdentity& desktopIdentity, int httpPort, CandidateSource candidateSource,
                              LeaseCount leases, LogSink logSink)
    : identity (desktopIdentity),
      port (httpPort),
      candidates (std::move (candidateSource)),
      leaseCount (std::move (leases)),
      log (std::move (logSink))
{
}

template <typename Step>
auto PairingRoutes::withPrunedRequests (Step&& step)
{
    // The time is read before the lock is taken, so waiting for the lock makes `now` slightly
    // older than the moment the step runs.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock (mutex);
    // Every step prunes first under the same mutex, so none sees an expired request; the step's
    // result is returned after the lock is released.
    prunePairingRequests (requests, attempts, now);
    return step (now);
}

void PairingRoutes::sendLogged (HttpReply& response, const PairingReply& reply) const
{
    // The reply is logged after withPrunedRequests has returned, so the log sink never runs while
    // the pairing lock is held.
    sendPairingReply (response, reply);
    if (! reply.logLine.empty())
        log (reply.logLine);
}

std::string PairingRoutes::buildPairingPayload() const
{
    // Enumerates candidates afresh and stamps the current UTC time on each call.
    return pairingPayloadText (identity, port, candidates(), utcTimestampIso8601());
}

void PairingRoutes::pairingPayload (const HttpRequest&, HttpReply& response) const
{
    const auto payload = buildPairingPayload();
    // A second enumeration, separate from the one inside the payload, so the two can differ if
    // interfaces change between the calls.
    const auto listed = candidates();
    auto ips = nlohmann::json::array();
    for (const auto& c : listed)
        ips.push_back (c.host);

    sendIndentedJson (response, 200,
                      { { "desktopId", identity.desktopId },
                        { "desktopName", identity.desktopName },
                        { "ips", ips },
                        { "networkCandidates", networkCandidatesJson (listed) },
                        { "port", port },
                        { "qrPayload", payload } });
}

void PairingRoutes::info (const HttpRequest&, HttpReply& response) const
{
    sendIndentedJson (response, 200,
                      { { "app", "Corvale" },
                        { "approvalRequired", true },
                        { "desktopId", identity.desktopId },
                        { "desktopName", identity.desktopName },
                        { "networkCandidates", networkCandidatesJson (candidates()) },
                        { "ok", true },
                        { "pluginManaged", true },
                        { "port", port },
                        { "protocolVersion", 2 } });
}

void PairingRoutes::createRequest (const HttpRequest& request, HttpReply& response)
{
    // Parsing happens outside the lock, and a malformed body returns before touching state, so it
    // does not count toward the per-address limit.
    const auto fields = parsePairingRequestBody (request.body);
    if (! fields)
        return sendJsonError (response, 400, "Invalid pairing request");

    const auto sourceAddress = stripIPv4MappedPrefix (request.peerAddress);
    sendLogged (response, withPrunedRequests ([&] (auto now) {
        return createPairingRequest (requests, attempts, *fields, sourceAddress, now);
    }));
}

void PairingRoutes::requestStatus (const HttpRequest& request, HttpReply& response)
{
    const auto fields = parsePairingStatusBody (request.body);
    if (! fields)
        return sendJsonError (response, 400, "Invalid pairing status request");

    // The hash is computed outside the lock; the stored hash is compared against it inside.
    const auto secretHash = pairingSecretHash (fields->second);
    const auto reply = withPrunedRequests ([&] (auto now) {
        return pairingRequestStatus (requests, fields->first, secretHash, now);
    });

    // Every state but approved is sent as it is; only an approved request gets 200.
    if (reply.status != 200)
        return sendPairingReply (response, reply);

    // Approved: the credentials of the QR payload, with the reachability of each address.
    auto body = pairingCredentialsJson (identity, port);
    // Adds ok and state to the credentials, then candidates with reachability, which the QR
    // payload leaves out.
    body.update (reply.body);
    body["candidates"] = networkCandidatesJson (candidates());
    sendIndentedJson (response, 200, body);
}

void PairingRoutes::pendingRequests (const HttpRequest&, HttpReply& response)
{
    // Pruned first, so the list holds only requests that are still pending and unexpired.
    sendIndentedJson (response, 200, withPrunedRequests ([this] (auto now) {
        return pendingPairingRequestsJson (requests, now);
    }));
}

void PairingRoutes::decide (const HttpRequest& request, HttpReply& response)
{
    const auto fields = parsePairingDecisionBody (request.body);
    if (! fields)
        return sendJsonError (response, 400, "Invalid pairing decision");

    // Deciding prunes first, so a request that has just expired gets 410 instead of being
    // approved.
    sendLogged (response, withPrunedRequests ([&] (auto now) {
        return decidePairingRequest (requests, fields->first, fields->second, now);
    }));
}

void PairingRoutes::confirm (const HttpRequest& request, HttpReply& response) const
{
    try
    {
        // parse throws on bad JSON, and value() throws when the body is not an object or a key has
        // another type; both are caught below.
        const auto body = nlohmann::json::parse (request.body);
        const auto app = body.value ("app", std::string());
        const auto desktopId = body.value ("desktopId", std::string());
        const auto pairingToken = body.value ("pairingToken", std::string());

        // A missing key reads as an empty string, which fails these comparisons; the ID and token
        // are compared in constant time.
        if (app != "Corvale" || ! constantTimeEquals (desktopId, identity.desktopId)
            || ! constantTimeEquals (pairingToken, identity.pairingToken))
            return sendIndentedJson (response, 401, { { "ok", false }, { "error", "Invalid or expired pairing token" } });

        sendIndentedJson (response, 200,
                          { { "desktopId", identity.desktopId },
                            { "desktopName", identity.desktopName },
                            { "message", "paired" },
                            { "ok", true },
                            { "serverPort", port } });
        // Logged only after a successful reply.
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

void PairingRoutes::validateSession (const HttpRequest&, HttpReply& response) const
{
    // With no plug-in lease, the phone is told to load the plug-in, in compact rather than
    // indented JSON.
    if (leaseCount() == 0)
        return sendJson (response, 409, { { "ok", false }, { "error", "Load Corvale in your DAW" }, { "pluginActive", false } });

    sendIndentedJson (response, 200,
                      { { "desktopId", identity.desktopId },
                        { "desktopName", identity.desktopName },
                        { "networkCandidates", networkCandidatesJson (candidates()) },
                        { "ok", true },
                        { "pluginActive", true },
                        { "port", port } });
}
} // namespace corvale
