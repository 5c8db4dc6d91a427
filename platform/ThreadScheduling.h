#pragma once

namespace corvale::platform
{
// True when the calling thread runs at a real-time policy (FIFO or round-robin).
bool runsAtRealTimePolicy();

// Puts the calling thread at the normal scheduling policy and at a nice value no better than
// the process's main thread's: a thread that a host's real-time thread created inherits its
// policy otherwise.
void useOrdinaryScheduling();
} // namespace corvale::platform
