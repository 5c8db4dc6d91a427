#include "engine/server/JsonReplies.h"

namespace corvale
{
void sendJson (httplib::Response& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.set_content (body.dump(), "application/json");
}

void sendIndentedJson (httplib::Response& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.set_content (body.dump (4), "application/json");
}

void sendJsonError (httplib::Response& response, int status, const std::string& text)
{
    sendJson (response, status, { { "ok", false }, { "error", text } });
}

bool rejectRequest (httplib::Response& response, int status, const std::string& text)
{
    sendJsonError (response, status, text);
    return false;
}

void sendFilterRefusal (httplib::Response& response, int status, const std::string& text)
{
    response.status = status;
    response.set_header ("Connection", "close");
    response.set_content (text, "text/plain");
}
} // namespace corvale
