#pragma once

#include <string>

namespace corvale
{
class SignalingClient;

// The remote session routes as plain request -> reply functions; the caller has already
// checked that the request comes from the local plug-in.
struct RemoteRouteReply
{
    int status = 200;
    std::string body; // always "application/json"
};

RemoteRouteReply remoteStatusReply (SignalingClient& client);
// action: the path's captured word ("create", "decision" or "end").
RemoteRouteReply remoteCommandReply (SignalingClient& client, const std::string& action, const std::string& body);

extern const char* const remoteCommandRefusal;
} // namespace corvale
