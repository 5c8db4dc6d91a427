#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace corvale
{
// Compact JSON reply; object keys come out sorted.
void sendJson (httplib::Response& response, int status, const nlohmann::json& body);

// The same, written with 4-space indentation.
void sendIndentedJson (httplib::Response& response, int status, const nlohmann::json& body);

// {"error":text,"ok":false} with `status`.
void sendJsonError (httplib::Response& response, int status, const std::string& text);

// sendJsonError, returning false so a check can end with `return rejectRequest (...)`.
bool rejectRequest (httplib::Response& response, int status, const std::string& text);

// Plain-text refusal of the pre-routing filter. The body may still be on its way, so the
// connection is closed after the reply rather than read as the next request.
void sendFilterRefusal (httplib::Response& response, int status, const std::string& text);
} // namespace corvale
