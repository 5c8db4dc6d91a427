// The access tests: where a request comes from, its Content-Length and Host header, and the
// comparison of credentials in constant time.
#include "engine/server/AccessRules.h"
#include "engine/server/HttpServer.h"

#include <gtest/gtest.h>

using namespace corvale;

namespace
{
// Table-driven checks of the server's access helpers. Each address case goes through both the
// string classifiers and the request-level checks built on peerAddress, so the two layers have to
// agree. Content-Length parsing, Host header acceptance and credential comparison each get their
// own list of cases.
struct AddressCase
{
    const char* address;
    bool loopback;
    bool privateV4;
};

TEST (AccessRules, AddressClasses)
{
    const AddressCase cases[] = {
        { "127.0.0.1", true, false },
        { "::1", true, false },
        { "::ffff:127.0.0.1", true, false },
        { "127.0.0.2", false, false }, // only the exact loopback forms count
        { "::ffff:192.168.1.20", false, true },
        { "10.0.0.1", false, true },
        { "10.255.255.255", false, true },
        { "172.16.0.1", false, true },
        { "172.31.255.254", false, true },
        { "172.32.0.1", false, false },
        { "172.15.255.255", false, false },
        { "192.168.0.1", false, true },
        { "169.254.3.4", false, true },
        { "100.64.0.1", false, false },
        { "8.8.8.8", false, false },
        { "::FFFF:10.0.0.1", false, false }, // the mapped prefix is matched in lower case only
        { "10.0.0", false, false },
        { "10.0.0.1 ", false, false },
        { "", false, false },
        { "fe80::1", false, false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (isLoopbackAddress (c.address), c.loopback) << c.address;
        EXPECT_EQ (isPrivateIPv4Address (c.address), c.privateV4) << c.address;
        HttpRequest request;
        request.peerAddress = c.address;
        EXPECT_EQ (isLoopbackRequest (request), c.loopback) << c.address;
        EXPECT_EQ (isLanRequest (request), c.loopback || c.privateV4) << c.address;
    }
}

TEST (AccessRules, StripMappedPrefix)
{
    EXPECT_EQ (stripIPv4MappedPrefix ("::ffff:10.1.2.3"), "10.1.2.3");
    // Without the trailing colon nothing is stripped. The full prefix with its colon and nothing
    // after it leaves an empty string.
    EXPECT_EQ (stripIPv4MappedPrefix ("::ffff"), "::ffff");
    EXPECT_EQ (stripIPv4MappedPrefix ("::ffff:"), "");
    EXPECT_EQ (stripIPv4MappedPrefix ("10.1.2.3"), "10.1.2.3");
}

TEST (AccessRules, ContentLength)
{
    // Leading spaces are skipped and digits are read up to the first other character, so 12abc
    // gives 12. No digits, a sign, or anything above 2^64−1 gives no value, not a wrapped one.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        { "65536", 65536 },
        { "   42", 42 },
        { "12abc", 12 },
        { "0", 0 },
        { "abc", std::nullopt },
        { "-1", std::nullopt },
        { " ", std::nullopt },
        { "18446744073709551615", 18446744073709551615ull },
        { "18446744073709551616", std::nullopt },
        { "99999999999999999999999", std::nullopt },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ (parseContentLength (text), expected) << text;
}

TEST (AccessRules, DirectHostHeaders)
{
    // Accepted hosts are IP literals or localhost, with an optional numeric port of at most 65535.
    // IPv6 must be bracketed and closed. Any other name fails, even when it begins with a loopback
    // form.
    const std::pair<const char*, bool> cases[] = {
        { "127.0.0.1", true },
        { "127.0.0.1:8080", true },
        { "10.77.0.1:8080", true },
        { "localhost", true },
        { "localhost:8080", true },
        { "[::1]", true },
        { "[::1]:8080", true },
        { "attacker.example:8080", false },
        { "attacker.example", false },
        { "localhost.attacker.example", false },
        { "127.0.0.1.nip.io", false },
        { "127.0.0.1:80a", false },
        { "127.0.0.1:99999", false },
        { "[::1", false },
        { "[not-an-address]", false },
        { "", false },
    };
    for (const auto& [host, direct] : cases)
        EXPECT_EQ (isDirectHostHeader (host), direct) << host;
}

TEST (AccessRules, ConstantTimeEquals)
{
    EXPECT_TRUE (constantTimeEquals ("abc", "abc"));
    EXPECT_TRUE (constantTimeEquals ("", ""));
    EXPECT_FALSE (constantTimeEquals ("abc", "abd"));
    EXPECT_FALSE (constantTimeEquals ("abc", "abcd"));
    EXPECT_FALSE (constantTimeEquals ("", "a"));
    // These strings differ only after an embedded NUL, so the comparison must cover the whole
    // length and not stop at the first zero byte.
    EXPECT_FALSE (constantTimeEquals (std::string ("a\0b", 3), std::string ("a\0c", 3)));
}
} // namespace
