#include "engine/server/RemoteRoutes.h"

#include "engine/links/SignalingClient.h"
#include "engine/server/JsonReplies.h"

namespace corvale
{
const char* const remoteCommandRefusal
    = R"({"ok":false,"error":"Invalid, expired or unavailable remote session. Generate a new code."})";

RemoteRouteReply remoteStatusReply (SignalingClient& client)
{
    // Singers' names and the host's texts come from outside and may hold bytes that are not
    // UTF-8: one of them must not turn every later status into an error.
    return { 200, jsonReplyText (client.status()) };
}

RemoteRouteReply remoteCommandReply (SignalingClient& client, const std::string& action, const std::string& body)
{
    try
    {
        nlohmann::json reply;
        if (action == "create")
            reply = client.create();
        else if (action == "end")
            reply = client.end();
        else if (action == "decision")
        {
            const auto request = nlohmann::json::parse (body);
            const bool approved = request.at ("approved").get<bool>();
            const auto requestId = request.at ("requestId").get<std::string>();
            reply = client.decide (requestId, approved);
        }
        else
            return { 400, remoteCommandRefusal };
        return { 200, jsonReplyText (reply) };
    }
    catch (...)
    {
        // Which check refused is not told: the plug-in shows one text for all of them.
        return { 400, remoteCommandRefusal };
    }
}
} // namespace corvale
