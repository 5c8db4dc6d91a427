#pragma once

#include "platform/PrivateFiles.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace corvale
{
// File views the audio thread may still be inside a block with when they are let go: each
// stays mapped for keepMs, then goes (on the thread that lets them go, never the audio one).
class RetiredViews
{
public:
    static constexpr std::uint32_t keepMs = 2000;

    void retire (std::uint32_t nowMs, std::unique_ptr<platform::SharedFileView> view)
    {
        views.emplace_back (nowMs, std::move (view));
    }

    // For a file that is no longer the one mapped (replaced, or cut short in place): what is
    // still read or written through the view lands in memory of its own, never in the file.
    void detachAndRetire (std::uint32_t nowMs, std::unique_ptr<platform::SharedFileView> view)
    {
        view->detach();
        retire (nowMs, std::move (view));
    }

    void dropExpired (std::uint32_t nowMs)
    {
        views.erase (std::remove_if (views.begin(), views.end(),
                                     [nowMs] (const auto& retired) { return nowMs - retired.first > keepMs; }),
                     views.end());
    }

    bool empty() const { return views.empty(); }
    void clear() { views.clear(); }

private:
    std::vector<std::pair<std::uint32_t, std::unique_ptr<platform::SharedFileView>>> views;
};
} // namespace corvale
