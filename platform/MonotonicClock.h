#pragma once

#include <cstdint>

namespace corvale::platform
{
// The machine-wide monotonic clock. The ring file's time stamps are written by one process
// and compared by the other, so both must read this same clock.
std::uint64_t monotonicNanoseconds();

inline std::uint64_t monotonicMilliseconds() { return monotonicNanoseconds() / 1'000'000; }

// Milliseconds since the system started as a 32-bit count that never runs backwards.
std::uint32_t millisecondCounter();
} // namespace corvale::platform
