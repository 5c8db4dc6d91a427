#include "engine/server/JsonReplies.h"

namespace corvale
{
void sendJson (HttpReply& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.setContent (body.dump(), "application/json");
}

void sendIndentedJson (HttpReply& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.setContent (body.dump (4), "application/json");
}

void sendJsonError (HttpReply& response, int status, const std::string& text)
{
    sendJson (response, status, { { "ok", false }, { "error", text } });
}

bool rejectRequest (HttpReply& response, int status, const std::string& text)
{
    sendJsonError (response, status, text);
    return false;
}

void sendFilterRefusal (HttpReply& response, int status, const std::string& text)
{
    response.status = status;
    response.setContent (text, "text/plain");
}
} // namespace corvale
