// The one rule for names and short texts from outside, as both programs show them.
#include "platform/TextRules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvale
{
namespace
{
// UTF-8 of the code points given.
std::string u (std::initializer_list<char32_t> codePoints)
{
    std::string out;
    for (const auto c : codePoints)
    {
        // Picks the sequence length from the code point's size: below 0x80 one byte, below 0x800
        // two, below 0x10000 three, else four, with six bits in each continuation byte under 0x80.
        // For U+00E9, 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
        if (c < 0x80)
            out += static_cast<char> (c);
        else if (c < 0x800)
            out += { static_cast<char> (0xC0 | (c >> 6)), static_cast<char> (0x80 | (c & 0x3F)) };
        else if (c < 0x10000)
            out += { static_cast<char> (0xE0 | (c >> 12)), static_cast<char> (0x80 | ((c >> 6) & 0x3F)), static_cast<char> (0x80 | (c & 0x3F)) };
        else
            out += { static_cast<char> (0xF0 | (c >> 18)), static_cast<char> (0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char> (0x80 | ((c >> 6) & 0x3F)), static_cast<char> (0x80 | (c & 0x3F)) };
    }
    return out;
}

// Concatenates `count` copies of `text`. A count of zero or less gives an empty string.
std::string times (int count, const std::string& text)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

// The bytes of a text, readable in a failure message.
std::string shown (const std::string& text)
{
    std::string out;
    for (const unsigned char c : text)
    {
        char hex[8];
        // Printable ASCII (0x20 to 0x7E) is copied as itself. Every other byte becomes a
        // four-character escape, so 0x1B prints as \x1b, which the eight-byte buffer holds with
        // its terminator. Comparing these forms keeps control bytes from garbling a failure
        // message.
        std::snprintf (hex, sizeof (hex), c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
        out += hex;
    }
    return out;
}

// The folder of the Unicode data the build made the rule's tables from.
std::string unicodeFile (const std::string& name)
{
    // Keeps the macro's path up to and including its last '/' and appends `name`, so sibling files
    // are found beside the one the macro names. With no '/', rfind gives npos, npos + 1 wraps to
    // 0, and the result is `name` alone.
    const std::string data = CORVALE_UNICODE_DATA;
    return data.substr (0, data.rfind ('/') + 1) + name;
}

constexpr std::size_t codeSpace = 0x110000;

// Every code point whose `property` is listed in one of the "first..last ; property" files.
std::vector<bool> withProperty (const std::string& file, const std::string& property)
{
    // Starts all false. If the file cannot be opened, a failure is recorded and the empty set
    // comes back, so later checks fail rather than crash.
    std::vector<bool> in (codeSpace);
    std::ifstream stream (unicodeFile (file));
    EXPECT_TRUE (stream.is_open()) << unicodeFile (file);
    for (std::string line; std::getline (stream, line);)
    {
        // Cuts the '#' comment first, so a comment-only line ends up with no ';' and is skipped.
        line = line.substr (0, line.find ('#'));
        const auto semicolon = line.find (';');
        if (semicolon == std::string::npos)
            continue;
        auto value = line.substr (semicolon + 1);
        // Trims spaces on both sides before an exact comparison, so a property whose name merely
        // contains `property` is not taken.
        value.erase (0, value.find_first_not_of (' '));
        value.erase (value.find_last_not_of (' ') + 1);
        if (value != property)
            continue;
        const auto first = std::stoul (line, nullptr, 16);
        const auto dots = line.find ("..");
        // A '..' before the ';' marks a 'first..last' range. Without one, find gives npos, which
        // is never below `semicolon`, and the entry is `first` alone. std::stoul stops at the
        // first non-hex character in both reads.
        const auto last = dots < semicolon ? std::stoul (line.substr (dots + 2), nullptr, 16) : first;
        for (auto c = first; c <= last; ++c)
            in[c] = true;
    }
    return in;
}

// The General_Category of every code point ("Cn" where UnicodeData.txt lists none).
std::vector<std::string> generalCategories()
{
    // Code points that no line lists stay 'Cn', unassigned.
    std::vector<std::string> categories (codeSpace, "Cn");
    std::ifstream stream (unicodeFile ("UnicodeData.txt"));
    EXPECT_TRUE (stream.is_open()) << unicodeFile ("UnicodeData.txt");
    unsigned long rangeStart = 0;
    for (std::string line; std::getline (stream, line);)
    {
        // Fields are split by ';' into code point, name and two-letter category. `nameAt` and
        // `categoryAt` are the offsets just past the first and second ';'.
        const auto nameAt = line.find (';') + 1;
        const auto categoryAt = line.find (';', nameAt) + 1;
        const auto name = line.substr (nameAt, categoryAt - 1 - nameAt);
        const auto c = std::stoul (line, nullptr, 16);
        // Large blocks appear as two lines whose names end in ', First>' and ', Last>'. A Last
        // line fills from the previous line's code point through its own, so First at X and Last
        // at Y set X..Y. Any other line sets only itself.
        const auto first = name.size() >= 7 && name.compare (name.size() - 7, 7, ", Last>") == 0 ? rangeStart : c;
        rangeStart = c;
        for (auto each = first; each <= c; ++each)
            categories[each] = line.substr (categoryAt, 2);
    }
    return categories;
}

const char* kindName (platform::ShownKind kind)
{
    using K = platform::ShownKind;
    switch (kind)
    {
        case K::visible: return "visible";
        case K::space: return "space";
        case K::joiner: return "joiner";
        case K::selector: return "selector";
        case K::mark: return "mark";
        case K::hidden: return "hidden";
    }
    return "?";
}

// A name wrapped in a right-to-left override, followed by a pop, a zero-width space and an
// isolate. The table expects every control removed and the letters kept in their stored order.
const auto disguised = u ({ 0x202E }) + "enohP s'ecilA" + u ({ 0x202C, 0x200B, 0x2066 });
} // namespace

TEST (TextRules, NamesAsTheProducerIsShownThem)
{
    struct Row { std::string name, cleaned; const char* why; };
    // Rows that must come back unchanged hold the code points just outside each removed range, so
    // a table that is off by one fails here. Bytes that are not UTF-8 become '?' before the other
    // rules run, which is why a joiner after 0xFF survives: the '?' is a visible base.
    const Row rows[] = {
        { "Pixel 8", "Pixel 8", "plain" },
        { "Jos\xc3\xa9 \xf0\x9f\x8e\xa4", "Jos\xc3\xa9 \xf0\x9f\x8e\xa4", "letters and emoji outside ASCII" },
        { disguised, "enohP s'ecilA", "an override, an isolate and a zero-width space around a name" },
        { std::string ("A\0n\ta\r\n\x1b[31m\x7f", 12), "Ana[31m", "C0 controls and DEL" },
        { "A" + u ({ 0x80, 0x85, 0x9F }) + "b", "Ab", "C1 controls" },
        { "a" + u ({ 0x2028, 0x2029 }) + "b", "ab", "line and paragraph separators" },
        { "a" + u ({ 0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069 }) + "b", "ab",
          "bidirectional controls" },
        { "a" + u ({ 0x00AD, 0x034F, 0x115F, 0x1160, 0x17B4, 0x17B5, 0x180E, 0x200B, 0x2060, 0x2061, 0x2064, 0x2065, 0x206A, 0x206F }) + "b",
          "ab", "default-ignorable code points up to U+206F" },
        { "a" + u ({ 0x3164, 0xFEFF, 0xFFA0, 0xFFF0, 0xFFF8, 0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A }) + "b", "ab",
          "default-ignorable code points from U+3164 to U+1D17A" },
        { "a" + u ({ 0xE0000, 0xE0001, 0xE0041, 0xE007F, 0xE0080, 0xE01F0, 0xE0FFF }) + "b", "ab", "tags and the rest of plane 14" },
        { u ({ 'a', 0xA0, 0xAC, 0xAE, 0x34E, 0x350, 0x115E, 0x1161, 0x17B3, 0x17B6, 0x180A, 0x1810, 0x200A, 0x2027, 0x202F, 0x205F, 0x2070 }),
          u ({ 'a', 0xA0, 0xAC, 0xAE, 0x34E, 0x350, 0x115E, 0x1161, 0x17B3, 0x17B6, 0x180A, 0x1810, 0x200A, 0x2027, 0x202F, 0x205F, 0x2070 }),
          "the neighbours of the hidden ranges up to U+2070" },
        { u ({ 0x3163, 0x3165, 0xFE10, 0xFEFC, 0xFF9F, 0xFFA1, 0xFFFC, 0xFFFD, 0x1BC9F, 0x1BCA4, 0x1D172, 0x1D17B, 0xDFFFD, 0xE1000 }),
          u ({ 0x3163, 0x3165, 0xFE10, 0xFEFC, 0xFF9F, 0xFFA1, 0xFFFC, 0xFFFD, 0x1BC9F, 0x1BCA4, 0x1D172, 0x1D17B, 0xDFFFD, 0xE1000 }),
          "the neighbours of the hidden ranges from U+3163 on" },
        { "a" + u ({ 0x0600, 0x0605, 0x06DD, 0x070F, 0x0890, 0x08E2, 0xFFF9, 0xFFFA, 0xFFFB, 0x110BD, 0x110CD, 0x13430, 0x1343F }) + "b",
          "ab", "format characters that are not default-ignorable: concatenation marks, annotations, hieroglyph controls" },
        { "a" + u ({ 0xFDD0, 0xFDEF, 0xFFFE, 0xFFFF, 0x1FFFE, 0x1FFFF, 0x8FFFE, 0x10FFFE, 0x10FFFF }) + "b", "ab", "noncharacters" },
        { u ({ 0x0606, 0x06DE, 0x0710, 0x08E3, 0xFDCF, 0xFDF0, 0xFFFC, 0x110BE, 0x1342F, 0x1FFFD, 0x10FFFD }),
          u ({ 0x0606, 0x06DE, 0x0710, 0x08E3, 0xFDCF, 0xFDF0, 0xFFFC, 0x110BE, 0x1342F, 0x1FFFD, 0x10FFFD }),
          "the neighbours of the format characters and noncharacters" },

        // Combining marks: at most four on one base, and none without one.
        { "Z" + times (60, u ({ 0x0301 })) + "al", "Z" + times (4, u ({ 0x0301 })) + "al", "sixty marks stacked on one letter" },
        { u ({ 'a', 0x300, 0x301, 0x302, 0x303, 0x304, 'b', 0x305, 0x306, 0x307, 0x308, 0x309 }),
          u ({ 'a', 0x300, 0x301, 0x302, 0x303, 'b', 0x305, 0x306, 0x307, 0x308 }), "each base has four of its own" },
        { u ({ 0x0915, 0x093F, 0x0903, 0x0902, 0x0901, 0x0900 }), u ({ 0x0915, 0x093F, 0x0903, 0x0902, 0x0901 }), "spacing marks count" },
        { u ({ '1', 0xFE0F, 0x20E3, 0x20DD, 0x20DE, 0x20DF, 0x20E0 }), u ({ '1', 0xFE0F, 0x20E3, 0x20DD, 0x20DE, 0x20DF }),
          "enclosing marks count, the selector before them does not" },
        { u ({ 'a', 0x301, 0x302, 0x200D, 0x303, 0x200B, 0x304, 0x2060, 0x305 }), u ({ 'a', 0x301, 0x302, 0x200D, 0x303, 0x304 }),
          "neither a joiner nor a dropped character starts a new count" },
        { u ({ 'V', 'i', 'e', 0x323, 0x302, 't', ' ', 0x5E9, 0x5C1, 0x5BC, 0x5B8 }), u ({ 'V', 'i', 'e', 0x323, 0x302, 't', ' ', 0x5E9, 0x5C1, 0x5BC, 0x5B8 }),
          "Vietnamese and pointed Hebrew keep their marks" },
        { u ({ 0x301, 'a', ' ', 0x302, 'b', 0x202E, 0x303 }), u ({ 'a', ' ', 'b', 0x303 }), "marks with nothing to sit on" },

        // Spaces at either end go, and a text of nothing shown is empty.
        { u ({ ' ', 0x3000, 'P', 'i', 'x', 'e', 'l', ' ', 0x200B, ' ', '8', 0xA0, ' ', 0x2066 }), "Pixel  8", "spaces at the ends" },
        { u ({ 0x202E, ' ', 0x200D, 0x301, 'a' }), "a", "a space and what it cannot carry, before a name" },
        { "   ", "", "only spaces" },
        { u ({ 0x200B, 0xFFF9, 0x0600, 0xFFFE, 0x0301, 0x200D, 0xFE0F, 0xE0041 }), "", "only what is never shown" },
        { u ({ ' ', 0x2066, 0x3000, 0x200B, ' ' }), "", "spaces and hidden characters" },

        // Joiners and selectors after something visible: what emoji and scripts need.
        { u ({ 0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467 }), u ({ 0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467 }), "a family emoji" },
        { u ({ 0x2764, 0xFE0F, 0x200D, 0x1F525 }), u ({ 0x2764, 0xFE0F, 0x200D, 0x1F525 }), "a selector, then a joiner" },
        { u ({ 0x1F469, 0x1F3FD, 0x200D, 0x1F4BB }), u ({ 0x1F469, 0x1F3FD, 0x200D, 0x1F4BB }), "a skin tone, then a joiner" },
        { u ({ '1', 0xFE0F, 0x20E3 }), u ({ '1', 0xFE0F, 0x20E3 }), "a keycap" },
        { u ({ 0x0645, 0x06CC, 0x200C, 0x062E }), u ({ 0x0645, 0x06CC, 0x200C, 0x062E }), "Persian with a non-joiner" },
        { u ({ 0x0915, 0x094D, 0x200D, 0x0937 }), u ({ 0x0915, 0x094D, 0x200D, 0x0937 }), "Devanagari with a joiner after a virama" },
        { u ({ 0x1820, 0x180B, 0x1821, 0x180F }), u ({ 0x1820, 0x180B, 0x1821, 0x180F }), "Mongolian free variation selectors" },
        { u ({ 0x845B, 0xE0100 }), u ({ 0x845B, 0xE0100 }), "an ideographic variation selector" },
        { "?" + u ({ 0x200D }), "?" + u ({ 0x200D }), "after a question mark" },
        { "\xff" + u ({ 0x200D }), "?" + u ({ 0x200D }), "after a byte that is not UTF-8, now '?'" },

        // Joiners and selectors with nothing to act on.
        { u ({ 0x200D, 'a', 0xFE0F }), u ({ 'a', 0xFE0F }), "a joiner at the start" },
        { u ({ 0xFE0F, 0xE0100, 0x180B, 'a' }), "a", "selectors at the start" },
        { u ({ 'a', ' ', 0x200D, 0x200C, 0xFE0F, 'b' }), "a b", "after a space" },
        { u ({ 'a', 0x3000, 0x200D, 0xA0, 0xFE0F, 'b' }), u ({ 'a', 0x3000, 0xA0, 'b' }), "after other space separators" },
        { u ({ 'a', 0x200D, 0x200D, 0x200C, 'b' }), u ({ 'a', 0x200D, 'b' }), "a joiner after a joiner" },
        { u ({ 'a', 0xFE0F, 0xFE0E, 'b' }), u ({ 'a', 0xFE0F, 'b' }), "a selector after a selector" },
        { u ({ 'a', 0x200D, 0xFE0F, 'b' }), u ({ 'a', 0x200D, 'b' }), "a selector after a joiner" },
        { u ({ 'a', 0x200B, 0x200D, 'b' }), u ({ 'a', 0x200D, 'b' }), "a dropped character between: the kept base counts" },
        { u ({ 0x202E, 0x200D, 0xFE0F, 'a' }), "a", "only dropped characters before" },

        // Bytes that are not UTF-8 become '?', so dropping a character never joins others into one.
        { "Bo \xff\xfe\xc2", "Bo ???", "stray bytes" },
        { "a\xe0\x80\x80", "a???", "an overlong form" },
        { "a\xed\xa0\x80", "a???", "a surrogate" },
        { "a\xf4\x90\x80\x80", "a????", "past U+10FFFF" },
        { "\xe2\x80\x01\xae", "???", "a control between the bytes of U+202E" },
        { "\xef\xbb\xc2\x85\xbf" "x", "???x", "a C1 control between the bytes of U+FEFF" },
        { "", "", "empty" },
    };
    for (const auto& row : rows)
    {
        const auto cleaned = platform::cleanShownText (row.name);
        // Compared through shown() so that invisible differences print as escapes.
        EXPECT_EQ (shown (cleaned), shown (row.cleaned)) << row.why;
        // Cleaning must be idempotent. The output fed back in comes back unchanged; for example,
        // the four marks left on 'Z' stay four.
        EXPECT_EQ (shown (platform::cleanShownText (cleaned)), shown (cleaned)) << row.why << ": once is enough";
    }
}

// Every code point against the Unicode data installed: the hand-kept tables as well as those
// made from the data at build time.
TEST (TextRules, KindsFollowTheUnicodeData)
{
    using K = platform::ShownKind;
    const auto categories = generalCategories();
    const auto selectors = withProperty ("PropList.txt", "Variation_Selector");
    const auto noncharacters = withProperty ("PropList.txt", "Noncharacter_Code_Point");
    const auto ignorable = withProperty ("DerivedCoreProperties.txt", "Default_Ignorable_Code_Point");
    // The order of the checks settles overlaps. U+200C and U+200D are format characters, and
    // variation selectors are default-ignorable marks, so testing them first keeps them out of
    // `hidden` and `mark`. After that, any category beginning with 'M' is a mark, 'Zs' is a space,
    // and everything else is visible, including 'Cn'.
    const auto expected = [&] (char32_t c)
    {
        const auto& category = categories[c];
        if (c == 0x200C || c == 0x200D)
            return K::joiner;
        if (selectors[c])
            return K::selector;
        if (category == "Cc" || category == "Cf" || category == "Zl" || category == "Zp" || ignorable[c] || noncharacters[c])
            return K::hidden;
        if (category[0] == 'M')
            return K::mark;
        return category == "Zs" ? K::space : K::visible;
    };

    // `formats`, `marks` and `nonchars` only show that the data files were really read. A missing
    // file leaves them at zero.
    int wrong = 0, formats = 0, marks = 0, nonchars = 0;
    for (char32_t c = 0; c < codeSpace; ++c)
    {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue; // surrogates: never decoded from UTF-8
        formats += categories[c] == "Cf";
        marks += categories[c][0] == 'M';
        nonchars += noncharacters[c];
        const auto kind = platform::shownKindOf (c);
        // Because of &&, `++wrong` runs only on a mismatch. Every mismatch is counted, but only
        // the first 20 print.
        if (kind != expected (c) && ++wrong <= 20)
            ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t> (c) << " (" << categories[c] << ") is "
                          << kindName (kind) << ", not " << kindName (expected (c));
    }
    EXPECT_EQ (wrong, 0);
    // The Unicode standard fixes 66 noncharacters: U+FDD0..U+FDEF (32) plus the last two code
    // points of each of the 17 planes (34).
    EXPECT_EQ (nonchars, 66);
    EXPECT_GT (formats, 150) << "the data was read";
    EXPECT_GT (marks, 2000) << "the data was read";
}

TEST (TextRules, Utf8SequencesAndCodePoints)
{
    // A `length` of 0 means the bytes do not start a well-formed sequence, and `codePoint` is then
    // unused.
    struct Row { std::string text; std::size_t length; char32_t codePoint; };
    // The well-formed rows sit on the edges of each sequence length and of the surrogate gap. Each
    // of the other rows is one form that UTF-8 rejects.
    const Row rows[] = {
        { "a", 1, 'a' },
        { "\xc2\x80", 2, 0x80 },
        { "\xdf\xbf", 2, 0x7FF },
        { "\xe0\xa0\x80", 3, 0x800 },
        { "\xed\x9f\xbf", 3, 0xD7FF },
        { "\xee\x80\x80", 3, 0xE000 },
        { "\xf0\x90\x80\x80", 4, 0x10000 },
        { "\xf4\x8f\xbf\xbf", 4, 0x10FFFF },
        { "\xc1\xbf", 0, 0 },         // overlong
        { "\xe0\x9f\xbf", 0, 0 },     // overlong
        { "\xed\xa0\x80", 0, 0 },     // a surrogate
        { "\xf0\x8f\xbf\xbf", 0, 0 }, // overlong
        { "\xf4\x90\x80\x80", 0, 0 }, // past U+10FFFF
        { "\xe2\x80", 0, 0 },         // cut short
        { "\x80", 0, 0 },
        { "\xff", 0, 0 },
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ (platform::utf8SequenceAt (row.text, 0), row.length) << shown (row.text);
        // Each row is one sequence, well-formed or not.
        EXPECT_EQ (platform::isWellFormedUtf8 (row.text), row.length != 0) << shown (row.text);
        if (row.length != 0)
        {
            EXPECT_EQ (platform::codePointAt (row.text, 0, row.length), row.codePoint) << shown (row.text);
        }
    }
    // Each byte that does not start a well-formed sequence becomes one '?'. The lone 0xC3 before a
    // space gives one, the encoded surrogate gives three, and the valid two-byte é is kept.
    EXPECT_EQ (platform::toValidUtf8 ("ok \xc3\xa9 \xc3 \xed\xa0\x80"), "ok \xc3\xa9 ? ???");
}
} // namespace corvale
