#include "platform/TextRules.h"
// formatRanges and markRanges, written into the build from Unicode's data (cmake/UnicodeCategories.cmake).
#include "platform/UnicodeCategories.h"

#include <algorithm>
#include <iterator>

namespace corvale::platform
{
namespace
{
using unicode::Range;

// Controls, the line and paragraph separators, and Unicode's Default_Ignorable_Code_Point
// set (bidirectional controls among them), in ascending order. The joiners and selectors
// among them are sorted out before this table is asked; the format characters beyond it are
// in unicode::formatRanges.
constexpr Range hiddenRanges[] = {
    { 0x0000, 0x001F },   { 0x007F, 0x009F },   { 0x00AD, 0x00AD },   { 0x034F, 0x034F },   { 0x061C, 0x061C },
    { 0x115F, 0x1160 },   { 0x17B4, 0x17B5 },   { 0x180B, 0x180F },   { 0x200B, 0x200F },   { 0x2028, 0x202E },
    { 0x2060, 0x206F },   { 0x3164, 0x3164 },   { 0xFE00, 0xFE0F },   { 0xFEFF, 0xFEFF },   { 0xFFA0, 0xFFA0 },
    { 0xFFF0, 0xFFF8 },   { 0x1BCA0, 0x1BCA3 }, { 0x1D173, 0x1D17A }, { 0xE0000, 0xE0FFF },
};

constexpr Range selectorRanges[] = {
    { 0x180B, 0x180D }, { 0x180F, 0x180F }, { 0xFE00, 0xFE0F }, { 0xE0100, 0xE01EF },
};

constexpr Range spaceRanges[] = {
    { 0x0020, 0x0020 }, { 0x00A0, 0x00A0 }, { 0x1680, 0x1680 }, { 0x2000, 0x200A },
    { 0x202F, 0x202F }, { 0x205F, 0x205F }, { 0x3000, 0x3000 },
};

template <std::size_t n>
bool inRanges (const Range (&ranges)[n], char32_t c)
{
    const auto it = std::lower_bound (std::begin (ranges), std::end (ranges), c, [] (const Range& r, char32_t v) { return r.last < v; });
    return it != std::end (ranges) && it->first <= c;
}

// U+FDD0 to U+FDEF and the last two code points of every plane: 66 in all, none ever assigned.
bool isNoncharacter (char32_t c)
{
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}
} // namespace

std::size_t utf8SequenceAt (std::string_view text, std::size_t at)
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

char32_t codePointAt (std::string_view text, std::size_t at, std::size_t length)
{
    static constexpr unsigned char leadBits[] = { 0, 0x7F, 0x1F, 0x0F, 0x07 };
    auto c = static_cast<char32_t> (static_cast<unsigned char> (text[at]) & leadBits[length]);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char> (text[at + i]) & 0x3F);
    return c;
}

bool isWellFormedUtf8 (std::string_view text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto length = utf8SequenceAt (text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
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

ShownKind shownKindOf (char32_t c)
{
    if (c == 0x200C || c == 0x200D)
        return ShownKind::joiner;
    if (inRanges (selectorRanges, c))
        return ShownKind::selector;
    if (inRanges (hiddenRanges, c) || isNoncharacter (c) || inRanges (unicode::formatRanges, c))
        return ShownKind::hidden;
    if (inRanges (unicode::markRanges, c))
        return ShownKind::mark;
    if (inRanges (spaceRanges, c))
        return ShownKind::space;
    return ShownKind::visible;
}

std::string cleanShownText (const std::string& text)
{
    std::string out;
    out.reserve (text.size());
    // What the kept text ends with: a joiner, selector or mark looks only at what is kept, so
    // one that a dropped character separated from its base still finds it. A leading space is
    // not kept and leaves the state as it was at the start, so trimming changes no later choice.
    auto last = ShownKind::space;
    bool onVisibleBase = false; // marks have a base to sit on
    int marks = 0;              // kept on that base
    std::size_t end = 0;        // the kept text without its trailing spaces
    for (std::size_t i = 0; i < text.size();)
    {
        const auto length = utf8SequenceAt (text, i);
        const auto kind = length == 0 ? ShownKind::visible : shownKindOf (codePointAt (text, i, length));
        bool kept = false;
        switch (kind)
        {
            case ShownKind::visible: kept = true; break;
            case ShownKind::space: kept = ! out.empty(); break;
            case ShownKind::joiner: kept = last == ShownKind::visible || last == ShownKind::mark || last == ShownKind::selector; break;
            case ShownKind::selector: kept = last == ShownKind::visible || last == ShownKind::mark; break;
            case ShownKind::mark: kept = onVisibleBase && marks < maxMarksPerBase; break;
            case ShownKind::hidden: break;
        }
        if (kept)
        {
            if (length == 0)
                out.push_back ('?');
            else
                out.append (text, i, length);
            last = kind;
            if (kind == ShownKind::visible || kind == ShownKind::space)
            {
                onVisibleBase = kind == ShownKind::visible;
                marks = 0;
            }
            else if (kind == ShownKind::mark)
                ++marks;
            if (kind != ShownKind::space)
                end = out.size();
        }
        i += length == 0 ? 1 : length;
    }
    out.resize (end);
    return out;
}
} // namespace corvale::platform
