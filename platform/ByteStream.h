#pragma once

#include <atomic>
#include <cstddef>

namespace corvale::platform
{
// A connected byte stream (an RFCOMM connection, or one end of a socket pair in tests).
class ByteStream
{
public:
    virtual ~ByteStream() = default;

    static constexpr long timedOut = -2;
    enum class WriteResult { written, timedOut, failed };

    // Up to `size` bytes: the count read, 0 once the peer has closed, -1 on a failure or
    // when the stream was told to stop, `timedOut` when nothing came within `waitMs` (a
    // negative wait has no limit).
    virtual long readSome (void* buffer, std::size_t size, int waitMs) = 0;

    // All of `data`; `timedOut` when the peer took nothing for `waitMs`.
    virtual WriteResult writeAll (const void* data, std::size_t size, int waitMs) = 0;

    // Ends the connection; the peer sees it closed.
    virtual void close() = 0;
};

// A connected stream socket, owned: its descriptor is closed with the object. Every wait is
// cut into short polls so a cleared `keepGoing` ends it, whatever the peer does.
class SocketByteStream final : public ByteStream
{
public:
    SocketByteStream (int connectedSocket, const std::atomic<bool>& keepGoing);
    ~SocketByteStream() override;

    SocketByteStream (const SocketByteStream&) = delete;
    SocketByteStream& operator= (const SocketByteStream&) = delete;

    long readSome (void* buffer, std::size_t size, int waitMs) override;
    WriteResult writeAll (const void* data, std::size_t size, int waitMs) override;
    void close() override;

private:
    enum class Wait { ready, timedOut, ended };
    Wait waitFor (short events, int waitMs);

    int fd;
    const std::atomic<bool>& keepGoing;
};
} // namespace corvale::platform
