#pragma once

namespace corvale::platform
{
// Sleeps until a socket has something to read, until wake() is called from another thread,
// or until a time-out. Without its wake handle (the system refused one) wake() does nothing,
// so callers keep a bounded wait then.
class SocketWait
{
public:
    SocketWait();
    ~SocketWait();

    SocketWait (const SocketWait&) = delete;
    SocketWait& operator= (const SocketWait&) = delete;

    bool canWake() const { return wakeHandle >= 0; }

    // 1 when the socket is readable or in error (its read tells which), 0 after a wake-up or
    // the time-out, -1 when the wait itself failed or the handle is not open. A negative
    // time-out waits without one. woken, when given, says whether wake() ended the wait.
    int wait (int socketHandle, int timeoutMs, bool* woken = nullptr);
    void wake() noexcept;

private:
    int wakeHandle = -1;
};
} // namespace corvale::platform
