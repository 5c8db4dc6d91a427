// The route table with the handlers it lists, the access rules every request passes, and the
// small routes of the engine's lifecycle (leases, status, retired routes).
#include "engine/server/AccessRules.h"
#include "engine/server/EngineServer.h"
#include "engine/server/JsonReplies.h"
#include "engine/server/RemoteRoutes.h"
#include "shared/HttpPaths.h"
#include "shared/Version.h"

namespace corvale
{
namespace
{
constexpr std::uint64_t controlBodyLimit = 65'536;
constexpr const char* browserRefusal = "Requests from web pages are not accepted.";

// A local web page reaches 127.0.0.1 too; browsers always send Origin on cross-site
// writes or a Host of the page's own name. Neither the plug-in nor the phone send such.
bool looksLikeBrowserRequest (const HttpRequest& request)
{
    if (request.hasHeader ("Origin"))
        return true;
    return request.hasHeader ("Host") && ! isDirectHostHeader (request.header ("Host"));
}
} // namespace

std::vector<HttpRoute> EngineServer::routeTable()
{
    using Handler = void (EngineServer::*) (const HttpRequest&, HttpReply&);
    const auto route = [this] (const char* method, const char* path, Handler handler, bool pattern = false)
    {
        return HttpRoute { method, path, pattern, [this, handler] (const HttpRequest& q, HttpReply& r) { (this->*handler) (q, r); }, {} };
    };
    const auto lease = [this] (const char* path, LeaseMode mode)
    {
        return HttpRoute { "POST", path, false,
                           [this, mode] (const HttpRequest& q, HttpReply& r) { handleEngineClientLease (q, r, mode); }, {} };
    };

    // Tried in this order; paths are matched whole.
    return {
        route ("GET", http::remoteStatus, &EngineServer::handleRemoteStatus),
        route ("POST", http::remoteCommand, &EngineServer::handleRemoteCommand, true),
        route ("GET", http::status, &EngineServer::handleStatus),
        lease (http::engineClientsRegister, LeaseMode::renew),
        lease (http::engineClientsHeartbeat, LeaseMode::renew),
        lease (http::engineClientsUnregister, LeaseMode::remove),
        route ("GET", http::pairingInfo, &EngineServer::handlePairingInfo),
        route ("POST", http::pairingRequests, &EngineServer::handlePairingRequestCreate),
        route ("POST", http::pairingRequestStatus, &EngineServer::handlePairingRequestStatus),
        route ("GET", http::pairingRequestsPending, &EngineServer::handlePendingPairingRequests),
        route ("POST", http::pairingRequestDecision, &EngineServer::handlePairingDecision),
        route ("POST", http::sessionValidate, &EngineServer::handleSessionValidate),
        route ("GET", http::pairingPayload, &EngineServer::handlePairingPayload),
        route ("GET", http::liveStatus, &EngineServer::handleLiveStatus),
        route ("POST", http::livePing, &EngineServer::handleLivePing),
        route ("POST", http::liveHeartbeat, &EngineServer::handleLiveHeartbeat),
        route ("POST", http::liveStartSession, &EngineServer::handleLiveStartSession),
        route ("POST", http::liveStopSession, &EngineServer::handleLiveStopSession),
        route ("POST", http::pairConfirm, &EngineServer::handlePairConfirm),
        HttpRoute { "POST", http::takes, false, {}, [this] (const HttpRequest& q) { return handleTakeUpload (q); } },
        route ("POST", http::dawInsert, &EngineServer::handleDawInsert),
        route ("GET", http::dawInsertStatus, &EngineServer::handleDawInsertStatus, true),
    };
}

// Handlers whose work is a route group's, which holds only what its routes use.
void EngineServer::handleLiveStatus (const HttpRequest&, HttpReply& response)
{
    liveMicRoutes.status (response);
}

void EngineServer::handleLivePing (const HttpRequest&, HttpReply& response)
{
    liveMicRoutes.ping (response);
}

void EngineServer::handleLiveHeartbeat (const HttpRequest& request, HttpReply& response)
{
    liveMicRoutes.heartbeat (request, response);
}

void EngineServer::handleLiveStartSession (const HttpRequest& request, HttpReply& response)
{
    liveMicRoutes.startSession (request, response);
}

void EngineServer::handleLiveStopSession (const HttpRequest& request, HttpReply& response)
{
    liveMicRoutes.stopSession (request, response);
}

std::string EngineServer::buildPairingPayload() const
{
    return pairingRoutes.buildPairingPayload();
}

void EngineServer::handlePairingPayload (const HttpRequest& request, HttpReply& response)
{
    pairingRoutes.pairingPayload (request, response);
}

void EngineServer::handlePairingInfo (const HttpRequest& request, HttpReply& response)
{
    pairingRoutes.info (request, response);
}

void EngineServer::handlePairingRequestCreate (const HttpRequest& request, HttpReply& response)
{
    pairingRoutes.createRequest (request, response);
}

void EngineServer::handlePairingRequestStatus (const HttpRequest& request, HttpReply& response)
{
    pairingRoutes.requestStatus (request, response);
}

void EngineServer::handlePendingPairingRequests (const HttpRequest& request, HttpReply& response)
{
    pairingRoutes.pendingRequests (request, response);
}

void EngineServer::handlePairingDecision (const HttpRequest& request, HttpReply& response)
{
    pairingRoutes.decide (request, response);
}

void EngineServer::handlePairConfirm (const HttpRequest& request, HttpReply& response)
{
    pairingRoutes.confirm (request, response);
}

void EngineServer::handleSessionValidate (const HttpRequest& request, HttpReply& response)
{
    pairingRoutes.validateSession (request, response);
}

UploadStart EngineServer::handleTakeUpload (const HttpRequest& request)
{
    return takeUploadRoute.start (request);
}

std::optional<HttpReply> EngineServer::preRouteRequest (const HttpRequest& request)
{
    HttpReply response;
    if (looksLikeBrowserRequest (request))
    {
        sendFilterRefusal (response, 403, browserRefusal);
        return response;
    }

    if (! isLanRequest (request))
    {
        sendFilterRefusal (response, 403, "Private LAN access only");
        return response;
    }

    const auto& path = request.path;
    if (path != http::takes)
    {
        bool tooLarge = request.hasHeader ("Transfer-Encoding");
        const auto length = request.header ("Content-Length");
        if (! tooLarge && ! length.empty())
        {
            const auto parsed = parseContentLength (length);
            tooLarge = ! parsed || *parsed > controlBodyLimit;
        }
        if (tooLarge)
        {
            sendFilterRefusal (response, 413, "Control request too large");
            return response;
        }
    }

    if (path == http::liveStopSession && isLoopbackRequest (request))
        return std::nullopt;

    if (path != http::liveStartSession && path != http::liveHeartbeat && path != http::liveStopSession && path != http::takes)
        return std::nullopt;

    if (authorizeControlRequest (request, response, path != http::liveStopSession))
        return std::nullopt;
    return response;
}

bool EngineServer::authorizeControlRequest (const HttpRequest& request, HttpReply& response, bool requirePlugin)
{
    if (! isLanRequest (request))
        return rejectRequest (response, 403, "Private LAN access only");

    if (! carriesPairingCredentials (request, identity))
        return rejectRequest (response, 401, "Invalid or expired pairing token");

    if (! requirePlugin || hasLiveLease())
        return true;
    return rejectRequest (response, 409, "Load Corvale in your DAW");
}

bool EngineServer::requireActiveLocalPlugin (const HttpRequest& request, HttpReply& response)
{
    const bool leaseLive = hasLiveLease();
    if (isLoopbackRequest (request) && leaseLive)
        return true;

    response.status = 403;
    response.setContent (R"({"ok":false,"error":"Active local plugin required"})", "application/json");
    return false;
}

void EngineServer::handleEngineClientLease (const HttpRequest& request, HttpReply& response, LeaseMode mode)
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
        leaseMonitorWoken = true;
    }
    leaseCondition.notify_all();

    sendJson (response, 200, { { "clientCount", count }, { "clientId", clientId }, { "leaseTtlMs", std::chrono::duration_cast<std::chrono::milliseconds> (leaseLifetime).count() }, { "ok", true } });
}

void EngineServer::handleRemoteStatus (const HttpRequest& request, HttpReply& response)
{
    if (! requireActiveLocalPlugin (request, response))
        return;
    const auto reply = signalingClient ? remoteStatusReply (*signalingClient) : RemoteRouteReply { 400, remoteCommandRefusal };
    response.status = reply.status;
    response.setContent (reply.body, "application/json");
}

void EngineServer::handleRemoteCommand (const HttpRequest& request, HttpReply& response)
{
    if (! requireActiveLocalPlugin (request, response))
        return;
    // The route's pattern has matched, so the path ends in the command's word.
    const auto action = request.path.substr (request.path.find_last_of ('/') + 1);
    const auto reply = signalingClient ? remoteCommandReply (*signalingClient, action, request.body)
                                       : RemoteRouteReply { 400, remoteCommandRefusal };
    response.status = reply.status;
    response.setContent (reply.body, "application/json");
}

void EngineServer::handleStatus (const HttpRequest&, HttpReply& response)
{
    const auto clientCount = leaseCount();
    sendIndentedJson (response, 200,
                      { { "app", "Corvale" },
                        { "version", std::string (productVersion) },
                        { "engineVersion", std::string (productVersion) },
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
// Retired routes: neither reads the request.
void EngineServer::handleDawInsert (const HttpRequest&, HttpReply& response)
{
    sendIndentedJson (response, 410,
                      { { "ok", false },
                        { "status", "retired" },
                        { "error", "Automatic DAW insertion is not supported" },
                        { "fallbackAvailable", true },
                        { "notes", "Drag the take from the Corvale plugin into the DAW timeline." } });
}

void EngineServer::handleDawInsertStatus (const HttpRequest&, HttpReply& response)
{
    sendIndentedJson (response, 410,
                      { { "ok", false }, { "status", "retired" }, { "error", "Automatic DAW insertion is not supported" } });
}
} // namespace corvale
