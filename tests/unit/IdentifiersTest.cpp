// The identifiers' forms, and that they differ from draw to draw.
#include "engine/common/Identifiers.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace corvale;

TEST (Identifiers, UuidV4Form)
{
    // Version digit fixed at 4 and variant digit one of 8, 9, a or b.
    const std::regex pattern ("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i)
    {
        const auto id = generateUuidV4();
        ASSERT_TRUE (std::regex_match (id, pattern)) << id;
        // Index 19 is the variant digit: 8 + 1 + 4 + 1 + 4 + 1 characters precede it.
        variants.insert (id[19]);
        seen.insert (id);
    }
    // 2000 distinct entries means no draw repeated.
    EXPECT_EQ (seen.size(), 2000u);
    EXPECT_EQ (variants.size(), 4u); // all of 8, 9, a and b appear
}

TEST (Identifiers, UuidStringIsAUuidV4WithoutDashes)
{
    // Same layout without dashes: the version digit moves to index 12 and the variant digit to
    // index 16.
    const std::regex pattern ("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    const auto first = newUuidString();
    EXPECT_TRUE (std::regex_match (first, pattern)) << first;
    EXPECT_NE (newUuidString(), first);
}

TEST (Identifiers, RandomHex)
{
    const std::regex pattern ("^[0-9a-f]*$");
    // Odd counts such as 1, 7 and 33 check that the length is exactly count, and 0 gives an empty
    // string.
    for (int count : { 0, 1, 7, 32, 33 })
    {
        const auto text = randomHexString (count);
        EXPECT_EQ (text.size(), static_cast<std::size_t> (count));
        EXPECT_TRUE (std::regex_match (text, pattern)) << text;
    }
    // Every digit value turns up in enough draws: no digit is stuck.
    std::set<char> digits;
    for (int i = 0; i < 64; ++i)
        for (char c : randomHexString (32))
            digits.insert (c);
    EXPECT_EQ (digits.size(), 16u);
    EXPECT_NE (randomHexString (32), randomHexString (32));
}

TEST (Identifiers, UtcTimestampForm)
{
    // Whole seconds with a Z suffix, with no fraction or offset.
    EXPECT_TRUE (std::regex_match (utcTimestampIso8601(), std::regex ("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$")));
}
