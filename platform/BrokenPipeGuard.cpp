#include "platform/BrokenPipeGuard.h"

#include <cerrno>
#include <ctime>

#include <pthread.h>

namespace corvale::platform
{
namespace
{
sigset_t brokenPipeOnly()
{
    sigset_t set;
    sigemptyset (&set);
    sigaddset (&set, SIGPIPE);
    return set;
}
} // namespace

BrokenPipeGuard::BrokenPipeGuard()
{
    const auto pipeOnly = brokenPipeOnly();
    sigset_t pending;
    wasPending = ::sigpending (&pending) == 0 && sigismember (&pending, SIGPIPE) == 1;
    blocked = ::pthread_sigmask (SIG_BLOCK, &pipeOnly, &previousMask) == 0;
}

BrokenPipeGuard::~BrokenPipeGuard()
{
    if (! blocked)
        return;
    if (! wasPending)
    {
        // The guarded writes raise it for this thread; taking it here keeps it from being
        // delivered the moment the mask is put back.
        const auto pipeOnly = brokenPipeOnly();
        const timespec noWait {};
        for (;;)
        {
            const int taken = ::sigtimedwait (&pipeOnly, nullptr, &noWait);
            if (taken != SIGPIPE && ! (taken < 0 && errno == EINTR))
                break;
        }
    }
    ::pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
}
} // namespace corvale::platform
