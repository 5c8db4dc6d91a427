#include "platform/ComputerName.h"

#include <unistd.h>

namespace corvale::platform
{
std::string toValidUtf8 (const std::string& text)
{
    std::string out;
    out.reserve (text.size());
    const auto* s = reinterpret_cast<const unsigned char*> (text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n)
    {
        const unsigned char c = s[i];
        std::size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) { len = 1; cp = c; }
        else if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }

        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k)
        {
            valid = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Reject overlong forms, surrogates and values past U+10FFFF.
        if (valid)
            valid = ! ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)
                       || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF);

        if (valid)
        {
            out.append (text, i, len);
            i += len;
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
