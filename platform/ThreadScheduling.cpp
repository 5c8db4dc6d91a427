#include "platform/ThreadScheduling.h"

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace corvale::platform
{
bool runsAtRealTimePolicy()
{
    // 0 names the calling thread.
    const int policy = ::sched_getscheduler (0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

void useOrdinaryScheduling()
{
    const sched_param normal {};
    if (runsAtRealTimePolicy())
        ::pthread_setschedparam (::pthread_self(), SCHED_OTHER, &normal);

    // Linux keeps nice values per thread: 0 names the calling thread, the process id its
    // main thread. Raising one's own needs no privilege.
    errno = 0;
    const int own = ::getpriority (PRIO_PROCESS, 0);
    const int ownError = errno;
    errno = 0;
    const int mainThread = ::getpriority (PRIO_PROCESS, static_cast<id_t> (::getpid()));
    if (ownError == 0 && errno == 0 && mainThread > own)
        ::setpriority (PRIO_PROCESS, 0, mainThread);
}
} // namespace corvale::platform
