/*
 * Reads the host name for display, made valid UTF-8 with a fallback, or raw with a length limit.
 */
#include "platform/ComputerName.h"
#include "platform/TextRules.h"

#include <unistd.h>

namespace corvale::platform
{
namespace
{
// Empty when unknown.
std::string readHostName()
{
    char buffer[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is
    // cut.
    if (::gethostname (buffer, sizeof (buffer) - 1) != 0)
        return {};
    return buffer;
}
} // namespace

std::string computerName()
{
    const auto name = readHostName();
    return name.empty() ? "Corvale Desktop" : toValidUtf8 (name);
}

std::string hostName (std::size_t maxLength)
{
    auto name = readHostName();
    return name.size() > maxLength ? std::string() : name;
}
} // namespace corvale::platform
