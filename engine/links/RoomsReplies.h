// Reading the rooms service's replies: bounded parsing, the singer requests a poll may list
// and the clean form of their names, so nothing the service sends reaches the producer raw.
#pragma once

#include "engine/links/SignalingError.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The most a singer's name keeps, in characters: ample for a name, and a list entry the
// producer can read.
constexpr std::size_t maxSingerNameCharacters = 64;
// The latest expiry the status passes on, after now: a code or a request the service says
// lasts longer is shown as lasting this long.
constexpr std::int64_t maxExpiryAheadMs = 24LL * 60 * 60 * 1000;

// The singer requests of a poll reply as the status shows them. Raises SignalingError
// invalidResponse unless "requests" (default empty) is an array of at most maxRequests
// entries. Keeps only objects whose "requestId" is 32 lowercase hexadecimal digits (the only
// ids a decision can name), each with only the keys the plug-in reads: the id, "name" when it
// is a string (cleanSingerName) and "expiresAtMs" when it is a number (expiryWithin). Other
// keys, and these keys with values of another type, are left out.
nlohmann::json pollRequests (const nlohmann::json& poll, std::int64_t nowMs);

// An expiry the service sent (ms since 1970) as a whole number from 0 to nowMs +
// maxExpiryAheadMs, or nothing when it is not a JSON number.
std::optional<std::int64_t> expiryWithin (const nlohmann::json& expiry, std::int64_t nowMs);

// `name` as the producer may be shown it (platform::cleanShownText: an override could show
// one singer's name as another's beside Approve, an invisible character make two names look
// alike), then cut to maxSingerNameCharacters whole characters.
std::string cleanSingerName (const std::string& name);

// 32 characters of "0123456789abcdef".
bool isRequestId (const std::string& text);
} // namespace corvale::rooms
