#include "platform/ComputerName.h"

#include <unistd.h>

namespace corvale::platform
{
std::size_t utf8SequenceAt (const std::string& text, std::size_t at)
{
    const auto byte = [&] (std::size_t i) { return static_cast<unsigned char> (text[at + i]); };
    const auto lead = byte (0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    else
        return 0;
    if (text.size() - at < length || byte (1) < low || byte (1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte (i) < 0x80 || byte (i) > 0xBF)
            return 0;
    return length;
}

std::string toValidUtf8 (const std::string& text)
{
    std::string out;
    out.reserve (text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        if (const auto length = utf8SequenceAt (text, i))
        {
            out.append (text, i, length);
            i += length;
        }
        else
        {
            out.push_back ('?');
            ++i;
        }
    }
    return out;
}

std::string computerName()
{
    char buffer[256] = {};
    if (::gethostname (buffer, sizeof (buffer) - 1) != 0 || buffer[0] == 0)
        return "Corvale Desktop";
    return toValidUtf8 (buffer);
}
} // namespace corvale::platform
