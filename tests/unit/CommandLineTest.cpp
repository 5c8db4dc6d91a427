#include "engine/app/CommandLine.h"

#include <gtest/gtest.h>

using namespace corvale;

TEST (CommandLine, Switches)
{
    struct Case
    {
        const char* line;
        bool console;
        bool bluetoothOff;
    };
    const Case cases[] = {
        { "", false, false },
        { "--cli", true, false },
        { "--cli --disable-bluetooth", true, true },
        { "--disable-bluetooth --cli", true, true },
        { "--plugin-managed --disable-bluetooth", false, true },
        { "--CLI", false, false },
        { "-cli", false, false },
        { "--cli=1", false, false },
        { "\"--cli\"", false, false }, // no quoting: the quotes stay part of the token
        { "x  --cli", true, false },   // an empty token between two spaces is ignored
        { "--disable-bluetooth\t--cli", false, false }, // tokens split at spaces only
    };
    for (const auto& c : cases)
    {
        const auto options = parseEngineCommandLine (c.line);
        EXPECT_EQ (options.consoleMode, c.console) << c.line;
        EXPECT_EQ (options.bluetoothDisabled, c.bluetoothOff) << c.line;
    }
}
