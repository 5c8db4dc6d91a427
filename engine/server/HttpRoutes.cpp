// The route table with the handlers it lists, the access rules every request passes, and the
// small routes of the engine's lifecycle (leases, status, retired routes).
#include "engine/server/AccessRules.h"
#include "engine/server/EngineServer.h"
#include "engine/server/JsonReplies.h"
#include "engine/server/RemoteRoutes.h"
#include "engine/server/RouteTable.h"
#include "shared/HttpPaths.h"
#include "shared/Version.h"

#include <iterator>
#include <string_view>

namespace corvale
{
namespace
{
// Body limit in bytes for every request whose path has no upload row, unknown paths included.
constexpr std::uint64_t controlBodyLimit = 65'536;
constexpr const char* browserRefusal = "Requests from web pages are not accepted.";

// A local web page reaches 127.0.0.1 too; browsers always send Origin on cross-site
// writes or a Host of the page's own name. Neither the plug-in nor the phone send such.
bool looksLikeBrowserRequest (const HttpRequest& request)
{
    // Any Origin header marks a browser, whatever its value.
    if (request.hasHeader ("Origin"))
        return true;
    // A request with no Host header is not treated as a browser.
    return request.hasHeader ("Host") && ! isDirectHostHeader (request.header ("Host"));
}

// Retired routes: neither reads the request.
void retiredInsert (const HttpRequest&, HttpReply& response)
{
    // Answered with 410 and a pointer to dragging the take from the plug-in instead.
    sendIndentedJson (response, 410,
                      { { "ok", false },
                        { "status", "retired" },
                        { "error", "Automatic DAW insertion is not supported" },
                        { "fallbackAvailable", true },
                        { "notes", "Drag the take from the Corvale plugin into the DAW timeline." } });
}

void retiredInsertStatus (const HttpRequest&, HttpReply& response)
{
    sendIndentedJson (response, 410,
                      { { "ok", false }, { "status", "retired" }, { "error", "Automatic DAW insertion is not supported" } });
}
} // namespace

std::vector<EngineRoute> EngineServer::routeTable()
{
    using Rule = RouteAccess::Rule;
    // Each RouteAccess pairs a rule with the message given for it; the rows below reuse these.
    const RouteAccess anyone {};
    const RouteAccess localPlugin { Rule::localPlugin };
    const RouteAccess lifecycle { Rule::loopback, "Engine lifecycle is loopback-only" };
    const RouteAccess pairingLan { Rule::lan, "Pairing is available only on the local network" };
    const RouteAccess decisions { Rule::loopback, "Pairing decisions are loopback-only" };
    const RouteAccess phoneControl { Rule::phoneControl };
    // Builds a handler bound to one lease mode, so register and heartbeat share renew and
    // unregister removes.
    const auto lease = [this] (LeaseMode mode)
    {
        return [this, mode] (const HttpRequest& q, HttpReply& r) { handleEngineClientLease (q, r, mode); };
    };
    // Only the words in http::remoteCommandWords may follow the remote command prefix; any other
    // tail matches no row.
    const auto remoteCommands = PathTail::oneOf ({ std::begin (http::remoteCommandWords), std::end (http::remoteCommandWords) });

    // Method, path, who may call it (RouteAccess), handler; an upload's start instead of the
    // handler, and what may follow the path. Tried in this order; paths are matched whole
    // unless a tail is given.
    return {
        { "GET", http::remoteStatus, localPlugin, on (*this, &EngineServer::handleRemoteStatus) },
        { "POST", http::remoteCommandPrefix, localPlugin, on (*this, &EngineServer::handleRemoteCommand), {}, remoteCommands },
        { "GET", http::status, anyone, on (*this, &EngineServer::handleStatus) },
        { "POST", http::engineClientsRegister, lifecycle, lease (LeaseMode::renew) },
        { "POST", http::engineClientsHeartbeat, lifecycle, lease (LeaseMode::renew) },
        { "POST", http::engineClientsUnregister, lifecycle, lease (LeaseMode::remove) },
        { "GET", http::pairingInfo, pairingLan, on (pairingRoutes, &PairingRoutes::info) },
        { "POST", http::pairingRequests, pairingLan, on (pairingRoutes, &PairingRoutes::createRequest) },
        { "POST", http::pairingRequestStatus, pairingLan, on (pairingRoutes, &PairingRoutes::requestStatus) },
        { "GET", http::pairingRequestsPending, decisions, on (pairingRoutes, &PairingRoutes::pendingRequests) },
        { "POST", http::pairingRequestDecision, decisions, on (pairingRoutes, &PairingRoutes::decide) },
        { "POST", http::sessionValidate, { Rule::pairedPhone, "Sessions are available only on the local network" },
          on (pairingRoutes, &PairingRoutes::validateSession) },
        { "GET", http::pairingPayload, { Rule::loopback, "QR pairing payload is loopback-only" },
          on (pairingRoutes, &PairingRoutes::pairingPayload) },
        { "GET", http::liveStatus, anyone, on (liveMicRoutes, &LiveMicRoutes::status) },
        { "POST", http::livePing, anyone, on (liveMicRoutes, &LiveMicRoutes::ping) },
        { "POST", http::liveHeartbeat, phoneControl, on (liveMicRoutes, &LiveMicRoutes::heartbeat) },
        { "POST", http::liveStartSession, phoneControl, on (liveMicRoutes, &LiveMicRoutes::startSession) },
        { "POST", http::liveStopSession, { Rule::phoneControlOrLocal }, on (liveMicRoutes, &LiveMicRoutes::stopSession) },
        { "POST", http::pairConfirm, anyone, on (pairingRoutes, &PairingRoutes::confirm) },
        { "POST", http::takes, phoneControl, {}, [this] (const HttpRequest& q) { return takeUploadRoute.start (q); } },
        { "POST", http::dawInsert, anyone, retiredInsert },
        { "GET", http::dawInsertStatusPrefix, anyone, retiredInsertStatus, {}, PathTail::anything() },
    };
}

std::vector<HttpRoute> EngineServer::httpRoutes() const
{
    // Pairs every row of the table built at construction with accessFacts; the HTTP thread calls
    // this when it builds the server.
    return serverRoutes (routes, accessFacts);
}

std::string EngineServer::buildPairingPayload() const
{
    return pairingRoutes.buildPairingPayload();
}

// Checks run in a fixed order: browser, LAN, body size, then the path's access rule; the first
// that fails fills the reply, and std::nullopt lets routing go on.
std::optional<HttpReply> EngineServer::preRouteRequest (const HttpRequest& request)
{
    HttpReply response;
    if (looksLikeBrowserRequest (request))
    {
        sendFilterRefusal (response, 403, browserRefusal);
        return response;
    }

    // Refused before the path is looked at, so unknown paths get the same 403.
    if (! isLanRequest (request))
    {
        sendFilterRefusal (response, 403, "Private LAN access only");
        return response;
    }

    // Any method: the rules here are the path's, checked before the route is looked for.
    const auto* row = rowForPath (routes, request.path);
    // Only upload rows skip the size check; a path with no row is still limited.
    if (row == nullptr || ! row->startUpload)
    {
        // Any Transfer-Encoding counts as too large, since the length cannot be known from the
        // headers. Content-Length "70000" is refused, "100" passes, an unparsable value is
        // refused, and no length at all passes.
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

    // No row leaves the answer to routing; a rule not checked with headers leaves it to the
    // route's own guard; otherwise admits decides and fills response on refusal.
    if (row == nullptr || ! row->access.checkedWithHeaders() || admits (row->access, request, response, accessFacts))
        return std::nullopt;
    return response;
}

void EngineServer::handleEngineClientLease (const HttpRequest& request, HttpReply& response, LeaseMode mode)
{
    // A malformed body ends in the library's 500, as the plug-in only looks at success.
    const auto body = request.body.empty() ? nlohmann::json::object() : nlohmann::json::parse (request.body);
    const auto found = body.find ("clientId");
    const std::string clientId = found == body.end() ? std::string() : found->get<std::string>();
    // A missing or empty clientId is a 400.
    if (clientId.empty())
        return sendJsonError (response, 400, "clientId is required");

    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock (leaseMutex);
        // Renew stamps the client with the current time, adding it if new; remove erases it, and
        // erasing an unknown id still succeeds.
        if (mode == LeaseMode::renew)
            leases[clientId] = std::chrono::steady_clock::now();
        else
            leases.erase (clientId);
        // The count is taken after the change, and the monitor is flagged under the lock so it
        // prunes and plans again at once.
        count = leases.size();
        leaseMonitorWoken = true;
    }
    leaseCondition.notify_all();

    // leaseTtlMs reports leaseLifetime converted to milliseconds.
    sendJson (response, 200, { { "clientCount", count }, { "clientId", clientId }, { "leaseTtlMs", std::chrono::duration_cast<std::chrono::milliseconds> (leaseLifetime).count() }, { "ok", true } });
}

void EngineServer::handleRemoteStatus (const HttpRequest&, HttpReply& response)
{
    // Before the HTTP thread has made the signalling client, both remote routes answer 400 with
    // remoteCommandRefusal.
    const auto reply = signalingClient ? remoteStatusReply (*signalingClient) : RemoteRouteReply { 400, remoteCommandRefusal };
    response.status = reply.status;
    response.setContent (reply.body, "application/json");
}

void EngineServer::handleRemoteCommand (const HttpRequest& request, HttpReply& response)
{
    // The route has matched, so the path is the prefix and the command's word.
    const auto action = request.path.substr (std::string_view (http::remoteCommandPrefix).size());
    const auto reply = signalingClient ? remoteCommandReply (*signalingClient, action, request.body)
                                       : RemoteRouteReply { 400, remoteCommandRefusal };
    response.status = reply.status;
    response.setContent (reply.body, "application/json");
}

void EngineServer::handleStatus (const HttpRequest&, HttpReply& response)
{
    // Includes leases past their lifetime that the monitor has not yet dropped.
    const auto clientCount = leaseCount();
    // port and serverPort carry the same value, as do version and engineVersion;
    // networkCandidates() probes each interface over TCP, so every status request pays for those
    // probes.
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
} // namespace corvale
