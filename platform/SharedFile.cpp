/*
 * Maps one shared file at one path and swaps views without pulling memory out from under another
 * thread. Views come from SharedFileView::openExisting or createInPlaceOf and pass through take,
 * which retires the current view before installing the new one. Retired views sit in a list
 * stamped with the millisecond counter. The owning thread must call dropExpired from time to time
 * to unmap them, or unmapAll to drop everything at once.
 */
#include "platform/SharedFile.h"

#include "platform/MonotonicClock.h"

#include <algorithm>

namespace corvale::platform
{
SharedFile::SharedFile (std::string path, std::size_t size) : filePath (std::move (path)), fileSize (size) {}

PreparedFile SharedFile::take (SharedFileView::Opened opened)
{
    // A failed open leaves the current view mapped and passes on the open's own result.
    if (opened.view == nullptr)
        return opened.result;
    // The old view is retired, not unmapped, because another thread may still be reading or
    // writing through it.
    retire();
    view = std::move (opened.view);
    return PreparedFile::ready;
}

PreparedFile SharedFile::mapExisting (bool allocate, const std::function<bool (void*)>& accept)
{
    auto opened = SharedFileView::openExisting (filePath, fileSize, allocate);
    // A refused view is unmapped when `opened` goes out of scope here, and the current view stays
    // as it was.
    if (opened.view != nullptr && accept && ! accept (opened.view->data()))
        return PreparedFile::failed;
    return take (std::move (opened));
}

PreparedFile SharedFile::makeInPlace (const std::function<void (void*)>& initialise)
{
    auto made = SharedFileView::createInPlaceOf (filePath, fileSize, initialise);
    if (made.view != nullptr)
    {
        // The identity is recorded only when a view came back, so removeMadeFile has nothing to
        // act on until a creation has succeeded.
        madeFile = made.view->identity();
        hasMadeFile = true;
    }
    return take (std::move (made));
}

bool SharedFile::isIntact() const
{
    return view != nullptr && view->isNamedBy (filePath);
}

void SharedFile::unmap()
{
    view.reset();
}

void SharedFile::retire()
{
    if (view != nullptr)
        retired.emplace_back (millisecondCounter(), std::move (view));
}

void SharedFile::detachAndRetire()
{
    if (view == nullptr)
        return;
    view->detach();
    retire();
}

void SharedFile::dropExpired()
{
    const auto now = millisecondCounter();
    // Views retired more than keepMs (2000) ago are unmapped: one retired at 1000 goes at the
    // first call after 3000.
    retired.erase (std::remove_if (retired.begin(), retired.end(),
                                   [now] (const auto& old) { return now - old.first > keepMs; }),
                   retired.end());
}

void SharedFile::unmapAll()
{
    view.reset();
    retired.clear();
}

bool SharedFile::removeMadeFile() const
{
    return hasMadeFile && removeIfStillNamed (filePath, madeFile);
}
} // namespace corvale::platform
