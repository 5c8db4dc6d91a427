#pragma once

#include "engine/common/Addresses.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvale
{
// A control request's Content-Length: leading spaces allowed, digits up to the first
// non-digit. Empty when it does not start with a number or exceeds 64 bits.
std::optional<std::uint64_t> parseContentLength (const std::string& value);

// True when a Host header value names this machine in a way no web page can pick for us:
// an IPv4 literal, a bracketed IPv6 literal, or "localhost", each with an optional port.
bool isDirectHostHeader (const std::string& host);

// Byte comparison whose time does not depend on where the texts differ.
bool constantTimeEquals (const std::string& a, const std::string& b);
} // namespace corvale
