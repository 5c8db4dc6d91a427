/*
 * Pairing state rules without HTTP or locking: callers pass in the request and attempt maps and
 * must serialise access to them. A phone's body is parsed and validated into fields, then
 * createPairingRequest stores a pending request under its requestId with only the secret's hash,
 * after checking repeats and rate limits. Status checks compare that hash in constant time before
 * revealing any state, and a decision moves a pending request to approved or rejected and stamps
 * decidedAt. prunePairingRequests is meant to run before each of these steps, so expired entries
 * are never answered.
 */
#include "engine/server/Pairing.h"
#include "engine/common/Sha256.h"

#include "engine/server/AccessRules.h"
#include "platform/TextRules.h"
#include "shared/HttpPaths.h"

#include <algorithm>
#include <cstdio>

namespace corvale
{
namespace
{
using Json = nlohmann::json;

constexpr const char* invalidRequest = "Invalid pairing request";

Json errorBody (const std::string& text)
{
    // Every refusal body has this shape, ok false plus an error text.
    return { { "ok", false }, { "error", text } };
}

// The value of `key`, `fallback` when missing; nullopt when present with another type.
std::optional<std::string> stringField (const Json& object, const char* key, const char* fallback)
{
    // A missing key takes the fallback, but a present key of another type, such as {"requestId":
    // 5}, gives nullopt, and the whole body is then refused.
    const auto found = object.find (key);
    if (found == object.end())
        return std::string (fallback);
    if (! found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<Json> parseObject (const std::string& body)
{
    // With exceptions off, bad JSON comes back as a discarded value instead of throwing; valid
    // JSON that is not an object, such as an array, is refused too.
    auto parsed = Json::parse (body, nullptr, false);
    if (parsed.is_discarded() || ! parsed.is_object())
        return std::nullopt;
    return parsed;
}

bool isHexDigit (char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isValidSecret (const std::string& secret)
{
    // Exactly 64 hex characters in either case; the hash is taken of the text as sent, so upper-
    // and lowercase forms of one value hash differently.
    if (secret.size() != 64)
        return false;
    for (char c : secret)
        if (! isHexDigit (c))
            return false;
    return true;
}

// The payload's smaller form: the status form without the engine's own reachability test.
Json candidatesWithoutReachability (const std::vector<NetworkCandidate>& candidates)
{
    // Reuses the status form and removes the one key, so the two forms cannot drift apart.
    auto array = networkCandidatesJson (candidates);
    for (auto& candidate : array)
        candidate.erase ("isLocallyReachable");
    return array;
}

Json stateReply (const PairingRequest& request, SteadyTime now)
{
    return { { "expiresInSeconds", expiresInSeconds (request, now) },
             { "ok", true },
             { "requestId", request.requestId },
             { "state", request.state } };
}

std::size_t countPending (const PairingRequestMap& requests)
{
    std::size_t count = 0;
    // Counts pending requests from every address, which backs the global cap in
    // createPairingRequest.
    for (const auto& entry : requests)
        if (entry.second.state == "pending")
            ++count;
    return count;
}

void dropOldAttempts (std::deque<SteadyTime>& times, SteadyTime now)
{
    // Times are pushed in order, so dropping from the front until a young entry appears is enough:
    // with times at 0 s and 30 s and now at 60 s, 0 s goes (60 >= 60) and 30 s stays.
    while (! times.empty() && now - times.front() >= pairingAttemptWindow)
        times.pop_front();
}
} // namespace

std::string pairingPayloadText (const DesktopIdentity& identity, int port,
                                const std::vector<NetworkCandidate>& candidates, const std::string& createdAt)
{
    // The credentials plus candidates and createdAt; dump with no indent gives compact text.
    auto payload = pairingCredentialsJson (identity, port);
    payload["candidates"] = candidatesWithoutReachability (candidates);
    payload["createdAt"] = createdAt;
    return payload.dump();
}

Json pairingCredentialsJson (const DesktopIdentity& identity, int port)
{
    return { { "app", "Corvale" },
             { "desktopId", identity.desktopId },
             { "desktopName", identity.desktopName },
             { "pairingToken", identity.pairingToken },
             { "port", port },
             { "protocolVersion", 1 },
             { "type", "desktop_pairing" } };
}

std::optional<PairingRequestFields> parsePairingRequestBody (const std::string& body)
{
    const auto object = parseObject (body);
    if (! object)
        return std::nullopt;

    // Missing fields take their fallbacks; an empty requestId, secret or device ID is then refused
    // by the checks below.
    const auto requestId = stringField (*object, "requestId", "");
    const auto secret = stringField (*object, "requestSecret", "");
    const auto deviceId = stringField (*object, "androidDeviceId", "");
    const auto deviceName = stringField (*object, "deviceName", http::missingDeviceName);
    const auto appVersion = stringField (*object, "appVersion", "unknown");
    const auto method = stringField (*object, "connectionMethod", "unknown");
    if (! requestId || ! secret || ! deviceId || ! deviceName || ! appVersion || ! method)
        return std::nullopt;

    // Limits are in bytes, and the device name is measured before cleaning; appVersion and
    // connectionMethod have no limit here.
    if (requestId->empty() || requestId->size() > 128 || ! isValidSecret (*secret) || deviceId->empty()
        || deviceId->size() > 256 || deviceName->size() > 128)
        return std::nullopt;

    return PairingRequestFields { *requestId, *secret, *deviceId, *deviceName, *appVersion, *method };
}

std::optional<std::pair<std::string, std::string>> parsePairingStatusBody (const std::string& body)
{
    const auto object = parseObject (body);
    if (! object)
        return std::nullopt;
    // Missing keys become empty strings; create never stores an empty requestId, so a status
    // request with one finds nothing and gets 410.
    const auto requestId = stringField (*object, "requestId", "");
    const auto secret = stringField (*object, "requestSecret", "");
    if (! requestId || ! secret)
        return std::nullopt;
    return std::make_pair (*requestId, *secret);
}

std::optional<std::pair<std::string, bool>> parsePairingDecisionBody (const std::string& body)
{
    const auto object = parseObject (body);
    if (! object)
        return std::nullopt;
    const auto requestId = stringField (*object, "requestId", "");
    if (! requestId)
        return std::nullopt;

    // A missing `approved` counts as a rejection, while a string such as "true" makes the whole
    // body invalid.
    bool approved = false;
    const auto found = object->find ("approved");
    if (found != object->end())
    {
        if (! found->is_boolean())
            return std::nullopt;
        approved = found->get<bool>();
    }
    return std::make_pair (*requestId, approved);
}

std::string pairingSecretHash (const std::string& secret)
{
    return sha256HexOfRange (secret.data(), secret.size());
}

int expiresInSeconds (const PairingRequest& request, SteadyTime now)
{
    // At or past expiry the answer is 0; otherwise it is truncated, so 119.9 s left gives 119.
    if (request.expiresAt <= now)
        return 0;
    return static_cast<int> (std::chrono::duration_cast<std::chrono::seconds> (request.expiresAt - now).count());
}

void prunePairingRequests (PairingRequestMap& requests, PairingAttemptMap& attempts, SteadyTime now)
{
    for (auto it = requests.begin(); it != requests.end();)
    {
        const auto& request = it->second;
        // Pending requests end at expiresAt; decided ones end once decidedAt is older than
        // decidedRequestLifetime. A decided request without decidedAt is kept.
        const bool expired = request.state == "pending" ? request.expiresAt <= now
                                                        : request.decidedAt && now - *request.decidedAt > decidedRequestLifetime;
        // erase returns the next iterator, which keeps the loop valid while it removes entries.
        it = expired ? requests.erase (it) : std::next (it);
    }

    for (auto it = attempts.begin(); it != attempts.end();)
    {
        dropOldAttempts (it->second, now);
        // An address whose attempt times have all aged out is removed, so the map does not gather
        // empty entries.
        it = it->second.empty() ? attempts.erase (it) : std::next (it);
    }
}

PairingReply createPairingRequest (PairingRequestMap& requests, PairingAttemptMap& attempts,
                                   const PairingRequestFields& fields, const std::string& sourceAddress, SteadyTime now)
{
    const auto secretHash = pairingSecretHash (fields.requestSecret);

    const auto known = requests.find (fields.requestId);
    if (known != requests.end())
    {
        // An existing ID with a different secret is refused with 409 and never reveals that
        // request's state.
        if (! constantTimeEquals (known->second.requestSecretHash, secretHash))
            return { 409, errorBody ("Pairing request ID is already in use"), {} };
        // The same phone asking again: not a new request, so it costs nothing.
        return { known->second.state == "pending" ? 202 : 200, stateReply (known->second, now), {} };
    }

    // operator[] creates an empty entry for a new address; the refusal path below removes it
    // again.
    auto& times = attempts[sourceAddress];
    dropOldAttempts (times, now);
    // Two limits: five accepted creates per address within 60 s, and ten pending requests overall.
    // A sixth create from one address within the window gets 429.
    if (times.size() >= maxAttemptsPerAddress || countPending (requests) >= maxPendingRequests)
    {
        // Reached when only the global pending cap refused an address with no recent attempts, so
        // that refusal leaves no entry behind.
        if (times.empty())
            attempts.erase (sourceAddress);
        return { 429, errorBody ("Too many pairing requests. Try again shortly."), {} };
    }
    // Only accepted creates are recorded, so refusals do not extend an address's lockout.
    times.push_back (now);

    PairingRequest request;
    request.requestId = fields.requestId;
    request.requestSecretHash = secretHash;
    request.androidDeviceId = fields.androidDeviceId;
    // Cleaning can leave nothing, for example a name made only of hidden characters, hence the
    // fallback below.
    request.deviceName = platform::cleanShownText (fields.deviceName); // the list and the logs show it
    if (request.deviceName.empty())
        request.deviceName = http::missingDeviceName;
    request.appVersion = fields.appVersion;
    request.connectionMethod = fields.connectionMethod;
    request.sourceAddress = sourceAddress;
    request.state = "pending";
    request.createdAt = now;
    request.expiresAt = now + pairingRequestLifetime;
    // The ID was just checked to be absent, so emplace inserts; the reference points at the stored
    // copy because `request` has been moved from.
    const auto& stored = requests.emplace (request.requestId, std::move (request)).first->second;

    // The device name is escaped because the phone chose it.
    return { 202, stateReply (stored, now),
             "[Pairing] Approval requested by " + escapeForLog (stored.deviceName) + " at " + sourceAddress + "." };
}

PairingReply pairingRequestStatus (const PairingRequestMap& requests, const std::string& requestId,
                                   const std::string& secretHash, SteadyTime now)
{
    const auto found = requests.find (requestId);
    // An unknown ID covers both a request never made and one already pruned, and both are reported
    // as expired.
    if (found == requests.end())
        return { 410, { { "ok", false }, { "error", "Pairing request expired" }, { "state", "expired" } }, {} };

    const auto& request = found->second;
    // The secret is checked before the state, so a wrong secret learns nothing about the request.
    if (! constantTimeEquals (request.requestSecretHash, secretHash))
        return { 401, errorBody ("Invalid pairing request secret"), {} };
    if (request.state == "rejected")
        return { 403, { { "ok", false }, { "error", "Connection request rejected in the plugin" }, { "state", "rejected" } }, {} };
    if (request.state == "pending")
        return { 202, stateReply (request, now), {} };
    return { 200, { { "ok", true }, { "state", "approved" } }, {} };
}

Json pendingPairingRequestsJson (const PairingRequestMap& requests, SteadyTime now)
{
    auto list = Json::array();
    // std::map iteration gives the list in request ID order.
    for (const auto& [id, request] : requests)
        if (request.state == "pending")
            list.push_back ({ { "androidDeviceId", request.androidDeviceId },
                              { "appVersion", request.appVersion },
                              { "connectionMethod", request.connectionMethod },
                              { "deviceName", request.deviceName },
                              { "expiresInSeconds", expiresInSeconds (request, now) },
                              { "requestId", id },
                              { "sourceAddress", request.sourceAddress } });
    return { { "ok", true }, { "requests", list } };
}

PairingReply decidePairingRequest (PairingRequestMap& requests, const std::string& requestId, bool approved, SteadyTime now)
{
    const auto found = requests.find (requestId);
    // A request that is already decided also gets 410, so a decision cannot be reversed.
    if (found == requests.end() || found->second.state != "pending")
        return { 410, errorBody ("Pairing request is no longer pending"), {} };

    auto& request = found->second;
    request.state = approved ? "approved" : "rejected";
    // This timestamp starts the decided lifetime that prunePairingRequests checks.
    request.decidedAt = now;
    return { 200,
             { { "ok", true }, { "requestId", requestId }, { "state", request.state } },
             std::string ("[Pairing] ") + (approved ? "Approved " : "Rejected ") + escapeForLog (request.deviceName) + "." };
}

std::string escapeForLog (const std::string& text)
{
    std::string escaped;
    escaped.reserve (text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const auto c = static_cast<unsigned char> (text[i]);
        // At least 1, so the loop always advances even when no valid sequence starts at `i`.
        const auto length = std::max<std::size_t> (1, platform::utf8SequenceAt (text, i));
        const auto codePoint = length > 1 ? platform::codePointAt (text, i, length) : c;
        char code[16];
        // Backslashes are doubled first, so a literal "\x0a" in the text cannot pass for an
        // escape.
        if (c == '\\')
            escaped += "\\\\";
        else if (c < 0x20 || c == 0x7f)
            escaped.append (code, (std::size_t) std::snprintf (code, sizeof (code), "\\x%02x", c));
        else if (length > 1 && platform::shownKindOf (codePoint) == platform::ShownKind::hidden)
            escaped.append (code, (std::size_t) std::snprintf (code, sizeof (code), "\\u{%04x}", (unsigned) codePoint));
        else
            escaped.append (text, i, length);
        i += length;
    }
    return escaped;
}
} // namespace corvale
