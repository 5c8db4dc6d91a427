/*
 * Wraps a process-private semaphore (pshared 0) as a wake flag. post skips raising the count once
 * it is already positive. waitFor sleeps against an absolute deadline on the monotonic clock.
 */
#include "platform/WakeSignal.h"

#include <cerrno>
#include <ctime>

namespace corvale::platform
{
WakeSignal::WakeSignal() { ::sem_init (&semaphore, 0, 0); }
WakeSignal::~WakeSignal() { ::sem_destroy (&semaphore); }

void WakeSignal::post() noexcept
{
    // Many posts before one wait still wake it once.
    int value = 0;
    if (::sem_getvalue (&semaphore, &value) == 0 && value > 0)
        return;
    ::sem_post (&semaphore);
}

bool WakeSignal::waitFor (int timeoutMs)
{
    timespec deadline {};
    ::clock_gettime (CLOCK_MONOTONIC, &deadline);
    // Example: now 5.7 s plus 1500 ms gives tv_sec 6 and tv_nsec 1.2e9, which the carry below
    // turns into 7 s and 0.2e9.
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long> (timeoutMs % 1000) * 1'000'000L;
    if (deadline.tv_nsec >= 1'000'000'000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    int result = 0;
    // Retried on EINTR against the same absolute deadline, so a signal never lengthens the wait; a
    // timeout ends it with false.
    do
        result = ::sem_clockwait (&semaphore, CLOCK_MONOTONIC, &deadline);
    while (result != 0 && errno == EINTR);
    return result == 0;
}
} // namespace corvale::platform
