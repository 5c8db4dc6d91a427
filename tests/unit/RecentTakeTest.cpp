/*
 * Tests that recentTakeFor turns a take's route, metadata and commit result into an optional
 * RecentTake notice, and that announceTake tolerates a throwing or empty callback. One case table
 * covers the title and route text of each route, metadata with wrong types or that is not an
 * object, and the rules for which results produce no notice.
 */
#include "engine/server/RecentTake.h"
#include "engine/server/TakeCommit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace
{
using namespace corvale;
using nlohmann::json;

struct NoticeCase
{
    std::string label;
    // The route is held by reference, so it must name an object that outlives the case, as the
    // route constants used here do.
    const TakeRoute& route;
    json metadata;
    TakeCommitResult result;
    std::optional<RecentTake> expected;
};

// Newly stored and already stored carry the same path; the refused result has an empty one.
const TakeCommitResult stored { true, takeMessageReceived, "/rec/a.wav" };
const TakeCommitResult storedBefore { true, takeMessageAlreadyReceived, "/rec/a.wav" };
const TakeCommitResult refused { false, takeMessageDigestMismatch, "" };
const json full = { { "takeId", "t1" }, { "title", "Verse" }, { "durationMs", 1500 } };

std::vector<NoticeCase> noticeCases()
{
    const json untitled = { { "takeId", "t1" }, { "durationMs", 1500 } };
    // With wrong types, the id becomes empty, the duration 0, and the title falls back to the
    // route's default text.
    const json oddTypes = { { "takeId", 7 }, { "title", true }, { "durationMs", "long" } };
    // Only a Bluetooth take already stored before still gives a notice; Wi-Fi and remote ones
    // stored before give none, and a refused take gives none on any route.
    return {
        { "wifi new take", wifiTakeRoute, full, stored, RecentTake { "t1", "Verse", "/rec/a.wav", 1500, "Wi-Fi" } },
        { "bluetooth new take", bluetoothTakeRoute, full, stored, RecentTake { "t1", "Verse", "/rec/a.wav", 1500, "Bluetooth" } },
        { "remote new take", remoteTakeRoute, full, stored, RecentTake { "t1", "Verse", "/rec/a.wav", 1500, "remote_p2p" } },
        { "wifi untitled", wifiTakeRoute, untitled, stored, RecentTake { "t1", "Unknown_Take", "/rec/a.wav", 1500, "Wi-Fi" } },
        { "bluetooth untitled", bluetoothTakeRoute, untitled, stored, RecentTake { "t1", "BT_Take", "/rec/a.wav", 1500, "Bluetooth" } },
        { "remote untitled", remoteTakeRoute, untitled, stored, RecentTake { "t1", "Remote Take", "/rec/a.wav", 1500, "remote_p2p" } },
        { "wrong types fall back", remoteTakeRoute, oddTypes, stored, RecentTake { "", "Remote Take", "/rec/a.wav", 0, "remote_p2p" } },
        { "not an object", wifiTakeRoute, json::array(), stored, RecentTake { "", "Unknown_Take", "/rec/a.wav", 0, "Wi-Fi" } },
        { "wifi stored before", wifiTakeRoute, full, storedBefore, std::nullopt },
        { "remote stored before", remoteTakeRoute, full, storedBefore, std::nullopt },
        { "bluetooth stored before", bluetoothTakeRoute, full, storedBefore, RecentTake { "t1", "Verse", "/rec/a.wav", 1500, "Bluetooth" } },
        { "refused", bluetoothTakeRoute, full, refused, std::nullopt },
    };
}

TEST (RecentTake, EachRouteAnnouncesWithItsOwnTexts)
{
    for (const auto& c : noticeCases())
    {
        SCOPED_TRACE (c.label);
        const auto notice = recentTakeFor (c.route, c.metadata, c.result);
        // A mismatch here stops the case before any dereference of an empty optional.
        ASSERT_EQ (notice.has_value(), c.expected.has_value());
        if (! notice)
            continue;
        EXPECT_EQ (notice->takeId, c.expected->takeId);
        EXPECT_EQ (notice->title, c.expected->title);
        EXPECT_EQ (notice->path, c.expected->path);
        EXPECT_EQ (notice->durationMs, c.expected->durationMs);
        EXPECT_EQ (notice->route, c.expected->route);
    }
}

TEST (RecentTake, AnnouncingSurvivesAFailingOrMissingCallback)
{
    int calls = 0;
    const TakeCallback failing = [&calls] (const RecentTake&) {
        ++calls;
        throw std::runtime_error ("console gone");
    };
    const auto notice = recentTakeFor (wifiTakeRoute, full, stored);
    EXPECT_NO_THROW (announceTake (failing, notice));
    EXPECT_NO_THROW (announceTake (failing, std::nullopt));
    EXPECT_NO_THROW (announceTake ({}, notice));
    // One call shows the callback ran only for the real notice. The nullopt notice and the empty
    // callback were skipped without throwing.
    EXPECT_EQ (calls, 1);
}
} // namespace
