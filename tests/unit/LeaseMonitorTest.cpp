#include "engine/server/LeaseMonitor.h"

#include <gtest/gtest.h>

using namespace corvale;
using namespace std::chrono;

namespace
{
const SteadyTime t0 {};

TEST (Leases, LifetimeBoundary)
{
    EXPECT_TRUE (isLeaseLive (t0, t0 + seconds (8)));
    EXPECT_FALSE (isLeaseLive (t0, t0 + seconds (8) + nanoseconds (1)));

    LeaseMap leases { { "old", t0 }, { "fresh", t0 + seconds (5) } };
    EXPECT_TRUE (pruneExpiredLeases (leases, t0 + seconds (9)));
    EXPECT_EQ (leases.count ("old"), 0u);
    EXPECT_TRUE (anyLiveLease (leases, t0 + seconds (13)));
    EXPECT_FALSE (anyLiveLease (leases, t0 + seconds (13) + nanoseconds (1)));
    EXPECT_FALSE (pruneExpiredLeases (leases, t0 + seconds (14)));
}

// A run of monitor passes every 500 ms; returns the time of the first pass that asks to quit.
struct Timeline
{
    std::function<bool (milliseconds)> leaseLive; // empty: never
    std::function<bool (milliseconds)> busy;
};

milliseconds quitTime (const Timeline& timeline)
{
    IdleTracker tracker (t0);
    for (milliseconds at (500); at < minutes (5); at += milliseconds (500))
        if (tracker.update (t0 + at, timeline.leaseLive && timeline.leaseLive (at), timeline.busy && timeline.busy (at)))
            return at;
    return milliseconds::max();
}

TEST (IdleTracker, Timings)
{
    struct Case
    {
        const char* name;
        Timeline timeline;
        milliseconds expectedQuit;
    };
    const Case cases[] = {
        { "no lease ever: grace then ten idle seconds", {}, milliseconds (25000) },
        { "lease until 20 s: ten seconds after it expires",
          { [] (milliseconds at) { return at <= seconds (20); }, {} },
          milliseconds (30500) },
        { "early lease ends grace at once",
          { [] (milliseconds at) { return at <= seconds (2); }, {} },
          milliseconds (12500) },
        { "upload from 20 s to 60 s keeps it up",
          { {}, [] (milliseconds at) { return at >= seconds (20) && at < seconds (60); } },
          milliseconds (70000) },
        { "busy only during grace changes nothing",
          { {}, [] (milliseconds at) { return at < seconds (10); } },
          milliseconds (25000) },
    };
    for (const auto& c : cases)
        EXPECT_EQ (quitTime (c.timeline).count(), c.expectedQuit.count()) << c.name;
}
} // namespace
