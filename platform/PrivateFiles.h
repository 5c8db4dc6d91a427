#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvale::platform
{
// Creates `path` and its parents, each folder it creates owner-only (0700). The folder itself
// ends owner-only even when it existed already, as long as it is ours: whichever program
// comes first, nobody else can list or open what lies in it. False when it cannot be made.
bool createPrivateFolder (const std::string& path);

// Which file a path names and how long it is; device and inode tell a replaced file apart.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool regular = false; // a plain file, not a link, folder or device

    bool isSameFileAs (const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

enum class PreparedFile
{
    ready,
    noSpace, // the disk or the user's quota is full
    failed
};

// Opens or creates `path` as an owner-only (0600) regular file whose first `size` bytes take
// real disk space: a store through a mapping of them never has to find space on a disk that
// may be full by then (where it finds none, the store raises SIGBUS). A longer file is never
// cut, and an existing file of ours is tightened to 0600. Fails on a link or a file of
// another user; a file this call created is removed again when it could not be allocated.
// `identity`, when given, is set to the prepared file's.
PreparedFile preparePrivateFile (const std::string& path, std::uint64_t size, FileIdentity* identity = nullptr);

// The file `path` names now, a link itself rather than what it points at; nothing when
// there is none.
std::optional<FileIdentity> identifyFile (const std::string& path);

// True while `path` still names `mapped`, a plain file at least `size` bytes long: a view of the
// file can be touched without a fault as long as nobody cuts it meanwhile.
bool isSameFileAtLeast (const std::string& path, const FileIdentity& mapped, std::uint64_t size);

// Puts private zero pages in place of a shared file view, at the same addresses: whatever
// still reads or writes there (another thread with the old pointer) touches memory of its
// own from now on, never the file, which may have been cut short under it. The view's owner
// unmaps it as before. False when the pages could not be replaced.
bool detachMappedView (void* address, std::size_t size);
} // namespace corvale::platform
