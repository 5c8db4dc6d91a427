#pragma once

#include <cstddef>
#include <string>

namespace corvale::platform
{
// The computer's name as valid UTF-8 (invalid bytes become '?'); "Corvale Desktop" when unknown.
std::string computerName();

// Replaces every byte sequence that is not valid UTF-8 with '?'.
std::string toValidUtf8 (const std::string& text);

// The length of the well-formed UTF-8 sequence that starts at text[at], 0 when none does
// (overlong forms, surrogates and values past U+10FFFF are not well-formed).
std::size_t utf8SequenceAt (const std::string& text, std::size_t at);
} // namespace corvale::platform
