#pragma once

#include <cstdint>
#include <string>

namespace corvale
{
// Notification of a newly stored take, handed to the engine's take callback.
struct RecentTake
{
    std::string takeId;
    std::string title;
    std::string path;
    std::int32_t durationMs = 0;
    std::string route; // "Wi-Fi", "Bluetooth" or "remote_p2p"
};
} // namespace corvale
