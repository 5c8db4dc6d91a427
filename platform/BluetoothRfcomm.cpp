/*
 * Listens for RFCOMM connections on any local adapter. `open` binds to channel 0, starts listening
 * and reads back the channel the kernel chose, and it must succeed before `acceptFor` is called.
 * `acceptFor` polls with a timeout and accepts one connection. The destructor closes only the
 * listening socket, because sockets returned by `acceptFor` belong to the caller.
 */
#include "platform/BluetoothRfcomm.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace corvale::platform
{
namespace
{
constexpr int backlog = 5;
constexpr auto pauseAfterFailedAccept = std::chrono::milliseconds (100);
} // namespace

RfcommListener::~RfcommListener()
{
    if (fd >= 0)
        ::close (fd);
}

RfcommListener::OpenResult RfcommListener::open()
{
    fd = ::socket (AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    // A failure after the socket exists leaves `fd` open for the destructor to close.
    if (fd < 0)
        return OpenResult::socketFailed;

    // Any local adapter, channel 0: the kernel assigns a free channel when listening starts.
    sockaddr_rc address {};
    address.rc_family = AF_BLUETOOTH;
    address.rc_channel = 0;
    if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
        return OpenResult::bindFailed;
    if (::listen (fd, backlog) != 0)
        return OpenResult::listenFailed;

    sockaddr_rc bound {};
    socklen_t length = sizeof (bound);
    // If this fails, `open` still reports listening while the channel stays 0.
    if (::getsockname (fd, reinterpret_cast<sockaddr*> (&bound), &length) == 0)
        chosenChannel = bound.rc_channel;
    return OpenResult::listening;
}

int RfcommListener::acceptFor (int waitMs)
{
    pollfd p { fd, POLLIN, 0 };
    const int ready = ::poll (&p, 1, waitMs);
    // A timeout and a poll error both give -1.
    if (ready <= 0)
        return -1;

    const int client = ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A hard accept failure pauses 100 ms so that a caller looping on this cannot spin. EINTR and
    // EAGAIN return -1 at once.
    if (client < 0 && errno != EINTR && errno != EAGAIN)
        std::this_thread::sleep_for (pauseAfterFailedAccept);
    return client;
}
} // namespace corvale::platform
