/*
 * Reads a file's last-write and birth times through statx; an empty or unreadable path gives
 * readable false and both times zero.
 */
#include "platform/FileTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace corvale::platform
{
FileTimes readFileTimes (const std::string& path)
{
    FileTimes times;
    struct statx info {};
    if (path.empty() || ::statx (AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &info) != 0)
        return times;

    times.readable = true;
    if (info.stx_mask & STATX_MTIME)
        times.modifiedNs = static_cast<std::int64_t> (info.stx_mtime.tv_sec) * 1'000'000'000
                         + info.stx_mtime.tv_nsec;
    // Birth time is kept only when statx reports it in stx_mask; otherwise createdMs stays 0.
    if (info.stx_mask & STATX_BTIME)
        times.createdMs = static_cast<std::int64_t> (info.stx_btime.tv_sec) * 1000
                        + info.stx_btime.tv_nsec / 1'000'000;
    return times;
}
} // namespace corvale::platform
