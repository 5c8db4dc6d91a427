/*
 * Waits with poll on a socket and an eventfd at once. wake adds to the eventfd counter from
 * another thread, and wait reads the counter back to zero, so any number of wakes before a wait
 * end only that one wait.
 */
#include "platform/SocketWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvale::platform
{
// Non-blocking, so neither the drain in wait nor the write in wake can block; a failed eventfd
// leaves -1.
SocketWait::SocketWait() : wakeHandle (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SocketWait::~SocketWait()
{
    if (wakeHandle >= 0)
        ::close (wakeHandle);
}

int SocketWait::wait (int socketHandle, int timeoutMs, bool* woken)
{
    pollfd handles[2] = { { socketHandle, POLLIN, 0 }, { wakeHandle, POLLIN, 0 } };
    int result = 0;
    // poll ignores a negative descriptor, so without a wake handle only the socket is watched.
    do
        result = ::poll (handles, 2, timeoutMs < 0 ? -1 : timeoutMs);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        return -1;

    if (woken != nullptr)
        *woken = (handles[1].revents & POLLIN) != 0;
    if (handles[1].revents & POLLIN)
    {
        std::uint64_t count = 0;
        // Reading an eventfd returns its whole counter and resets it, so three wakes are consumed
        // by one read.
        [[maybe_unused]] const auto ignored = ::read (wakeHandle, &count, sizeof (count));
    }
    if (handles[0].revents & POLLNVAL)
        return -1; // not an open socket: waiting again would return at once
    return (handles[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? 1 : 0;
}

void SocketWait::wake() noexcept
{
    if (wakeHandle < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write (wakeHandle, &one, sizeof (one));
}
} // namespace corvale::platform
