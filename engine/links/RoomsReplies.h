// Reading the rooms service's replies: bounded parsing, the singer requests a poll may list
// and the clean form of their names, so nothing the service sends reaches the producer raw.
#pragma once

#include "engine/links/SignalingError.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace corvale::rooms
{
inline constexpr char serviceUnavailable[] = "Signaling service unavailable. Check internet access and retry.";
inline constexpr char invalidResponse[] = "Invalid signaling response.";

// Real replies nest 3 deep (an answer inside a poll); the bound of take metadata is ample.
constexpr int maxReplyDepth = 16;
constexpr std::size_t maxRequests = 5;

// The body of a 2xx reply of the rooms service as JSON. Raises SignalingError
// serviceUnavailable for a body that does not parse or nests deeper than maxReplyDepth: the
// parser's own message would quote the service's bytes to the producer.
nlohmann::json parseReply (const std::string& body);

// The singer requests of a poll reply as the status shows them. Raises SignalingError
// invalidResponse unless "requests" (default empty) is an array of at most maxRequests
// entries. Keeps only objects whose "requestId" is 32 lowercase hexadecimal digits (the only
// ids a decision can name), each as received except for its name (cleanSingerName).
nlohmann::json pollRequests (const nlohmann::json& poll);

// `name` without control characters (Unicode Cc) and bidirectional controls: an override
// could show one singer's name as another's beside Approve. Every other byte stays as
// received, whether it is valid UTF-8 or not.
std::string cleanSingerName (const std::string& name);

// 32 characters of "0123456789abcdef".
bool isRequestId (const std::string& text);
} // namespace corvale::rooms
