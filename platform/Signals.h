#pragma once

#include <functional>

namespace corvale::platform
{
// Background mode: SIGTERM, SIGINT and SIGHUP call `onTerminate` on the JUCE message thread,
// so the application stops in its normal order; the signal also begins the exit deadline
// (ExitDeadline.h). Call from the message thread.
void routeTerminationSignalsToMessageThread (std::function<void()> onTerminate);

// A peer that closes its socket while we write to it must give a write error, never end the
// process. Called first thing at start, before any thread exists.
void ignoreBrokenPipe();

// Console mode runs no message loop: the three signals end the process at once.
void terminateOnSignals();
} // namespace corvale::platform
