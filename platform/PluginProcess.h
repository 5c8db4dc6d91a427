#pragma once

#include <string>
#include <vector>

// What the plug-in needs from the operating system to start and identify the engine.
namespace corvale::platform
{
// Full path of the shared library (or program) that holds this code.
std::string currentModulePath();

// The computer's DNS host name; empty when it is longer than `maxLength` bytes.
std::string hostName (std::size_t maxLength);

int currentProcessId();

struct LaunchResult
{
    bool started = false;
    int error = 0; // the system's error number when not started
};

// Starts `executable` with `arguments` fully detached from the caller: its own session,
// standard streams on /dev/null, `workingFolder` as its working folder, no descriptors of
// ours inherited. The caller never waits for it and leaves no zombie behind.
LaunchResult launchDetached (const std::string& executable,
                             const std::vector<std::string>& arguments,
                             const std::string& workingFolder);
} // namespace corvale::platform
