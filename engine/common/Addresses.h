#pragma once

#include <string>

namespace corvale
{
// Address tests on a peer's address text as the sockets report it (IPv4 dotted or IPv6,
// IPv4-mapped IPv6 included).
bool isLoopbackAddress (const std::string& address);
std::string stripIPv4MappedPrefix (const std::string& address);
bool isPrivateIPv4Address (const std::string& address);
} // namespace corvale
