#pragma once

#include <csignal>

namespace corvale::platform
{
// While it lives, a write on this thread to a socket or pipe whose other end has gone fails
// with EPIPE instead of raising SIGPIPE: a DAW may keep SIGPIPE's default action, which ends
// the process. The plug-in cannot set the action itself (it belongs to the host), and the
// loopback HTTP library it is given sends without MSG_NOSIGNAL, so the signal is held in this
// thread's mask and one the guarded writes raised is taken before the mask is put back. A
// SIGPIPE that was already pending stays pending.
class BrokenPipeGuard
{
public:
    BrokenPipeGuard();
    ~BrokenPipeGuard();

    BrokenPipeGuard (const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator= (const BrokenPipeGuard&) = delete;

private:
    sigset_t previousMask {};
    bool blocked = false;
    bool wasPending = false;
};
} // namespace corvale::platform
