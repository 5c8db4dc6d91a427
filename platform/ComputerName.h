#pragma once

#include <string>

namespace corvale::platform
{
// The computer's name as valid UTF-8 (invalid bytes become '?'); "Corvale Desktop" when unknown.
std::string computerName();
} // namespace corvale::platform
