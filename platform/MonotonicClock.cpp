#include "platform/MonotonicClock.h"

#include <atomic>
#include <time.h>

namespace corvale::platform
{
std::uint64_t monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t> (now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t> (now.tv_nsec);
}

std::uint32_t millisecondCounter()
{
    static std::atomic<std::uint32_t> last { 0 };
    const auto now = static_cast<std::uint32_t> (monotonicMilliseconds());
    auto seen = last.load();
    // A small step back is a reading race between threads; a big one is the 32-bit wrap.
    while (true)
    {
        if (now < seen && seen - now < 1000)
            return seen;
        if (last.compare_exchange_weak (seen, now))
            return now;
    }
}
} // namespace corvale::platform
