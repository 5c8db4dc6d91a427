#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvale::platform
{
// A bound on the process's exit. Once the exit has begun, a watchdog thread waits `limit`;
// when the process still runs then, it writes "<name> did not stop within <limit>; still
// waiting for <step>. Ending the process now." to standard output and ends the process with
// `exitCode`, so whatever a step that never returns still holds (the per-user instance lock)
// goes with it. Call once, early, from one thread; later calls do nothing.
void armExitDeadline (const std::string& name, std::chrono::seconds limit, int exitCode);

// The exit has begun: the first call starts the count, later ones change nothing. Safe to
// call from a signal handler; does nothing before armExitDeadline.
void beginExit();

// When the deadline ends the process, `descriptor` is closed first, so what it holds (the
// instance lock) is let go at once: a process that ends can still take a while to be gone
// (a thread that is in the kernel keeps its files open until it leaves).
void releaseAtExitDeadline (int descriptor);

// What the exit waits for from now on ("the lease monitor to end"), as the watchdog would
// report it. `detail`, when set, is asked at the moment of the report what is still under
// way in that step; it must neither block nor outlive what it looks at past the next note.
void noteExitStep (std::string step, std::function<std::string()> detail = {});
} // namespace corvale::platform
