#include "platform/PrivateFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvale::platform
{
bool createPrivateFolder (const std::string& path)
{
    if (path.empty())
        return false;

    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos)
    {
        pos = path.find ('/', pos + 1);
        partial = path.substr (0, pos);
        if (partial.empty())
            continue;
        if (::mkdir (partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }

    struct stat info {};
    if (::stat (path.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode))
        return false;
    // A folder made earlier with the default mode (by the other program, or an older build).
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        return ::chmod (path.c_str(), 0700) == 0;
    return true;
}

bool preparePrivateFile (const std::string& path, std::uint64_t size)
{
    const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;

    struct stat info {};
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid();
    // open() applies the umask to a new file, and an old one may be wider: make it exact.
    ok = ok && ((info.st_mode & 0777) == 0600 || ::fchmod (fd, 0600) == 0);
    if (ok && static_cast<std::uint64_t> (info.st_size) < size)
        ok = ::ftruncate (fd, static_cast<off_t> (size)) == 0;
    return ::close (fd) == 0 && ok;
}
} // namespace corvale::platform
