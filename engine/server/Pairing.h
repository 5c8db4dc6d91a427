#pragma once

#include "engine/server/DesktopIdentity.h"
#include "engine/server/LeaseMonitor.h"
#include "engine/server/NetworkCandidates.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Phone pairing apart from HTTP and threads: the QR payload, and the pairing requests a
// phone opens and the producer decides. Every function that takes `now` is given the
// time by its caller, so the 120 s and 30 s rules can be driven by any clock.
namespace corvale
{
constexpr auto pairingRequestLifetime = std::chrono::seconds (120);
constexpr auto decidedRequestLifetime = std::chrono::nanoseconds (29'999'999'999); // lives while not exceeded
constexpr auto pairingAttemptWindow = std::chrono::seconds (60);
constexpr std::size_t maxAttemptsPerAddress = 5;
constexpr std::size_t maxPendingRequests = 10;

struct PairingRequest
{
    std::string requestId;
    std::string requestSecretHash; // SHA-256 hex of the secret; the secret itself is never kept
    std::string androidDeviceId;
    std::string deviceName;
    std::string appVersion;
    std::string connectionMethod;
    std::string sourceAddress;
    std::string state; // "pending", "approved" or "rejected"
    SteadyTime createdAt {};
    SteadyTime expiresAt {};
    std::optional<SteadyTime> decidedAt;
};

using PairingRequestMap = std::map<std::string, PairingRequest>;
using PairingAttemptMap = std::map<std::string, std::deque<SteadyTime>>;

// What a phone sends to open a request, already validated.
struct PairingRequestFields
{
    std::string requestId;
    std::string requestSecret;
    std::string androidDeviceId;
    std::string deviceName;
    std::string appVersion;
    std::string connectionMethod;
};

// One reply of a pairing route, and the line to log once the pairing lock is released.
struct PairingReply
{
    int status = 200;
    nlohmann::json body;
    std::string logLine;
};

// The QR payload text: compact, keys sorted, candidates without isLocallyReachable.
std::string pairingPayloadText (const DesktopIdentity& identity, int port,
                                const std::vector<NetworkCandidate>& candidates, const std::string& createdAt);

// The fields shared by the QR payload and an approved request's credentials, minus
// candidates and createdAt.
nlohmann::json pairingCredentialsJson (const DesktopIdentity& identity, int port);

// Parses and validates a create body. Empty when the body is not a JSON object, a key
// has the wrong type, or a field breaks its size or format rule (the device name's limit
// holds for the name as sent).
std::optional<PairingRequestFields> parsePairingRequestBody (const std::string& body);

// requestId and requestSecret of a status body (empty when missing). Empty when the body
// is not a JSON object or a key is not a string.
std::optional<std::pair<std::string, std::string>> parsePairingStatusBody (const std::string& body);

// requestId (empty when missing) and approved (false when missing) of a decision body.
// Empty when the body is not a JSON object or a key has the wrong type.
std::optional<std::pair<std::string, bool>> parsePairingDecisionBody (const std::string& body);

std::string pairingSecretHash (const std::string& secret);

// Whole seconds until the request expires, cut toward zero; 0 below one second.
int expiresInSeconds (const PairingRequest& request, SteadyTime now);

// Drops expired pending requests, requests decided more than 30 s ago and attempt
// times older than the 60 s window.
void prunePairingRequests (PairingRequestMap& requests, PairingAttemptMap& attempts, SteadyTime now);

// The create route after parsing: a repeat of a known request, a refusal, or a new
// pending request, which keeps the device name as it may be shown (platform::cleanShownText),
// http::missingDeviceName when nothing of it can be.
// `sourceAddress` is the peer address without its IPv4-mapped prefix.
PairingReply createPairingRequest (PairingRequestMap& requests, PairingAttemptMap& attempts,
                                   const PairingRequestFields& fields, const std::string& sourceAddress, SteadyTime now);

// The status route after parsing. An approved request answers 200 with only ok and
// state: the caller adds the credentials and candidates and sends it indented.
PairingReply pairingRequestStatus (const PairingRequestMap& requests, const std::string& requestId,
                                   const std::string& secretHash, SteadyTime now);

// The pending list, in request id order.
nlohmann::json pendingPairingRequestsJson (const PairingRequestMap& requests, SteadyTime now);

PairingReply decidePairingRequest (PairingRequestMap& requests, const std::string& requestId, bool approved, SteadyTime now);

// Text from the network made safe for one log line: control characters, backslashes and
// the characters a shown text never holds (bidirectional controls, invisible ones) are
// written as escapes, so the text can neither start a forged line nor reorder this one.
std::string escapeForLog (const std::string& text);
} // namespace corvale
