/*
 * Reads and writes a connected socket with every wait cut into 200 ms polls, so a cleared shared
 * flag or a closed descriptor ends any wait. waitFor is the one place where both readSome and
 * writeAll block, and the descriptor is shut down and closed only once.
 */
#include "platform/ByteStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace corvale::platform
{
namespace
{
// The longest single poll, and so about the longest a cleared keepGoing goes unnoticed.
constexpr int pollSliceMs = 200;
}

SocketByteStream::SocketByteStream (int connectedSocket, const std::atomic<bool>& keepGoingFlag)
    : fd (connectedSocket), keepGoing (keepGoingFlag)
{
}

SocketByteStream::~SocketByteStream()
{
    close();
}

void SocketByteStream::close()
{
    if (fd >= 0)
    {
        ::shutdown (fd, SHUT_RDWR);
        ::close (fd);
        // With fd at -1, a second close, including the destructor's, does nothing.
        fd = -1;
    }
}

SocketByteStream::Wait SocketByteStream::waitFor (short events, int waitMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (waitMs, 0));
    while (fd >= 0 && keepGoing)
    {
        int slice = pollSliceMs;
        if (waitMs >= 0)
        {
            // Rounded up so that, e.g., 0.4 ms left polls for 1 ms instead of reporting a time-out
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - Clock::now()).count();
            if (left <= 0)
                return Wait::timedOut;
            slice = static_cast<int> (std::min<long long> (slice, left));
        }
        pollfd p { fd, events, 0 };
        const int ready = ::poll (&p, 1, slice);
        if (ready > 0)
            return Wait::ready;
        // An interrupted poll just loops and works out the time left again; a result of zero means
        // the slice ran out.
        if (ready < 0 && errno != EINTR)
            return Wait::ended;
    }
    return Wait::ended;
}

long SocketByteStream::readSome (void* buffer, std::size_t size, int waitMs)
{
    for (;;)
    {
        switch (waitFor (POLLIN, waitMs))
        {
            case Wait::ready:
                break;
            case Wait::timedOut:
                return timedOut;
            case Wait::ended:
                return -1;
        }
        // recv gives 0 once the peer has closed, and that 0 is passed on as the count.
        const auto got = ::recv (fd, buffer, size, 0);
        if (got >= 0)
            return static_cast<long> (got);
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
}

ByteStream::WriteResult SocketByteStream::writeAll (const void* data, std::size_t size, int waitMs)
{
    auto* bytes = static_cast<const char*> (data);
    while (size > 0)
    {
        switch (waitFor (POLLOUT, waitMs))
        {
            case Wait::ready:
                break;
            case Wait::timedOut:
                return WriteResult::timedOut;
            case Wait::ended:
                return WriteResult::failed;
        }
        // A phone that hangs up must not end the engine with SIGPIPE.
        const auto sent = ::send (fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return WriteResult::failed;
        }
        // After a short send, the loop moves past what went and waits again for room for the rest.
        bytes += sent;
        size -= static_cast<std::size_t> (sent);
    }
    return WriteResult::written;
}
} // namespace corvale::platform
