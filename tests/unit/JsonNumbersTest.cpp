/*
 * Tests two readers of parsed JSON numbers. clampedNumber is expected to truncate fractions toward
 * zero, pin values outside the target type to its nearest limit and return the fallback for
 * anything not a number. exactNumber instead returns nullopt for anything that is not a whole
 * number fitting the type. Two template helpers run tables of JSON text through json::parse and
 * the function under test, tagging each failure with the text. The last test covers the field
 * wrappers, which fall back when the key is missing, the value has the wrong type or the document
 * is not an object.
 */
#include "engine/common/JsonNumbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace corvale
{
namespace
{
using json = nlohmann::json;

// One row: the JSON text to parse and the value clampedNumber should give for it.
template <typename T>
struct NumberCase
{
    const char* text;
    T expected;
};

template <typename T>
void expectClamped (const std::vector<NumberCase<T>>& cases, T fallback)
{
    for (const auto& c : cases)
    {
        // The trace adds the JSON text to any failure in this iteration, so a failing row can be
        // told apart.
        SCOPED_TRACE (c.text);
        EXPECT_EQ (clampedNumber<T> (json::parse (c.text), fallback), c.expected);
    }
}

TEST (ClampedNumber, KeepsEveryValueInsideTheTargetRange)
{
    constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr auto int32Min = std::numeric_limits<std::int32_t>::min();
    // 2.9 → 2 and -2.9 → -2 show truncation toward zero. Values past either int32 limit pin to it,
    // whether they parse as signed or unsigned 64-bit integers or as doubles such as 2147483647.5.
    // A string, null, boolean or array gives the fallback 0.
    expectClamped<std::int32_t> ({ { "1500", 1500 },
                                   { "-7", -7 },
                                   { "2.9", 2 },
                                   { "-2.9", -2 },
                                   { "1e300", int32Max },
                                   { "-1e300", int32Min },
                                   { "2147483647", int32Max },
                                   { "2147483648", int32Max },
                                   { "2147483647.5", int32Max },
                                   { "-2147483648", int32Min },
                                   { "-2147483649", int32Min },
                                   { "18446744073709551615", int32Max },
                                   { "-9223372036854775808", int32Min },
                                   { "\"long\"", 0 },
                                   { "null", 0 },
                                   { "true", 0 },
                                   { "[1]", 0 } },
                                 0);

    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    // 9.3e18 is above int64 max (about 9.223e18) as a double and must pin instead of overflowing
    // the conversion; 4611686018427387904 is 2^62, an in-range integer that must come through
    // exactly.
    expectClamped<std::int64_t> ({ { "1e300", int64Max },
                                   { "-1e300", int64Min },
                                   { "9223372036854775807", int64Max },
                                   { "9223372036854775808", int64Max },
                                   { "9.3e18", int64Max },
                                   { "-9.3e18", int64Min },
                                   { "-9223372036854775808", int64Min },
                                   { "4611686018427387904", std::int64_t { 1 } << 62 } },
                                 0);

    constexpr auto uint64Max = std::numeric_limits<std::uint64_t>::max();
    // Negatives floor at 0 for an unsigned target. 1.8446744073709552e19 is 2^64 as a double, one
    // past uint64 max, so it pins to max. The string "7" gives the fallback 9 rather than being
    // parsed.
    expectClamped<std::uint64_t> ({ { "-1.0", 0 },
                                    { "-1", 0 },
                                    { "-1e300", 0 },
                                    { "1e300", uint64Max },
                                    { "1.8446744073709552e19", uint64Max },
                                    { "18446744073709551615", uint64Max },
                                    { "12345.75", 12345 },
                                    { "\"7\"", 9 } },
                                  9);
}

// Each pair holds the JSON text and the expected result; nullopt marks a value that must be
// refused.
template <typename T>
void expectExact (const std::vector<std::pair<const char*, std::optional<T>>>& cases)
{
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE (text);
        EXPECT_EQ (exactNumber<T> (json::parse (text)), expected);
    }
}

TEST (ExactNumber, RefusesWhatIsNotAWholeNumberInRangeInsteadOfClamping)
{
    constexpr auto uint64Max = std::numeric_limits<std::uint64_t>::max();
    // 4044.0 and 2^53 written with a fraction count as whole, and -0.0 gives 0.
    // 18446744073709551616 is 2^64, one past max, and is refused rather than pinned, like
    // negatives, fractions and non-numbers.
    expectExact<std::uint64_t> ({ { "0", 0 },
                                  { "4044", 4044 },
                                  { "4044.0", 4044 },
                                  { "18446744073709551615", uint64Max },
                                  { "9007199254740992.0", std::uint64_t { 1 } << 53 },
                                  { "-0.0", 0 },
                                  { "18446744073709551616", std::nullopt },
                                  { "1.8446744073709552e19", std::nullopt },
                                  { "1e300", std::nullopt },
                                  { "-1", std::nullopt },
                                  { "-1e300", std::nullopt },
                                  { "1.5", std::nullopt },
                                  { "4044.5", std::nullopt },
                                  { "\"7\"", std::nullopt },
                                  { "true", std::nullopt },
                                  { "null", std::nullopt },
                                  { "[7]", std::nullopt } });

    constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr auto int32Min = std::numeric_limits<std::int32_t>::min();
    // -2147483648.0 is exactly int32 min and accepted; 2147483648 and -2147483649 lie one step
    // outside, in either form, and are refused.
    expectExact<std::int32_t> ({ { "-7", -7 },
                                 { "2147483647", int32Max },
                                 { "-2147483648", int32Min },
                                 { "-2147483648.0", int32Min },
                                 { "2147483648", std::nullopt },
                                 { "2147483648.0", std::nullopt },
                                 { "-2147483649", std::nullopt },
                                 { "-2147483649.0", std::nullopt },
                                 { "18446744073709551615", std::nullopt },
                                 { "-2.5", std::nullopt } });

    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    // -9.223372036854775808e18 is exactly -2^63 as a double and accepted; ±9.3e18 lies outside
    // int64 and is refused.
    expectExact<std::int64_t> ({ { "-9223372036854775808", int64Min },
                                 { "-9.223372036854775808e18", int64Min },
                                 { "9223372036854775807", std::numeric_limits<std::int64_t>::max() },
                                 { "9223372036854775808", std::nullopt },
                                 { "9.3e18", std::nullopt },
                                 { "-9.3e18", std::nullopt } });
}

TEST (ClampedNumber, FieldsFallBackForMissingKeysAndNonObjects)
{
    // A present key with an out-of-range value is clamped like a bare number, not replaced by the
    // fallback.
    EXPECT_EQ (clampedField<std::int32_t> (json::parse (R"({"durationMs":1e300})"), "durationMs", 0), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ (clampedField<std::int32_t> (json::parse (R"({"other":1})"), "durationMs", 5), 5);
    EXPECT_EQ (clampedField<std::int32_t> (json::parse ("[1]"), "durationMs", 5), 5);
    // A value of the wrong type gives the fallback instead of being converted to text.
    EXPECT_EQ (stringFieldOr (json::parse (R"({"title":5})"), "title", "Remote Take"), "Remote Take");
    EXPECT_EQ (stringFieldOr (json::parse (R"({"title":"Song"})"), "title", "Remote Take"), "Song");
    EXPECT_EQ (stringFieldOr (json::parse ("\"x\""), "title", "t"), "t");
}
} // namespace
} // namespace corvale
