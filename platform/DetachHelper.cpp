// The small program the plug-in starts in place of forking the DAW:
//   corvale-detach PROGRAM [ARGUMENT...]
// It leaves the caller's session, forks once more (copying this tiny process costs nothing)
// and the copy runs PROGRAM with PROGRAM as its argv[0] and the arguments unchanged; the
// first process exits at once, so the caller reaps it right away and PROGRAM is adopted by
// init. The launcher has already set the standard streams, descriptors, signals and working
// folder; whatever fails here goes back to it as an errno on the report descriptor.
#include "platform/DetachedLaunch.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
using namespace corvale::platform;

[[noreturn]] void fail (int error)
{
    [[maybe_unused]] const auto written = ::write (detached::reportDescriptor, &error, sizeof (error));
    ::_exit (detached::failedStatus);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        fail (EINVAL);

    if (::setsid() < 0)
        fail (errno);

    // The session leader exits at once, so the program can never regain a controlling
    // terminal and its parent becomes init.
    const pid_t child = ::fork();
    if (child < 0)
        fail (errno);
    if (child > 0)
        ::_exit (0);

    // A successful exec closes the report descriptor: the launcher reads end of file.
    // Without one (run by hand) there is nobody to report to and nothing to close.
    ::fcntl (detached::reportDescriptor, F_SETFD, FD_CLOEXEC);
    ::execv (argv[1], argv + 1);
    fail (errno);
}
