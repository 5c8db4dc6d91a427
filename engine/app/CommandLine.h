#pragma once

#include <string>

namespace corvale
{
struct EngineOptions
{
    bool consoleMode = false;      // "--cli"
    bool bluetoothDisabled = false; // "--disable-bluetooth"
};

// Tokens are the pieces between single spaces, without quoting; a switch counts only when a
// token equals it exactly. Every other token is ignored.
EngineOptions parseEngineCommandLine (const std::string& commandLine);
} // namespace corvale
