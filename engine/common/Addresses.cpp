/*
 * Tests and normalises peer address text using exact string matches and inet_pton parsing.
 */
#include "engine/common/Addresses.h"

#include <arpa/inet.h>

#include <cstdint>

namespace corvale
{
bool isLoopbackAddress (const std::string& address)
{
    return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

std::string stripIPv4MappedPrefix (const std::string& address)
{
    // Needs at least seven characters before comparing. Bare "::ffff:" becomes an empty string,
    // which the later parse rejects.
    if (address.size() > 6 && address.compare (0, 7, "::ffff:") == 0)
        return address.substr (7);
    return address;
}

bool isPrivateIPv4Address (const std::string& address)
{
    const auto plain = stripIPv4MappedPrefix (address);
    in_addr parsed {};
    // inet_pton returns 1 only for dotted-quad IPv4 text, so IPv6 text and malformed input both
    // give false.
    if (::inet_pton (AF_INET, plain.c_str(), &parsed) != 1)
        return false;

    const std::uint32_t ip = ntohl (parsed.s_addr);
    // Compares only the top `bits` bits. With bits = 16, ip >> 16 must equal net >> 16, and the
    // low 16 bits are ignored.
    const auto inNet = [ip] (std::uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
    return inNet (0x0A000000u, 8) || inNet (0xAC100000u, 12) || inNet (0xC0A80000u, 16) || inNet (0xA9FE0000u, 16);
}
} // namespace corvale
