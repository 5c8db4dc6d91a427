#include "platform/PrivateFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvale::platform
{
namespace
{
FileIdentity identityOf (const struct stat& info)
{
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t> (info.st_dev);
    identity.inode = static_cast<std::uint64_t> (info.st_ino);
    identity.size = info.st_size > 0 ? static_cast<std::uint64_t> (info.st_size) : 0;
    identity.regular = S_ISREG (info.st_mode);
    return identity;
}

// posix_fallocate allocates the holes of the range and grows a shorter file; it never cuts.
int allocate (int fd, std::uint64_t size)
{
    int error = 0;
    do
        error = ::posix_fallocate (fd, 0, static_cast<off_t> (size));
    while (error == EINTR);
    return error;
}

bool isOutOfSpace (int error)
{
    return error == ENOSPC || error == EDQUOT;
}
} // namespace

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

PreparedFile preparePrivateFile (const std::string& path, std::uint64_t size, FileIdentity* identity)
{
    // Created here or found: only a file this call made may be removed again.
    int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = ::open (path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return isOutOfSpace (errno) ? PreparedFile::noSpace : PreparedFile::failed;

    struct stat info {};
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid();
    // open() applies the umask to a new file, and an old one may be wider: make it exact.
    ok = ok && ((info.st_mode & 0777) == 0600 || ::fchmod (fd, 0600) == 0);

    auto result = ok ? PreparedFile::ready : PreparedFile::failed;
    if (ok)
    {
        const int error = allocate (fd, size);
        if (error != 0)
            result = isOutOfSpace (error) ? PreparedFile::noSpace : PreparedFile::failed;
    }
    if (result == PreparedFile::ready && identity != nullptr)
    {
        struct stat after {};
        if (::fstat (fd, &after) == 0)
            *identity = identityOf (after);
        else
            result = PreparedFile::failed;
    }
    if (result != PreparedFile::ready && created)
    {
        // Nothing half-made stays behind, and never another file put at the path meanwhile.
        struct stat there {};
        if (::lstat (path.c_str(), &there) == 0 && there.st_dev == info.st_dev && there.st_ino == info.st_ino)
            ::unlink (path.c_str());
    }
    if (::close (fd) != 0 && result == PreparedFile::ready)
        result = PreparedFile::failed;
    return result;
}

std::optional<FileIdentity> identifyFile (const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::lstat (path.c_str(), &info) != 0)
        return std::nullopt;
    return identityOf (info);
}

bool isSameFileAtLeast (const std::string& path, const FileIdentity& mapped, std::uint64_t size)
{
    const auto now = identifyFile (path);
    return now && now->regular && now->isSameFileAs (mapped) && now->size >= size;
}

bool detachMappedView (void* address, std::size_t size)
{
    if (address == nullptr || size == 0)
        return false;
    return ::mmap (address, size, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
}
} // namespace corvale::platform
