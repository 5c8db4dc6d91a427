// The small program the plug-in starts in place of forking the DAW:
//   corvale-detach PROGRAM [ARGUMENT...]
// It takes a process group of its own and drops the controlling terminal, forks once more
// (copying this tiny process costs nothing) and the copy runs PROGRAM with PROGRAM as its
// argv[0] and the arguments unchanged; the first process reports the exec's outcome and
// exits, so the caller reaps it right away and PROGRAM is adopted by init. The launcher has
// already set the standard streams, descriptors, signals, scheduling policy and working
// folder; whatever fails here goes back to it as an errno on the report descriptor.
//
// PROGRAM stays in the caller's session. A session of its own would also be a scheduling
// autogroup of its own, and beside a busy group (the DAW's, with other work on its cores)
// such a fresh group was seen runnable yet not picked for tens of seconds; in the caller's
// session it competes as one more of its processes. Out of the caller's process group, the
// terminal's Ctrl-C and the signals a shell sends to its jobs never reach it.
#include "platform/DetachedLaunch.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using namespace corvale::platform;

void report (int message)
{
    [[maybe_unused]] const auto written = ::write (detached::reportDescriptor, &message, sizeof (message));
}

[[noreturn]] void fail (int error)
{
    report (error);
    ::_exit (detached::failedStatus);
}

// Outside a session leader TIOCNOTTY only forgets the terminal: no hangup for anybody. Without
// a controlling terminal there is no /dev/tty to open and nothing to drop.
int dropControllingTerminal()
{
    const int terminal = ::open ("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return 0;
    const int error = ::ioctl (terminal, TIOCNOTTY) == 0 ? 0 : errno;
    ::close (terminal);
    return error;
}

// Linux keeps nice values per thread and a spawn hands on the calling thread's: never better
// than the main thread of the process that started us.
int noBetterNiceThanTheCaller()
{
    errno = 0;
    const int own = ::getpriority (PRIO_PROCESS, 0);
    const int ownError = errno;
    errno = 0;
    const int caller = ::getpriority (PRIO_PROCESS, static_cast<id_t> (::getppid()));
    if (ownError != 0 || errno != 0 || caller <= own)
        return 0;
    return ::setpriority (PRIO_PROCESS, 0, caller) == 0 ? 0 : errno;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        fail (EINVAL);

    if (::setpgid (0, 0) != 0)
        fail (errno);
    if (const int error = dropControllingTerminal(); error != 0)
        fail (error);
    if (const int error = noBetterNiceThanTheCaller(); error != 0)
        fail (error);

    // The copy tells how its exec went through a pipe of our own: a successful exec closes it
    // unwritten.
    int exec[2];
    if (::pipe2 (exec, O_CLOEXEC) != 0)
        fail (errno);
    const pid_t child = ::fork();
    if (child < 0)
        fail (errno);
    if (child == 0)
    {
        ::close (exec[0]);
        // The program never holds the launcher's pipe. Without one (run by hand) there is
        // nothing to close.
        ::close (detached::reportDescriptor);
        ::execv (argv[1], argv + 1);
        const int error = errno;
        [[maybe_unused]] const auto written = ::write (exec[1], &error, sizeof (error));
        ::_exit (detached::failedStatus);
    }
    ::close (exec[1]);

    int error = 0;
    ssize_t got = 0;
    do
        got = ::read (exec[0], &error, sizeof (error));
    while (got < 0 && errno == EINTR);
    if (got < 0)
        fail (errno);
    if (got > 0)
    {
        // The copy's exec failed and it ends at once: reaped here, it leaves nothing for init.
        while (::waitpid (child, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        fail (got == static_cast<ssize_t> (sizeof (error)) ? error : EIO);
    }
    report (detached::programRuns);
    ::_exit (0);
}
