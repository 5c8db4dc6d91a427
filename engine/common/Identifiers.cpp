// Identifiers drawn from the system's cryptographic random source.
#include "engine/common/Identifiers.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace corvale
{
namespace
{
constexpr char hexDigits[] = "0123456789abcdef";

// A count of 0 skips RAND_bytes and returns an empty vector. Any failure from the random source
// throws rather than returning predictable bytes.
std::vector<unsigned char> randomBytes (std::size_t count)
{
    std::vector<unsigned char> bytes (count);
    if (count > 0 && RAND_bytes (bytes.data(), static_cast<int> (count)) != 1)
        throw std::runtime_error ("The system's random source failed.");
    return bytes;
}
} // namespace

std::string randomHexString (int count)
{
    if (count <= 0)
        return {};

    // Draws one byte per two digits, rounding up. For count 5 that is 3 bytes, and the low nibble
    // of the last one goes unused.
    const auto bytes = randomBytes (static_cast<std::size_t> ((count + 1) / 2));
    std::string text;
    text.reserve (static_cast<std::size_t> (count));
    for (int i = 0; i < count; ++i)
    {
        const auto byte = bytes[static_cast<std::size_t> (i / 2)];
        // Even positions take a byte's high nibble and odd positions its low nibble.
        text.push_back (hexDigits[(i % 2 == 0) ? (byte >> 4) : (byte & 0x0F)]);
    }
    return text;
}

std::string generateUuidV4()
{
    auto bytes = randomBytes (16);
    bytes[6] = static_cast<unsigned char> ((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char> ((bytes[8] & 0x3F) | 0x80); // variant 10

    std::string text;
    text.reserve (36);
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        // Inserting a dash before bytes 4, 6, 8 and 10 groups the 16 bytes as 4-2-2-2-6. At two
        // digits per byte that gives 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back ('-');
        text.push_back (hexDigits[bytes[i] >> 4]);
        text.push_back (hexDigits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string newUuidString()
{
    auto text = generateUuidV4();
    // The erase-remove idiom deletes all four dashes, leaving 32 digits.
    text.erase (std::remove (text.begin(), text.end(), '-'), text.end());
    return text;
}

std::string utcTimestampIso8601()
{
    const std::time_t now = std::time (nullptr);
    std::tm parts {};
    ::gmtime_r (&now, &parts);
    // The stamp takes 20 characters, so 32 bytes leaves room for the terminating NUL.
    char buffer[32] = {};
    std::strftime (buffer, sizeof (buffer), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}
} // namespace corvale
