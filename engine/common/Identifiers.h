// The random identifiers and time stamps the engine hands out.
#pragma once

#include <string>

namespace corvale
{
// Random UUID version 4 text, lower case, 8-4-4-4-12.
std::string generateUuidV4();

// The same without the dashes: 32 lower-case hexadecimal digits.
std::string newUuidString();

// `count` random lower-case hexadecimal digits.
std::string randomHexString (int count);

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utcTimestampIso8601();
} // namespace corvale
