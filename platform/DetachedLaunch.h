#pragma once

// What the plug-in's launcher and the detaching helper program agree on.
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
