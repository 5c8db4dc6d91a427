#pragma once

#include <string>

namespace corvale::platform
{
// The computer's name as valid UTF-8 (invalid bytes become '?'); "Corvale Desktop" when unknown.
std::string computerName();

// Replaces every byte sequence that is not valid UTF-8 with '?'.
std::string toValidUtf8 (const std::string& text);
} // namespace corvale::platform
