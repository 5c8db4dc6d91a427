#pragma once

#include "platform/PrivateFiles.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvale::platform
{
// One program's view of one of the user's shared files at one path (the live-mic ring, a cue
// tap file): the file is identified and mapped from the descriptor that was checked, checked
// again before each pass that uses the view, and let go when the path no longer names it as
// it was mapped. A view another thread may still be inside when it is let go is retired: it
// stays mapped for keepMs, then goes on the thread that keeps this object, never that other one.
// Not thread-safe: one thread (or one lock) prepares, checks and lets go.
class SharedFile
{
public:
    static constexpr std::uint32_t keepMs = 2000;

    // No file: nothing is ever mapped (as with an empty path).
    SharedFile() = default;
    SharedFile (std::string path, std::size_t size);

    SharedFile (SharedFile&&) = default;
    SharedFile& operator= (SharedFile&&) = default;

    const std::string& path() const { return filePath; }
    bool isMapped() const { return view != nullptr; }
    // The view's first byte, nullptr while nothing is mapped.
    void* data() const { return view != nullptr ? view->data() : nullptr; }

    // Maps the file the path names now when it is a shared file of the size given (the rule
    // of SharedFileView::openExisting, `allocate` as there). `accept`, when given, looks at the
    // new view first; a view it refuses is unmapped again and the result is failed. An
    // accepted view takes the place of the one mapped before, which is retired.
    PreparedFile mapExisting (bool allocate, const std::function<bool (void*)>& accept = {});

    // A new file made aside and renamed over the path (SharedFileView::createInPlaceOf),
    // `initialise` run on its view first. Its identity is kept for removeMadeFile.
    PreparedFile makeInPlace (const std::function<void (void*)>& initialise);

    // Whether the path still names the mapped file as such a file must be: the same file,
    // plain, the user's, 0600 and exactly its size. False while nothing is mapped.
    bool isIntact() const;

    // Lets the view go at once: nothing else can be inside it.
    void unmap();
    // Lets the view go while another thread may still be inside it.
    void retire();
    // The same for a file that is no longer the one mapped (replaced, or cut short in place):
    // what is still read or written through the view lands in memory of its own, never in the file.
    void detachAndRetire();
    // Unmaps the retired views whose keepMs are over.
    void dropExpired();
    bool hasRetiredViews() const { return ! retired.empty(); }
    // The view and every retired one, unmapped now.
    void unmapAll();

    // Removes the file at the path when it is still the one makeInPlace made last (whatever
    // became of its size or mode since), never anything put in its place.
    bool removeMadeFile() const;

private:
    PreparedFile take (SharedFileView::Opened opened);

    std::string filePath;
    std::size_t fileSize = 0;
    std::unique_ptr<SharedFileView> view;
    std::vector<std::pair<std::uint32_t, std::unique_ptr<SharedFileView>>> retired;
    FileIdentity madeFile;
    bool hasMadeFile = false;
};
} // namespace corvale::platform
