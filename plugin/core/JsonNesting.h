#pragma once

#include <juce_core/juce_core.h>

namespace corvale
{
// False for JSON text nested deeper than `limit` arrays/objects. JUCE's parser recurses,
// so such text is refused unread. Brackets are counted outside strings, on the bytes the
// parser reads.
inline bool jsonNestingWithin (const juce::String& text, int limit)
{
    const char* p = text.toRawUTF8();
    const char* const end = p + text.getNumBytesAsUTF8();
    int depth = 0;
    bool inString = false;
    for (; p < end; ++p)
    {
        const char c = *p;
        if (inString)
        {
            if (c == '\\' && p + 1 < end)
                ++p;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return false;
        }
        else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}
} // namespace corvale
