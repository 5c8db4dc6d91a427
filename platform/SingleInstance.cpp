#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvale::platform
{
SingleInstanceLock::SingleInstanceLock (std::string lockFilePath) : path (std::move (lockFilePath)) {}

SingleInstanceLock::~SingleInstanceLock()
{
    if (fd >= 0)
        ::close (fd); // releases the lock; the file stays so no other process races on its creation
}

bool SingleInstanceLock::tryAcquire()
{
    if (fd >= 0)
        return true;

    const int candidate = ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (candidate < 0)
        return false;

    if (::flock (candidate, LOCK_EX | LOCK_NB) != 0)
    {
        ::close (candidate);
        return false;
    }
    fd = candidate;
    return true;
}
} // namespace corvale::platform
