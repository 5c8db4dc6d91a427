#pragma once

#include "shared/TakeFiles.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvale
{
struct TakeCommitResult;

// Notification of a newly stored take, handed to the engine's take callback.
struct RecentTake
{
    std::string takeId;
    std::string title;
    std::string path;
    std::int32_t durationMs = 0;
    std::string route; // "Wi-Fi", "Bluetooth" or "remote_p2p"
};

using TakeCallback = std::function<void (const RecentTake&)>;

// How a route that receives takes names them in its notice.
struct TakeRoute
{
    const char* name;          // RecentTake::route
    const char* fallbackTitle; // when the metadata has no string title
    bool announcesStoredAgain; // a take the commit found already stored is announced too
};

inline constexpr TakeRoute wifiTakeRoute { "Wi-Fi", takefiles::defaultTitle, false };
inline constexpr TakeRoute bluetoothTakeRoute { "Bluetooth", "BT_Take", true };
inline constexpr TakeRoute remoteTakeRoute { takefiles::remoteTransferMethod, "Remote Take", false };

// The notice of a commit's take as `route` announces it; none when the commit failed or the
// route leaves a take already stored unannounced. Never raises for metadata of any shape.
std::optional<RecentTake> recentTakeFor (const TakeRoute& route, const nlohmann::json& metadata, const TakeCommitResult& result);

// Hands the notice to the callback when both are there. The take is stored by then: a
// callback that raises never turns that into a failure.
void announceTake (const TakeCallback& callback, const std::optional<RecentTake>& take) noexcept;
} // namespace corvale
