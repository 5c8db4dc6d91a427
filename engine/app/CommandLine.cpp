/*
 * Splits the engine's command line on single spaces and sets an option for each exact switch; a
 * repeated switch only sets its flag again.
 */
#include "engine/app/CommandLine.h"

namespace corvale
{
EngineOptions parseEngineCommandLine (const std::string& commandLine)
{
    EngineOptions options;
    std::size_t begin = 0;
    // Using <= reads the last token. Empty tokens, from an empty line or double spaces, match
    // nothing.
    while (begin <= commandLine.size())
    {
        auto end = commandLine.find (' ', begin);
        if (end == std::string::npos)
            end = commandLine.size();
        const auto token = commandLine.substr (begin, end - begin);
        if (token == "--cli")
            options.consoleMode = true;
        else if (token == "--disable-bluetooth")
            options.bluetoothDisabled = true;
        begin = end + 1;
    }
    return options;
}
} // namespace corvale
