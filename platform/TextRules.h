// Text that comes from outside, as both programs check and show it: UTF-8 sequences, and
// the one rule for the names and short texts of phones and singers the producer reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvale::platform
{
// The length of the well-formed UTF-8 sequence that starts at text[at], 0 when none does
// (overlong forms, surrogates and values past U+10FFFF are not well-formed).
std::size_t utf8SequenceAt (std::string_view text, std::size_t at);

// The code point of the well-formed sequence of `length` bytes at text[at] (utf8SequenceAt).
char32_t codePointAt (std::string_view text, std::size_t at, std::size_t length);

// True when all of `text` is well-formed UTF-8 (utf8SequenceAt finds a sequence at each step).
bool isWellFormedUtf8 (std::string_view text);

// Replaces every byte sequence that is not valid UTF-8 with '?'.
std::string toValidUtf8 (const std::string& text);

// How a code point stands in a shown text.
enum class ShownKind
{
    visible,  // shown as it is
    space,    // a space separator: shown, but nothing for a joiner or a mark to act on
    joiner,   // U+200C, U+200D: kept right after something visible, a mark or a selector
    selector, // a variation selector, Mongolian ones included: kept right after something visible
              // or a mark
    mark,     // a combining mark (General_Category M): kept after something visible, at most
              // maxMarksPerBase of them on one base
    hidden    // never shown: C0 and C1 controls, line and paragraph separators, format
              // characters (bidirectional controls among them), every other default-ignorable
              // code point, and the 66 noncharacters
};
ShownKind shownKindOf (char32_t c);

// Plenty for real scripts (a Vietnamese or pointed Hebrew letter takes two or three), while a
// stack of dozens would be drawn over the lines around the name.
constexpr int maxMarksPerBase = 4;

// `text` as a name or short text from outside may be shown to the producer: valid UTF-8
// (a byte that is not becomes '?'), without the hidden code points, with a joiner, a selector
// or a mark only where it follows something it can act on, at most maxMarksPerBase marks on
// one base, and without leading or trailing spaces. An emoji sequence or a script that needs a
// joiner stays whole, while an override, an isolate or an invisible character can neither
// reorder the text around the name nor make two names look alike. A text of nothing but hidden
// characters and spaces comes out empty. Running it twice changes nothing more.
std::string cleanShownText (const std::string& text);
} // namespace corvale::platform
