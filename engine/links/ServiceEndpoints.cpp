/*
 * Resolves the signalling base URL and STUN server from environment variables, falling back to
 * built-in values when a variable is unset or empty. Each getter caches its value in a
 * function-local static on its first call. latchServiceEndpoints calls both getters and the CA
 * file lookup, so every later call sees the values read at that moment.
 */
#include "engine/links/ServiceEndpoints.h"

#include "platform/HttpsClient.h"

#include <cstdlib>

namespace corvale
{
namespace
{
constexpr const char shippedSignalingUrl[] = "https://rooms.corvale.app/v1/";
constexpr const char shippedStunServer[] = "stun:stun.l.google.com:19302";

std::string fromEnvironment (const char* name, const char* fallback)
{
    const char* value = std::getenv (name);
    return value != nullptr && *value != '\0' ? std::string (value) : std::string (fallback);
}
} // namespace

const std::string& signalingBaseUrl()
{
    static const std::string value = fromEnvironment ("CORVALE_SIGNALING_URL", shippedSignalingUrl);
    return value;
}

const std::string& stunServerUrl()
{
    static const std::string value = fromEnvironment ("CORVALE_STUN_SERVER", shippedStunServer);
    return value;
}

void latchServiceEndpoints()
{
    signalingBaseUrl();
    stunServerUrl();
    platform::configuredCaFile();
}
} // namespace corvale
