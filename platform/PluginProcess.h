#pragma once

#include <chrono>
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
    // The detaching helper shipped beside the engine is not there (or cannot be run): an
    // incomplete bundle, as a missing engine is.
    bool helperMissing = false;
};

// How long a launch may take before it counts as failed: on a busy machine the helper alone
// was seen still running 2 s after its start.
constexpr std::chrono::milliseconds launchTimeLimit { 10'000 };

// Starts `executable` with `arguments` fully detached from the caller: its own process group
// in the caller's session, no controlling terminal, adopted by init, standard streams on
// /dev/null, `workingFolder` as its working folder, no descriptors of ours inherited, signal
// mask and dispositions at their defaults, the normal scheduling policy and a nice value no
// better than the caller's main thread's. The caller never waits for it beyond
// `launchTimeLimit` and leaves no zombie behind; a launch that takes longer fails with
// ETIMEDOUT. The caller's process is never copied: the program is started through the
// detaching helper shipped with the plug-in (`findDetachHelper` of this module), so a host's
// audio thread never waits on a fork.
LaunchResult launchDetached (const std::string& executable,
                             const std::vector<std::string>& arguments,
                             const std::string& workingFolder);

// The same through the given detaching helper program, within `limit`.
LaunchResult launchDetachedThrough (const std::string& helper,
                                    const std::string& executable,
                                    const std::vector<std::string>& arguments,
                                    const std::string& workingFolder,
                                    std::chrono::milliseconds limit = launchTimeLimit);

// Puts the calling thread at the normal scheduling policy and at a nice value no better than
// the process's main thread's: a thread that a host's real-time thread created inherits its
// policy otherwise.
void useOrdinaryScheduling();

// Where a program shipped with the plug-in sits for a module file: inside the bundle (module
// in Contents/<arch>-linux) in Contents/Helpers, otherwise beside the module.
std::string findBundledProgram (const std::string& moduleFile, const std::string& fileName);
// The detaching helper's place, beside the engine.
std::string findDetachHelper (const std::string& moduleFile);
} // namespace corvale::platform
