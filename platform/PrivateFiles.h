#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// Puts private zero pages in place of a shared file view, at the same addresses: whatever
// still reads or writes there (another thread with the old pointer) touches memory of its
// own from now on, never the file, which may have been cut short under it. The view's owner
// unmaps it as before. False when the pages could not be replaced.
bool detachMappedView (void* address, std::size_t size);

// A read/write view, shared with other processes, of one of the user's shared files (the
// live-mic ring, a cue tap file). Such a file is a plain file of this user, mode 0600 and
// exactly the view's size. The view maps the descriptor that was opened and checked: no link
// is followed, nothing is created through the path, and the path is never opened again.
class SharedFileView
{
public:
    struct Opened
    {
        std::unique_ptr<SharedFileView> view;
        PreparedFile result = PreparedFile::failed; // ready when there is a view
    };

    // The file `path` names now, when it is such a file of `size` bytes; no view otherwise
    // (missing, a link, a folder, a FIFO or device, another user's, another mode or size).
    // Never blocks on what it finds. With `allocate`, the holes of a sparse file take disk
    // space first (noSpace when the disk has none), so no store through the view needs any.
    static Opened openExisting (const std::string& path, std::size_t size, bool allocate);

    // A new file made aside in the folder of `path`, under a hidden name (it begins with "."),
    // every byte on disk, `initialise` run on its view, then renamed over `path`: whatever was
    // there (a link itself, never what it points at) is replaced, and nobody ever sees the file
    // half made. Nothing is left behind when it fails.
    static Opened createInPlaceOf (const std::string& path, std::size_t size, const std::function<void (void*)>& initialise);

    ~SharedFileView();
    SharedFileView (const SharedFileView&) = delete;
    SharedFileView& operator= (const SharedFileView&) = delete;

    void* data() const { return base; }
    std::size_t size() const { return length; }
    const FileIdentity& identity() const { return file; }

    // Whether `path` still names this view's file as such a file must be: the same file, plain,
    // the user's, 0600 and exactly size() bytes. One cut short, grown, replaced, removed, put
    // behind a link or opened up to others is not.
    bool isNamedBy (const std::string& path) const;

    // Puts private zero pages in place of the file's (detachMappedView): whatever still reads
    // or writes through an old pointer touches memory of its own from now on.
    bool detach();

private:
    SharedFileView (void* base, std::size_t length, const FileIdentity& file);

    void* base = nullptr;
    std::size_t length = 0;
    FileIdentity file;
};

// Removes `path` when it still names the file `made` (the one this process made, whatever
// became of its size or mode since), never anything put in its place.
bool removeIfStillNamed (const std::string& path, const FileIdentity& made);

// The first `count` bytes of the file `path` names when it is such a file of `size` bytes
// (the rule of SharedFileView::openExisting), read without mapping it; false otherwise.
bool readSharedFileHead (const std::string& path, std::size_t size, void* buffer, std::size_t count);
} // namespace corvale::platform
