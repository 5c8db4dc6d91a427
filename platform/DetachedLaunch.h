#pragma once

#include <chrono>
#include <string>
#include <vector>

// Starting a program fully detached from the plug-in's host, through the small helper
// program corvale-detach (platform/corvale-detach), and what the launcher and that helper
// agree on.
namespace corvale::platform
{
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

// The detaching helper's place for a module file, beside the engine.
std::string findDetachHelper (const std::string& moduleFile);
} // namespace corvale::platform

// What the launcher and the helper program agree on.
namespace corvale::platform::detached
{
// The helper ships in the bundle beside the engine (Contents/Helpers).
constexpr const char* helperFileName = "corvale-detach";

// The helper finds the launcher's report pipe on this descriptor and writes one int there:
// `programRuns` once the program's exec succeeded, otherwise the errno of what failed. The
// launcher reads that message, not the pipe's end: a child that a host thread forked while
// the pipe was open may keep a copy of its write end for as long as it lives.
constexpr int reportDescriptor = 3;
constexpr int programRuns = 0;

// The helper's exit status when it could not hand the program on.
constexpr int failedStatus = 127;
} // namespace corvale::platform::detached
