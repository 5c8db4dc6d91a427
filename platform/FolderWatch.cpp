/*
 * Pairs an inotify handle that watches one folder with an eventfd that lets another thread end a
 * wait early. The constructor opens both and tries a first watch. wait polls the two together: it
 * drains the eventfd after a wake, and drains inotify events after a change. When the folder
 * itself is removed or moved, wait drops the watch so that a later watch() can add a fresh one.
 * The destructor closes both handles, and closing the inotify handle also removes any watch still
 * held.
 */
#include "platform/FolderWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvale::platform
{
FolderWatch::FolderWatch (const std::string& folderToWatch) : folder (folderToWatch)
{
    wakeHandle = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    notifyHandle = ::inotify_init1 (IN_CLOEXEC | IN_NONBLOCK);
    watch();
}

bool FolderWatch::watch()
{
    // A watch is added only when none is held, so calling watch() on every loop does not stack
    // watches; a missing folder leaves watchDescriptor at -1.
    if (notifyHandle >= 0 && watchDescriptor < 0)
        watchDescriptor = ::inotify_add_watch (notifyHandle, folder.c_str(),
                                               IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF
                                                   | IN_MOVE_SELF | IN_ONLYDIR);
    return isWatching();
}

FolderWatch::~FolderWatch()
{
    if (notifyHandle >= 0)
        ::close (notifyHandle);
    if (wakeHandle >= 0)
        ::close (wakeHandle);
}

bool FolderWatch::wait (std::chrono::milliseconds timeout)
{
    // Without a watch, the inotify entry gets -1, which poll ignores, so only a wake or the
    // time-out ends the wait.
    pollfd handles[2] = { { wakeHandle, POLLIN, 0 }, { isWatching() ? notifyHandle : -1, POLLIN, 0 } };
    int result = 0;
    do
        result = ::poll (handles, 2, static_cast<int> (timeout.count()));
    while (result < 0 && errno == EINTR);
    if (result <= 0)
        return false;

    if (handles[0].revents & POLLIN)
    {
        std::uint64_t count = 0;
        // Reading the eventfd resets its counter, so several wakes are used up by one wait.
        [[maybe_unused]] const auto ignored = ::read (wakeHandle, &count, sizeof (count));
    }
    bool changed = false;
    if (handles[1].revents & POLLIN)
    {
        // Which entry changed does not matter: the caller looks at the folder again. A folder
        // that was removed or moved away takes its watch with it, and a folder made again under
        // the same name needs a new one.
        alignas (inotify_event) char events[4096];
        bool folderGone = false;
        for (ssize_t got = 0; (got = ::read (notifyHandle, events, sizeof (events))) > 0;)
        {
            changed = true;
            for (ssize_t at = 0; at + static_cast<ssize_t> (sizeof (inotify_event)) <= got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (events + at);
                folderGone = folderGone
                             || (event->wd == watchDescriptor && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0);
                at += static_cast<ssize_t> (sizeof (inotify_event) + event->len);
            }
        }
        if (folderGone && watchDescriptor >= 0)
        {
            ::inotify_rm_watch (notifyHandle, watchDescriptor);
            watchDescriptor = -1;
        }
    }
    return changed;
}

void FolderWatch::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write (wakeHandle, &one, sizeof (one));
}
} // namespace corvale::platform
