#pragma once

#include <string>

namespace corvale::platform
{
// A per-user lock held for the life of the process (an exclusive flock on a file in the
// user's own folder). tryAcquire returns false when another process of this user holds it.
class SingleInstanceLock
{
public:
    explicit SingleInstanceLock (std::string lockFilePath);
    ~SingleInstanceLock();

    SingleInstanceLock (const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator= (const SingleInstanceLock&) = delete;

    bool tryAcquire();
    // The lock's file descriptor while it is held, else -1.
    int descriptor() const { return fd; }

private:
    std::string path;
    int fd = -1;
};
} // namespace corvale::platform
