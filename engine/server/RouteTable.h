// A row of the engine's route table: method, path, who may call it and the handler, and the
// checks that hold each row to its access rule.
#pragma once

#include "engine/server/DesktopIdentity.h"
#include "engine/server/HttpServer.h"

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace corvale
{
// True when the request's pairing headers name this desktop and its token.
bool carriesPairingCredentials (const HttpRequest& request, const DesktopIdentity& identity);

// Who may call a route. Every request has passed the pre-routing filter first (no web page,
// this computer or the LAN). Where a rule has two parts, the refusals come in the order
// written: the origin, then the pairing credentials (401), then the plug-in lease (409).
struct RouteAccess
{
    enum class Rule
    {
        anyone,      // whoever the filter let through
        lan,         // this computer or the LAN, else `refusal` (403) when called without the filter
        loopback,    // this computer only, else `refusal` (403)
        localPlugin, // this computer while a plug-in holds a live lease, else 403
        pairedPhone, // as lan, then the pairing credentials
        // Checked from the headers, for any method on the path, before the body is read:
        phoneControl,       // the pairing credentials, then a live plug-in lease
        phoneControlOrLocal // this computer, or the pairing credentials
    };

    Rule rule = Rule::anyone;
    const char* refusal = nullptr; // the 403 text of lan, loopback and pairedPhone

    bool checkedWithHeaders() const { return rule == Rule::phoneControl || rule == Rule::phoneControlOrLocal; }
};

// What the access rules ask of the engine.
struct AccessFacts
{
    const DesktopIdentity& identity;
    std::function<bool()> pluginLeaseLive;
};

// False, with the refusal written into response, when the request may not pass the rule.
bool admits (const RouteAccess& access, const HttpRequest& request, HttpReply& response, const AccessFacts& facts);

using RouteHandler = std::function<void (const HttpRequest&, HttpReply&)>;

struct EngineRoute
{
    const char* method;
    const char* path;
    RouteAccess access;
    RouteHandler handle;
    // Set instead of `handle` on a route whose multipart body is streamed.
    std::function<UploadStart (const HttpRequest&)> startUpload = {};
    PathTail tail = {}; // what may follow the path; nothing unless set
};

// A route group's method as a handler; methods that do not read the request are given the reply only.
template <typename Group, typename Method>
RouteHandler on (Group& group, Method method)
{
    return [&group, method] (const HttpRequest& request, HttpReply& response)
    {
        if constexpr (std::is_invocable_v<Method, Group&, const HttpRequest&, HttpReply&>)
            (group.*method) (request, response);
        else
            (group.*method) (response);
    };
}

// The server's routes for the rows, each rule not checked from the headers run before its handler.
std::vector<HttpRoute> serverRoutes (const std::vector<EngineRoute>& rows, const AccessFacts& facts);

// The first row of an exact path, whatever its method: what the pre-routing filter asks of it.
const EngineRoute* rowForPath (const std::vector<EngineRoute>& rows, const std::string& path);
} // namespace corvale
