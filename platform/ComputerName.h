#pragma once

#include <cstddef>
#include <string>

namespace corvale::platform
{
// The computer's name as valid UTF-8 (invalid bytes become '?'); "Corvale Desktop" when unknown.
std::string computerName();

// The computer's DNS host name as it is; empty when unknown or longer than `maxLength` bytes.
std::string hostName (std::size_t maxLength);
} // namespace corvale::platform
