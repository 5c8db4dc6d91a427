#pragma once

#include "engine/server/DesktopIdentity.h"

#include <cstddef>
#include <optional>
#include <string>

namespace corvale
{
constexpr std::size_t maxDiscoveryDatagramBytes = 2047;

// The engine's answer to one discovery datagram (compact JSON, keys sorted), or nothing when
// the datagram is not a well-formed discovery request. The sender's address is checked by
// the caller.
std::optional<std::string> discoveryReplyFor (const char* data, std::size_t size,
                                              const DesktopIdentity& identity, int httpPort);
} // namespace corvale
