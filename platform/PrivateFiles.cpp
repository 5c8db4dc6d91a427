/*
 * Opens and maps the user's shared files, each a plain owner-only file of exact size. Every check
 * runs twice, by lstat before opening and by fstat on the descriptor after, so what gets mapped is
 * what was checked. openExisting maps a file already there. createInPlaceOf builds a hidden file
 * with mkostemp, sizes, maps and initialises it, then renames it over the path and unlinks it on
 * any failure. The device and inode kept in FileIdentity let isNamedBy and removeIfStillNamed tell
 * the file apart from one put in its place.
 */
#include "platform/PrivateFiles.h"

#include <cerrno>
#include <cstdlib>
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
    // A negative st_size is taken as 0, never wrapped to a huge unsigned value.
    identity.size = info.st_size > 0 ? static_cast<std::uint64_t> (info.st_size) : 0;
    identity.regular = S_ISREG (info.st_mode);
    return identity;
}

// posix_fallocate allocates the holes of the range and grows a shorter file; it never cuts.
int allocate (int fd, std::uint64_t size)
{
    // posix_fallocate returns its error number rather than setting errno, so the loop retries on
    // that value.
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

PreparedFile failureFor (int error)
{
    return isOutOfSpace (error) ? PreparedFile::noSpace : PreparedFile::failed;
}

// What a shared file must be: a plain file of this user, owner-only, exactly `size` bytes.
bool isSharedFile (const struct stat& info, std::size_t size)
{
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so 04600 fails as well as 0644
    // does.
    return S_ISREG (info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0600
           && info.st_size == static_cast<off_t> (size);
}

bool isSameFile (const struct stat& a, const FileIdentity& b)
{
    return static_cast<std::uint64_t> (a.st_dev) == b.device && static_cast<std::uint64_t> (a.st_ino) == b.inode;
}

// A descriptor of the shared file `path` names, opened without following a link or waiting on
// a FIFO, and checked after it was opened; -1 when there is none such. What is not a plain
// file is never opened at all.
int openSharedFile (const std::string& path, std::size_t size, int access, struct stat& info)
{
    struct stat named {};
    // lstat rejects a link, FIFO or device before any open. O_NOFOLLOW and the fstat check below
    // catch a file swapped in between. O_NONBLOCK keeps a FIFO swapped in from blocking the open.
    if (path.empty() || ::lstat (path.c_str(), &named) != 0 || ! isSharedFile (named, size))
        return -1;
    const int fd = ::open (path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (::fstat (fd, &info) != 0 || ! isSharedFile (info, size))
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

void* mapShared (int fd, std::size_t size)
{
    // The mapping outlives the descriptor, so callers close fd right after this.
    void* base = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : base;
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
        // Searching from pos + 1 skips a leading slash. For "/a/b" the partials are "/a", then
        // "/a/b" once find returns npos.
        pos = path.find ('/', pos + 1);
        partial = path.substr (0, pos);
        if (partial.empty())
            continue;
        // EEXIST is accepted for any kind of file; the stat below rejects a path that is not a
        // folder.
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

bool detachMappedView (void* address, std::size_t size)
{
    if (address == nullptr || size == 0)
        return false;
    // MAP_FIXED swaps the pages at the same address in one call, so no other mapping can take the
    // range in between.
    return ::mmap (address, size, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
}

//==============================================================================
SharedFileView::SharedFileView (void* b, std::size_t n, const FileIdentity& f) : base (b), length (n), file (f) {}

SharedFileView::~SharedFileView()
{
    ::munmap (base, length);
}

SharedFileView::Opened SharedFileView::openExisting (const std::string& path, std::size_t size, bool allocateSpace)
{
    Opened opened;
    struct stat info {};
    const int fd = openSharedFile (path, size, O_RDWR, info);
    if (fd < 0)
        return opened;
    const int error = allocateSpace ? allocate (fd, size) : 0;
    void* base = error == 0 ? mapShared (fd, size) : nullptr;
    // An allocation error gives noSpace or failed, a failed map gives failed, and only a mapped
    // view gives ready. The descriptor is closed on every path.
    opened.result = error != 0 ? failureFor (error) : base != nullptr ? PreparedFile::ready : PreparedFile::failed;
    ::close (fd);
    if (base != nullptr)
        opened.view.reset (new SharedFileView (base, size, identityOf (info)));
    return opened;
}

SharedFileView::Opened SharedFileView::createInPlaceOf (const std::string& path, std::size_t size,
                                                        const std::function<void (void*)>& initialise)
{
    Opened opened;
    const auto slash = path.rfind ('/');
    // A path ending in '/' names no file.
    if (path.empty() || slash == path.size() - 1)
        return opened;
    // For "ring" with no slash, the folder is "." and the hidden file is "./.ring.XXXXXX".
    const auto folder = slash == std::string::npos ? std::string (".") : path.substr (0, slash);
    const auto name = slash == std::string::npos ? path : path.substr (slash + 1);
    // Hidden and unique: a reader that lists the folder never takes it for a finished file.
    std::string aside = folder + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp (aside.data(), O_CLOEXEC);
    if (fd < 0)
    {
        opened.result = failureFor (errno);
        return opened;
    }

    struct stat info {};
    // The mode is set to exactly 0600 so that isSharedFile accepts the file later.
    int error = ::fchmod (fd, 0600) == 0 ? allocate (fd, size) : errno;
    // fstat runs after allocation, so the recorded identity holds the full size.
    if (error == 0 && ::fstat (fd, &info) != 0)
        error = errno;
    void* base = error == 0 ? mapShared (fd, size) : nullptr;
    if (error == 0 && base == nullptr)
        error = errno != 0 ? errno : EINVAL;
    ::close (fd);
    if (base != nullptr)
    {
        if (initialise)
            initialise (base);
        // The rename comes after initialise, so the path only ever names a file with finished
        // contents. When it fails, the mapping and the hidden file are both removed.
        if (::rename (aside.c_str(), path.c_str()) == 0)
        {
            opened.result = PreparedFile::ready;
            opened.view.reset (new SharedFileView (base, size, identityOf (info)));
            return opened;
        }
        error = errno;
        ::munmap (base, size);
    }
    ::unlink (aside.c_str());
    opened.result = failureFor (error);
    return opened;
}

bool SharedFileView::isNamedBy (const std::string& path) const
{
    struct stat info {};
    // lstat here means a link now at the path fails the device and inode match.
    return ! path.empty() && ::lstat (path.c_str(), &info) == 0 && isSameFile (info, file) && isSharedFile (info, length);
}

bool SharedFileView::detach()
{
    return detachMappedView (base, length);
}

bool removeIfStillNamed (const std::string& path, const FileIdentity& made)
{
    struct stat info {};
    return ! path.empty() && ::lstat (path.c_str(), &info) == 0 && isSameFile (info, made) && ::unlink (path.c_str()) == 0;
}

bool readSharedFileHead (const std::string& path, std::size_t size, void* buffer, std::size_t count)
{
    struct stat info {};
    const int fd = openSharedFile (path, size, O_RDONLY, info);
    if (fd < 0)
        return false;
    ssize_t got = 0;
    // A short read counts as failure, just as a missing file does.
    do
        got = ::pread (fd, buffer, count, 0);
    while (got < 0 && errno == EINTR);
    ::close (fd);
    return got == static_cast<ssize_t> (count);
}
} // namespace corvale::platform
