#pragma once

// What the plug-in's launcher and the detaching helper program agree on.
namespace corvale::platform::detached
{
// The helper ships in the bundle beside the engine (Contents/Helpers).
constexpr const char* helperFileName = "corvale-detach";

// The helper finds the launcher's report pipe on this descriptor: it writes an errno there
// when anything fails before the program runs, and a successful exec closes it unwritten.
constexpr int reportDescriptor = 3;

// The helper's exit status when it could not hand the program on.
constexpr int failedStatus = 127;
} // namespace corvale::platform::detached
