#include "engine/server/JsonReplies.h"

namespace corvale
{
// Texts from outside (a parser's message quoting the request) may hold invalid UTF-8: the
// reply replaces those bytes rather than failing to be written.
std::string jsonReplyText (const nlohmann::json& body, int indent)
{
    return body.dump (indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sendJson (HttpReply& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.setContent (jsonReplyText (body), "application/json");
}

void sendIndentedJson (HttpReply& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.setContent (jsonReplyText (body, 4), "application/json");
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
