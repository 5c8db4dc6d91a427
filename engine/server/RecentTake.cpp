/*
 * Turns a commit's outcome into the notice a take route announces, and hands that notice to the
 * engine's callback.
 */
#include "engine/server/RecentTake.h"

#include "engine/common/JsonNumbers.h"
#include "engine/server/TakeCommit.h"

#include <nlohmann/json.hpp>

namespace corvale
{
std::optional<RecentTake> recentTakeFor (const TakeRoute& route, const nlohmann::json& metadata, const TakeCommitResult& result)
{
    namespace keys = takefiles::keys;
    // A take found already stored still comes back ok, so only the route's flag lets it be
    // announced.
    if (! result.ok || (result.message == takeMessageAlreadyReceived && ! route.announcesStoredAgain))
        return std::nullopt;
    return RecentTake { stringFieldOr (metadata, keys::takeId, ""),
                        stringFieldOr (metadata, keys::title, route.fallbackTitle),
                        result.path,
                        clampedField<std::int32_t> (metadata, keys::durationMs, 0),
                        route.name };
}

void announceTake (const TakeCallback& callback, const std::optional<RecentTake>& take) noexcept
{
    if (! callback || ! take)
        return;
    // Exceptions are swallowed here so that noexcept holds.
    try
    {
        callback (*take);
    }
    catch (...)
    {
    }
}
} // namespace corvale
