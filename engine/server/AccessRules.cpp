/*
 * Parses a Content-Length value, decides whether a Host header is a bare IP literal or
 * "localhost", and compares secrets in constant time. The functions keep no state and do not
 * depend on each other.
 */
#include "engine/server/AccessRules.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cctype>
#include <limits>

namespace corvale
{
std::optional<std::uint64_t> parseContentLength (const std::string& value)
{
    std::size_t i = 0;
    while (i < value.size() && value[i] == ' ')
        ++i;
    // Also rejects an empty or all-space value and one whose first non-space character is a sign.
    // Digits stop at the first non-digit, so "12abc" gives 12.
    if (i == value.size() || ! std::isdigit (static_cast<unsigned char> (value[i])))
        return std::nullopt;

    std::uint64_t result = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (; i < value.size() && std::isdigit (static_cast<unsigned char> (value[i])); ++i)
    {
        const auto digit = static_cast<std::uint64_t> (value[i] - '0');
        // The check comes before the multiply so the result never wraps. "18446744073709551615" is
        // accepted, and one more digit returns empty.
        if (result > (max - digit) / 10)
            return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

namespace
{
bool isPort (const std::string& text)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (! std::isdigit (static_cast<unsigned char> (c)))
            return false;
    // The five-digit limit keeps stoi in range; "65536" passes the digit checks but fails here.
    return std::stoi (text) <= 65535;
}
} // namespace

bool isDirectHostHeader (const std::string& host)
{
    if (host.empty())
        return false;

    if (host.front() == '[')
    {
        const auto close = host.find (']');
        if (close == std::string::npos)
            return false;
        // For "[::1]:8080", literal is "::1" and rest is ":8080". Anything after the bracket other
        // than a colon and a valid port fails.
        const auto literal = host.substr (1, close - 1);
        const auto rest = host.substr (close + 1);
        in6_addr parsed {};
        if (::inet_pton (AF_INET6, literal.c_str(), &parsed) != 1)
            return false;
        return rest.empty() || (rest.front() == ':' && isPort (rest.substr (1)));
    }

    const auto colon = host.find (':');
    // With no colon, substr (0, npos) takes the whole text as the name.
    const auto name = host.substr (0, colon);
    if (colon != std::string::npos && ! isPort (host.substr (colon + 1)))
        return false;

    if (name == "localhost")
        return true;
    in_addr parsed {};
    return ::inet_pton (AF_INET, name.c_str(), &parsed) == 1;
}

bool constantTimeEquals (const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // Sizes are compared first, and two empty strings are equal without calling CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp (a.data(), b.data(), a.size()) == 0;
}
} // namespace corvale
