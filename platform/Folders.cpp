/*
 * Gives the user's data and Music folders through JUCE, and writes files so that a reader sees
 * either the old content or the whole new one.
 */
#include "platform/Folders.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvale::platform
{
std::string userAppDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getFullPathName().toStdString();
}

std::string userMusicFolder()
{
    return juce::File::getSpecialLocation (juce::File::userMusicDirectory).getFullPathName().toStdString();
}

bool writeFileAtomically (const std::string& path, const std::string& content, unsigned mode)
{
    // The temporary name carries the process id, so two processes writing the same path do not
    // share one temporary file.
    const auto temp = path + ".tmp-" + std::to_string (::getpid());
    const int fd = ::open (temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;

    // open() applies the umask; make the mode exact.
    bool ok = ::fchmod (fd, mode) == 0;
    std::size_t written = 0;
    while (ok && written < content.size())
    {
        const auto n = ::write (fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<std::size_t> (n);
    }
    // The data is flushed to disk before the rename, so a crash after the rename cannot leave the
    // new name over missing content.
    ok = ok && ::fsync (fd) == 0;
    ok = (::close (fd) == 0) && ok;
    ok = ok && ::rename (temp.c_str(), path.c_str()) == 0;
    if (! ok)
        ::unlink (temp.c_str());
    return ok;
}
} // namespace corvale::platform
