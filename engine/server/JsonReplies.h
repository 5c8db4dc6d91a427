#pragma once

#include "engine/server/HttpServer.h"

#include <nlohmann/json.hpp>

#include <string>

namespace corvale
{
// The text of a JSON reply (indent -1: compact), bytes that are not UTF-8 replaced rather
// than failing to be written.
std::string jsonReplyText (const nlohmann::json& body, int indent = -1);

// Compact JSON reply; object keys come out sorted.
void sendJson (HttpReply& response, int status, const nlohmann::json& body);

// The same, written with 4-space indentation.
void sendIndentedJson (HttpReply& response, int status, const nlohmann::json& body);

// {"error":text,"ok":false} with `status`.
void sendJsonError (HttpReply& response, int status, const std::string& text);

// sendJsonError, returning false so a check can end with `return rejectRequest (...)`.
bool rejectRequest (HttpReply& response, int status, const std::string& text);

// Plain-text refusal of the pre-routing filter.
void sendFilterRefusal (HttpReply& response, int status, const std::string& text);
} // namespace corvale
