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
    space,    // a space separator: shown, but nothing for a joiner to join
    joiner,   // U+200C, U+200D: kept right after something visible or a selector
    selector, // a variation selector, Mongolian ones included: kept right after something visible
    hidden    // never shown: C0 and C1 controls, line and paragraph separators, bidirectional
              // controls and every other default-ignorable code point
};
ShownKind shownKindOf (char32_t c);

// `text` as a name or short text from outside may be shown to the producer: valid UTF-8
// (a byte that is not becomes '?'), without the hidden code points, and with a joiner or a
// selector only where it follows something it can act on: an emoji sequence or a script that
// needs one stays whole, while an override, an isolate or an invisible character can neither
// reorder the text around the name nor make two names look alike. Running it twice changes
// nothing more.
std::string cleanShownText (const std::string& text);
} // namespace corvale::platform
