// The route table, the access rules every request passes, and the small routes of the
// engine's lifecycle (leases, status, retired routes).
#include "engine/server/AccessRules.h"
#include "engine/server/EngineServer.h"
#include "engine/server/JsonReplies.h"
#include "engine/server/RemoteRoutes.h"
#include "shared/HttpPaths.h"

namespace corvale
{
namespace
{
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr std::uint64_t controlBodyLimit = 65'536;
constexpr const char* browserRefusal = "Requests from web pages are not accepted.";

bool isLoopbackRequest (const httplib::Request& request)
{
    return isLoopbackAddress (request.remote_addr);
}

bool isLanRequest (const httplib::Request& request)
{
    return isLoopbackRequest (request) || isPrivateIPv4Address (request.remote_addr);
}

// A local web page reaches 127.0.0.1 too; browsers always send Origin on cross-site
// writes or a Host of the page's own name. Neither the plug-in nor the phone send such.
bool looksLikeBrowserRequest (const httplib::Request& request)
{
    if (request.has_header ("Origin"))
        return true;
    return request.has_header ("Host") && ! isDirectHostHeader (request.get_header_value ("Host"));
}

void handleRetiredInsert (httplib::Response& response)
{
    sendIndentedJson (response, 410,
                      { { "ok", false },
                        { "status", "retired" },
                        { "error", "Automatic DAW insertion is not supported" },
                        { "fallbackAvailable", true },
                        { "notes", "Drag the take from the Corvale plugin into the DAW timeline." } });
}

void handleRetiredInsertStatus (httplib::Response& response)
{
    sendIndentedJson (response, 410,
                      { { "ok", false }, { "status", "retired" }, { "error", "Automatic DAW insertion is not supported" } });
}
} // namespace

void EngineServer::registerRoutes (httplib::Server& http)
{
    http.set_pre_routing_handler ([this] (const httplib::Request& request, httplib::Response& response)
                                  { return preRouteRequest (request, response); });

    // Access rules and the upload limit run before "100 Continue", so a refused upload
    // never sends its body.
    http.set_expect_100_continue_handler ([this] (const httplib::Request& request, httplib::Response& response)
    {
        if (preRouteRequest (request, response) == HandlerResponse::Handled)
            return response.status;
        if (request.path == http::takes && uploadSlotsFull())
        {
            sendJsonError (response, 503, "Too many transfers; retry shortly");
            response.set_header ("Connection", "close");
            return 503;
        }
        return 100;
    });

    http.Get (http::remoteStatus, [this] (const httplib::Request& q, httplib::Response& r) { handleRemoteStatus (q, r); });
    http.Post (http::remoteCommand, [this] (const httplib::Request& q, httplib::Response& r) { handleRemoteCommand (q, r); });
    http.Get (http::status, [this] (const httplib::Request& q, httplib::Response& r) { handleStatus (q, r); });
    http.Post (http::engineClientsRegister,
               [this] (const httplib::Request& q, httplib::Response& r) { handleEngineClientLease (q, r, LeaseMode::renew); });
    http.Post (http::engineClientsHeartbeat,
               [this] (const httplib::Request& q, httplib::Response& r) { handleEngineClientLease (q, r, LeaseMode::renew); });
    http.Post (http::engineClientsUnregister,
               [this] (const httplib::Request& q, httplib::Response& r) { handleEngineClientLease (q, r, LeaseMode::remove); });
    http.Get (http::pairingInfo, [this] (const httplib::Request& q, httplib::Response& r) { handlePairingInfo (q, r); });
    http.Post (http::pairingRequests, [this] (const httplib::Request& q, httplib::Response& r) { handlePairingRequestCreate (q, r); });
    http.Post (http::pairingRequestStatus, [this] (const httplib::Request& q, httplib::Response& r) { handlePairingRequestStatus (q, r); });
    http.Get (http::pairingRequestsPending, [this] (const httplib::Request& q, httplib::Response& r) { handlePendingPairingRequests (q, r); });
    http.Post (http::pairingRequestDecision, [this] (const httplib::Request& q, httplib::Response& r) { handlePairingDecision (q, r); });
    http.Post (http::sessionValidate, [this] (const httplib::Request& q, httplib::Response& r) { handleSessionValidate (q, r); });
    http.Get (http::pairingPayload, [this] (const httplib::Request& q, httplib::Response& r) { handlePairingPayload (q, r); });
    http.Get (http::liveStatus, [this] (const httplib::Request& q, httplib::Response& r) { handleLiveStatus (q, r); });
    http.Post (http::livePing, [this] (const httplib::Request& q, httplib::Response& r) { handleLivePing (q, r); });
    http.Post (http::liveHeartbeat, [this] (const httplib::Request& q, httplib::Response& r) { handleLiveHeartbeat (q, r); });
    http.Post (http::liveStartSession, [this] (const httplib::Request& q, httplib::Response& r) { handleLiveStartSession (q, r); });
    http.Post (http::liveStopSession, [this] (const httplib::Request& q, httplib::Response& r) { handleLiveStopSession (q, r); });

    http.Post (http::pairConfirm, [this] (const httplib::Request& q, httplib::Response& r) { handlePairConfirm (q, r); });
    http.Post (http::takes, [this] (const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& read)
               { handleTakeUpload (q, r, read); });

    http.Post (http::dawInsert, [] (const httplib::Request&, httplib::Response& r) { handleRetiredInsert (r); });
    http.Get (http::dawInsertStatus, [] (const httplib::Request&, httplib::Response& r) { handleRetiredInsertStatus (r); });
}

HandlerResponse EngineServer::preRouteRequest (const httplib::Request& request, httplib::Response& response)
{
    if (looksLikeBrowserRequest (request))
    {
        sendFilterRefusal (response, 403, browserRefusal);
        return HandlerResponse::Handled;
    }

    if (! isLanRequest (request))
    {
        sendFilterRefusal (response, 403, "Private LAN access only");
        return HandlerResponse::Handled;
    }

    const auto& path = request.path;
    if (path != http::takes)
    {
        bool tooLarge = request.has_header ("Transfer-Encoding");
        const auto length = request.get_header_value ("Content-Length");
        if (! tooLarge && ! length.empty())
        {
            const auto parsed = parseContentLength (length);
            tooLarge = ! parsed || *parsed > controlBodyLimit;
        }
        if (tooLarge)
        {
            sendFilterRefusal (response, 413, "Control request too large");
            return HandlerResponse::Handled;
        }
    }

    if (path == http::liveStopSession && isLoopbackRequest (request))
        return HandlerResponse::Unhandled;

    if (path != http::liveStartSession && path != http::liveHeartbeat && path != http::liveStopSession && path != http::takes)
        return HandlerResponse::Unhandled;

    if (authorizeControlRequest (request, response, path != http::liveStopSession))
        return HandlerResponse::Unhandled;

    // The body of a refused upload is not read; close rather than parse it as a request.
    response.set_header ("Connection", "close");
    return HandlerResponse::Handled;
}

bool EngineServer::authorizeControlRequest (const httplib::Request& request, httplib::Response& response, bool requirePlugin)
{
    if (! isLanRequest (request))
        return rejectRequest (response, 403, "Private LAN access only");

    // Both compared in full whatever the first gives, so timing tells nothing about either.
    const bool idMatches = constantTimeEquals (request.get_header_value (http::desktopIdHeader), identity.desktopId);
    const bool tokenMatches = constantTimeEquals (request.get_header_value (http::pairingTokenHeader), identity.pairingToken);
    if (! (idMatches && tokenMatches))
        return rejectRequest (response, 401, "Invalid or expired pairing token");

    if (! requirePlugin || hasLiveLease())
        return true;
    return rejectRequest (response, 409, "Load Corvale in your DAW");
}

bool EngineServer::requireActiveLocalPlugin (const httplib::Request& request, httplib::Response& response)
{
    const bool leaseLive = hasLiveLease();
    if (isLoopbackRequest (request) && leaseLive)
        return true;

    response.status = 403;
    response.set_content (R"({"ok":false,"error":"Active local plugin required"})", "application/json");
    return false;
}

void EngineServer::handleEngineClientLease (const httplib::Request& request, httplib::Response& response, LeaseMode mode)
{
    if (! isLoopbackRequest (request))
        return sendJsonError (response, 403, "Engine lifecycle is loopback-only");

    // A malformed body ends in the library's 500, as the plug-in only looks at success.
    const auto body = request.body.empty() ? nlohmann::json::object() : nlohmann::json::parse (request.body);
    const auto found = body.find ("clientId");
    const std::string clientId = found == body.end() ? std::string() : found->get<std::string>();
    if (clientId.empty())
        return sendJsonError (response, 400, "clientId is required");

    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock (leaseMutex);
        if (mode == LeaseMode::renew)
            leases[clientId] = std::chrono::steady_clock::now();
        else
            leases.erase (clientId);
        count = leases.size();
    }
    leaseCondition.notify_all();

    sendJson (response, 200, { { "clientCount", count }, { "clientId", clientId }, { "leaseTtlMs", 8000 }, { "ok", true } });
}

void EngineServer::handleRemoteStatus (const httplib::Request& request, httplib::Response& response)
{
    if (! requireActiveLocalPlugin (request, response))
        return;
    const auto reply = signalingClient ? remoteStatusReply (*signalingClient) : RemoteRouteReply { 400, remoteCommandRefusal };
    response.status = reply.status;
    response.set_content (reply.body, "application/json");
}

void EngineServer::handleRemoteCommand (const httplib::Request& request, httplib::Response& response)
{
    if (! requireActiveLocalPlugin (request, response))
        return;
    const auto action = request.matches.size() > 1 ? request.matches[1].str() : std::string();
    const auto reply = signalingClient ? remoteCommandReply (*signalingClient, action, request.body)
                                       : RemoteRouteReply { 400, remoteCommandRefusal };
    response.status = reply.status;
    response.set_content (reply.body, "application/json");
}

void EngineServer::handleStatus (const httplib::Request&, httplib::Response& response)
{
    std::size_t clientCount = 0;
    {
        std::lock_guard<std::mutex> lock (leaseMutex);
        clientCount = leases.size();
    }

    sendIndentedJson (response, 200,
                      { { "app", "Corvale" },
                        { "version", "1.3.0" },
                        { "engineVersion", "1.3.0" },
                        { "desktopId", identity.desktopId },
                        { "desktopName", identity.desktopName },
                        { "serverPort", port },
                        { "port", port },
                        { "bindAddress", "0.0.0.0" },
                        { "recordingsPath", recordingsPath },
                        { "pairingAvailable", true },
                        { "pairingTokenRequired", true },
                        { "pairingProtocolVersion", 2 },
                        { "nearbyDiscovery", true },
                        { "discoveryService", "_corvale._tcp" },
                        { "discoveryUdpPort", http::discoveryPort },
                        { "liveMicSupported", true },
                        { "liveMicApiVersion", 1 },
                        { "pluginManaged", true },
                        { "engineClientCount", clientCount },
                        { "networkCandidates", networkCandidatesJson (networkCandidates()) } });
}
} // namespace corvale
