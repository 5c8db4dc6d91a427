#include "engine/server/JsonReplies.h"

namespace corvale
{
namespace
{
// Texts from outside (a parser's message quoting the request) may hold invalid UTF-8: the
// reply replaces those bytes rather than failing to be written.
std::string replyText (const nlohmann::json& body, int indent)
{
    return body.dump (indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace

void sendJson (httplib::Response& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.set_content (replyText (body, -1), "application/json");
}

void sendIndentedJson (httplib::Response& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.set_content (replyText (body, 4), "application/json");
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
