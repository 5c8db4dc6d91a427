#pragma once

#include <chrono>
#include <string>

namespace corvale::platform
{
// Sleeps until an entry of one folder is created, removed or renamed, until wake() is called
// from another thread, or until a time-out. Without a watch on the folder (it does not exist
// yet, or it went away) every wait runs to its time-out, so callers still poll then, and
// watch() tries again.
class FolderWatch
{
public:
    explicit FolderWatch (const std::string& folder);
    ~FolderWatch();

    FolderWatch (const FolderWatch&) = delete;
    FolderWatch& operator= (const FolderWatch&) = delete;

    bool isWatching() const { return watchDescriptor >= 0; }
    // Watches the folder when it is not watched yet; true when it is watched now.
    bool watch();

    // A negative time-out waits without one. True when the folder changed.
    bool wait (std::chrono::milliseconds timeout);
    void wake();

private:
    std::string folder;
    int notifyHandle = -1;
    int watchDescriptor = -1;
    int wakeHandle = -1;
};
} // namespace corvale::platform
