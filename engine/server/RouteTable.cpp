/*
 * Checks requests against route access rules and builds the server's routes from the table rows.
 * serverRoutes wraps each row whose rule is not checked from the headers in a handler that calls
 * admits first, and throws for rows whose rule has nowhere to run; header-checked rules are left
 * to the pre-routing filter, which finds its row through rowForPath.
 */
#include "engine/server/RouteTable.h"

#include "engine/server/AccessRules.h"
#include "engine/server/JsonReplies.h"
#include "shared/HttpPaths.h"

#include <stdexcept>

namespace corvale
{
bool carriesPairingCredentials (const HttpRequest& request, const DesktopIdentity& identity)
{
    // Both compared in full whatever the first gives, so timing tells nothing about either.
    const bool idMatches = constantTimeEquals (request.header (http::desktopIdHeader), identity.desktopId);
    const bool tokenMatches = constantTimeEquals (request.header (http::pairingTokenHeader), identity.pairingToken);
    return idMatches && tokenMatches;
}

bool admits (const RouteAccess& access, const HttpRequest& request, HttpReply& response, const AccessFacts& facts)
{
    using Rule = RouteAccess::Rule;
    // With `||`, a refusal is written only once the check before it has failed, and the checks run
    // in the order written.
    const auto paired = [&]
    {
        return carriesPairingCredentials (request, facts.identity)
               || rejectRequest (response, 401, "Invalid or expired pairing token");
    };

    switch (access.rule)
    {
        case Rule::anyone:
            return true;
        case Rule::lan:
            return isLanRequest (request) || rejectRequest (response, 403, access.refusal);
        case Rule::loopback:
            return isLoopbackRequest (request) || rejectRequest (response, 403, access.refusal);
        case Rule::localPlugin:
            if (isLoopbackRequest (request) && facts.pluginLeaseLive())
                return true;
            response.status = 403;
            response.setContent (R"({"ok":false,"error":"Active local plugin required"})", "application/json");
            return false;
        case Rule::pairedPhone:
            // Origin first: an outside caller gets 403 before its credentials are looked at.
            return (isLanRequest (request) || rejectRequest (response, 403, access.refusal)) && paired();
        case Rule::phoneControl:
            return paired() && (facts.pluginLeaseLive() || rejectRequest (response, 409, "Load Corvale in your DAW"));
        case Rule::phoneControlOrLocal:
            // A loopback caller passes without credentials or a plug-in lease.
            return isLoopbackRequest (request) || paired();
    }
    // Reached only for a Rule value outside the enumerators.
    return false;
}

std::vector<HttpRoute> serverRoutes (const std::vector<EngineRoute>& rows, const AccessFacts& facts)
{
    std::vector<HttpRoute> routes;
    for (const auto& row : rows)
    {
        const auto access = row.access;
        const bool guarded = ! access.checkedWithHeaders() && access.rule != RouteAccess::Rule::anyone;
        // The filter finds its rules by exact path; an upload has no handler to run a rule before.
        const bool wholePath = row.tail.kind == PathTail::Kind::none;
        // Example: a lan row with startUpload throws, as does a phoneControl row with a path tail.
        if (access.checkedWithHeaders() ? ! wholePath : guarded && row.startUpload)
            throw std::logic_error (std::string ("no place to check the access rule of ") + row.path);

        HttpRoute route { row.method, row.path, row.tail, row.handle, row.startUpload };
        // The wrapper holds copies of access, facts and the handler; facts still refers to the
        // identity, which must outlive the routes.
        if (guarded)
            route.handle = [access, facts, handle = row.handle] (const HttpRequest& request, HttpReply& response)
            {
                if (admits (access, request, response, facts))
                    handle (request, response);
            };
        routes.push_back (std::move (route));
    }
    return routes;
}

const EngineRoute* rowForPath (const std::vector<EngineRoute>& rows, const std::string& path)
{
    for (const auto& row : rows)
        if (row.tail.kind == PathTail::Kind::none && path == row.path)
            return &row;
    return nullptr;
}
} // namespace corvale
