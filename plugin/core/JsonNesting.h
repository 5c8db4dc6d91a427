#pragma once

#include <juce_core/juce_core.h>

namespace corvale
{
// False for JSON text nested deeper than `limit` arrays/objects, so such text is refused
// before a parser builds it. Brackets are counted outside strings, on the bytes the parser
// reads, with strings as strict JSON has them (double quotes only): the count holds for
// nlohmann's parser, not for one that also takes single-quoted strings, as JUCE's does.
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
