#pragma once

#include <semaphore.h>

namespace corvale::platform
{
// Wakes a sleeping worker from any thread, the audio thread included: post() takes no lock
// and never allocates.
class WakeSignal
{
public:
    WakeSignal();
    ~WakeSignal();

    WakeSignal (const WakeSignal&) = delete;
    WakeSignal& operator= (const WakeSignal&) = delete;

    void post() noexcept;
    // True when woken, false after timeoutMs without a post.
    bool waitFor (int timeoutMs);

private:
    sem_t semaphore;
};
} // namespace corvale::platform
