#pragma once

#include <functional>
#include <string>

namespace corvale
{
struct DesktopIdentity
{
    std::string desktopId;
    std::string desktopName;
    std::string pairingToken;
    std::string createdAt;
};

// The identity file's text: four keys, sorted, 4-space indent, no trailing newline.
std::string identityToJsonText (const DesktopIdentity& identity);

// Reads an identity from the identity file's text. Missing or empty fields are made anew;
// invalid JSON, a non-object or a non-string field gives a complete new identity and
// `failure` is set to the error text. `computerName` supplies a missing desktopName.
DesktopIdentity identityFromJsonText (const std::string& text,
                                      const std::function<std::string()>& computerName,
                                      std::string& failure);

// A complete new identity.
DesktopIdentity makeNewIdentity (const std::function<std::string()>& computerName);
} // namespace corvale
