#include "platform/ByteStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvale::platform
{
namespace
{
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
        fd = -1;
    }
}

bool SocketByteStream::waitFor (short events)
{
    while (fd >= 0 && keepGoing)
    {
        pollfd p { fd, events, 0 };
        const int ready = ::poll (&p, 1, pollSliceMs);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

long SocketByteStream::readSome (void* buffer, std::size_t size)
{
    for (;;)
    {
        if (! waitFor (POLLIN))
            return -1;
        const auto got = ::recv (fd, buffer, size, 0);
        if (got >= 0)
            return static_cast<long> (got);
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
}

bool SocketByteStream::writeAll (const void* data, std::size_t size)
{
    auto* bytes = static_cast<const char*> (data);
    while (size > 0)
    {
        if (! waitFor (POLLOUT))
            return false;
        // A phone that hangs up must not end the engine with SIGPIPE.
        const auto sent = ::send (fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t> (sent);
    }
    return true;
}
} // namespace corvale::platform
