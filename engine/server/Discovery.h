#pragma once

#include "engine/server/DesktopIdentity.h"

#include <cstddef>
#include <optional>
#include <string>

namespace corvale
{
constexpr std::size_t maxDiscoveryDatagramBytes = 2047;

// The engine's answers to discovery datagrams. Every reply is the same but for the echoed
// requestId, so the rest is written once.
class DiscoveryReplies
{
public:
    DiscoveryReplies (const DesktopIdentity& identity, int httpPort);

    // The answer to one datagram (compact JSON, keys sorted), or nothing when it is not a
    // well-formed discovery request. The sender's address is checked by the caller.
    std::optional<std::string> replyFor (const char* data, std::size_t size) const;

private:
    std::string head; // up to the requestId value
    std::string tail; // after it
};
} // namespace corvale
