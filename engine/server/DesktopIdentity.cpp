/*
 * Converts the desktop's identity (id, name, pairing token, creation time) to and from the
 * identity file's JSON text, and makes new identities. Reading fills in what is missing. Any parse
 * or type error gives a whole new identity, and the error text is reported through failure.
 */
#include "engine/server/DesktopIdentity.h"

#include "engine/common/Identifiers.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvale
{
std::string identityToJsonText (const DesktopIdentity& identity)
{
    // nlohmann::json objects keep their keys sorted, so the output order does not follow this
    // list.
    nlohmann::json object = {
        { "createdAt", identity.createdAt },
        { "desktopId", identity.desktopId },
        { "desktopName", identity.desktopName },
        { "pairingToken", identity.pairingToken },
    };
    return object.dump (4);
}

DesktopIdentity makeNewIdentity (const std::function<std::string()>& computerName)
{
    // Field order follows the struct: id, name, token, creation time.
    return { generateUuidV4(), computerName(), randomHexString (32), utcTimestampIso8601() };
}

DesktopIdentity identityFromJsonText (const std::string& text,
                                      const std::function<std::string()>& computerName,
                                      std::string& failure)
{
    failure.clear();
    try
    {
        const auto value = nlohmann::json::parse (text);
        if (! value.is_object())
            throw std::runtime_error ("identity config is not a JSON object");

        // A present but empty id or token is made anew: an empty token would let a request
        // without pairing headers pass the pairing check.
        auto field = [&value] (const char* key) -> std::string
        {
            const auto found = value.find (key);
            // A non-string value makes get throw, which lands in the catch below and yields a new
            // identity.
            return found == value.end() ? std::string() : found->get<std::string>();
        };

        DesktopIdentity identity { field ("desktopId"), field ("desktopName"), field ("pairingToken"), field ("createdAt") };
        if (identity.desktopId.empty())
            identity.desktopId = generateUuidV4();
        // Name and creation time are replaced only when the key is missing; a present empty value
        // is kept.
        if (value.find ("desktopName") == value.end())
            identity.desktopName = computerName();
        if (identity.pairingToken.empty())
            identity.pairingToken = randomHexString (32);
        if (value.find ("createdAt") == value.end())
            identity.createdAt = utcTimestampIso8601();
        return identity;
    }
    catch (const std::exception& error)
    {
        failure = error.what();
        // An exception with empty text still leaves failure non-empty, so callers can test it to
        // detect a failure.
        if (failure.empty())
            failure = "unknown exception";
    }
    return makeNewIdentity (computerName);
}
} // namespace corvale
