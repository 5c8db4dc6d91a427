/*
 * Checks that a scoped BrokenPipeGuard turns a write into a pipe with no reader into a plain EPIPE
 * failure instead of a SIGPIPE death. It also checks that the guard leaves no SIGPIPE pending or
 * blocked afterwards, and that a SIGPIPE already pending and blocked beforehand stays that way.
 * Each check runs in a death-test child with SIGPIPE reset to its default action and reports its
 * outcome through the exit code.
 */
#include "platform/BrokenPipeGuard.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace corvale
{
namespace
{
// A write into a pipe nobody reads any more: EPIPE, and SIGPIPE for the writing thread.
int writeToAClosedPipe()
{
    int ends[2];
    if (::pipe (ends) != 0)
        std::_Exit (10);
    ::close (ends[0]);
    const char byte = 'x';
    const auto written = ::write (ends[1], &byte, 1);
    // errno is taken at once, before close() can overwrite it.
    const int error = written < 0 ? errno : 0;
    ::close (ends[1]);
    return error;
}

bool isPending (int signal)
{
    sigset_t pending;
    ::sigpending (&pending);
    return sigismember (&pending, signal) == 1;
}

bool isBlocked (int signal)
{
    sigset_t mask;
    ::pthread_sigmask (SIG_SETMASK, nullptr, &mask);
    return sigismember (&mask, signal) == 1;
}

void withTheDefaultAction()
{
    ::signal (SIGPIPE, SIG_DFL);
}

TEST (BrokenPipeGuard, AWriteToAGonePeerFailsInsteadOfEndingTheProcess)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // The control: unguarded, the same write ends the process.
    EXPECT_EXIT ((withTheDefaultAction(), writeToAClosedPipe(), std::_Exit (0)), ::testing::KilledBySignal (SIGPIPE), "");

    EXPECT_EXIT (
        {
            withTheDefaultAction();
            int error = 0;
            {
                const platform::BrokenPipeGuard guard;
                error = writeToAClosedPipe();
            }
            std::_Exit (error != EPIPE ? 1 : isPending (SIGPIPE) ? 2 : isBlocked (SIGPIPE) ? 3 : 0);
        },
        ::testing::ExitedWithCode (0), "");
}

TEST (BrokenPipeGuard, ASignalPendingBeforeStaysPendingAndTheMaskAsItWas)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (
        {
            withTheDefaultAction();
            sigset_t pipeOnly;
            sigemptyset (&pipeOnly);
            sigaddset (&pipeOnly, SIGPIPE);
            ::pthread_sigmask (SIG_BLOCK, &pipeOnly, nullptr);
            ::pthread_kill (::pthread_self(), SIGPIPE);
            {
                const platform::BrokenPipeGuard guard;
                writeToAClosedPipe();
            }
            std::_Exit (! isPending (SIGPIPE) ? 1 : ! isBlocked (SIGPIPE) ? 2 : 0);
        },
        ::testing::ExitedWithCode (0), "");
}
} // namespace
} // namespace corvale
