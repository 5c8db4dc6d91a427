/*
 * Turns termination signals into a byte on a self-pipe, which the JUCE event loop reads so the
 * callback runs on the message thread. The same three signals can instead be reset to their
 * default action. SIGPIPE can be set to be ignored.
 */
#include "platform/Signals.h"

#include "platform/ExitDeadline.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace corvale::platform
{
namespace
{
// Created on the first routing call and never closed; later calls reuse it.
int signalPipe[2] = { -1, -1 };

void writeSignalByte (int signalNumber)
{
    // Runs in the signal handler. errno is saved and restored so the interrupted code sees its own
    // value again.
    const auto saved = errno;
    // Counted from here, so an exit the message thread never gets to is bounded too.
    beginExit();
    const char byte = static_cast<char> (signalNumber);
    // The write end is non-blocking, so with the pipe full the byte is dropped instead of stalling
    // the handler; a byte is already pending then.
    [[maybe_unused]] auto ignored = ::write (signalPipe[1], &byte, 1);
    errno = saved;
}

constexpr int terminationSignals[] = { SIGTERM, SIGINT, SIGHUP };
} // namespace

void routeTerminationSignalsToMessageThread (std::function<void()> onTerminate)
{
    if (signalPipe[0] < 0)
    {
        if (::pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
    }

    juce::LinuxEventLoop::registerFdCallback (signalPipe[0], [callback = std::move (onTerminate)] (int fd)
    {
        char buffer[16];
        // Drains every pending byte, so several signals give one callback per wake-up; the
        // non-blocking read end ends the loop once the pipe is empty.
        while (::read (fd, buffer, sizeof (buffer)) > 0) {}
        if (callback)
            callback();
    });

    struct sigaction action {};
    action.sa_handler = writeSignalByte;
    sigemptyset (&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupted instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    for (auto sig : terminationSignals)
        ::sigaction (sig, &action, nullptr);
}

void ignoreBrokenPipe()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset (&action.sa_mask);
    ::sigaction (SIGPIPE, &action, nullptr);
}

void terminateOnSignals()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset (&action.sa_mask);
    for (auto sig : terminationSignals)
        ::sigaction (sig, &action, nullptr);
}
} // namespace corvale::platform
