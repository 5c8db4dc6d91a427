/*
 * Tests the server's lease bookkeeping and idle shutdown. A lease stays live for eight seconds
 * after its time, inclusive; expired leases are pruned, and IdleTracker decides when to quit from
 * whether a lease is live and whether a transfer keeps it busy. quitTime feeds the tracker fixed
 * 500 ms passes. runMonitor instead passes only at the times nextMonitorPass schedules and at
 * renewal or transfer-start events, so its test checks both the quit time and a cap on the passes.
 * All times are offsets from the default steady time t0.
 */
#include "engine/server/LeaseMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

using namespace corvale;
using namespace std::chrono;

namespace
{
const SteadyTime t0 {};

TEST (Leases, LifetimeBoundary)
{
    // Exactly 8 s after the lease time is still live; one nanosecond more is not.
    EXPECT_TRUE (isLeaseLive (t0, t0 + seconds (8)));
    EXPECT_FALSE (isLeaseLive (t0, t0 + seconds (8) + nanoseconds (1)));

    LeaseMap leases { { "old", t0 }, { "fresh", t0 + seconds (5) } };
    // At 9 s "old" (0 s) is past its 8 s and removed, while "fresh" keeps the result true.
    EXPECT_TRUE (pruneExpiredLeases (leases, t0 + seconds (9)));
    EXPECT_EQ (leases.count ("old"), 0u);
    EXPECT_TRUE (anyLiveLease (leases, t0 + seconds (13)));
    EXPECT_FALSE (anyLiveLease (leases, t0 + seconds (13) + nanoseconds (1)));
    // Once "fresh" lapses after 13 s, no live lease is left and the result is false.
    EXPECT_FALSE (pruneExpiredLeases (leases, t0 + seconds (14)));
}

// A run of monitor passes every 500 ms; returns the time of the first pass that asks to quit.
struct Timeline
{
    // An empty function reads as false at every pass.
    std::function<bool (milliseconds)> leaseLive; // empty: never
    std::function<bool (milliseconds)> busy;
};

milliseconds quitTime (const Timeline& timeline)
{
    IdleTracker tracker (t0);
    // Passes every 500 ms for five minutes; if none asks to quit, max is returned.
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
    // The first case's 25 s is a 15 s grace plus ten idle seconds. Idle time counts from the first
    // pass without a lease or a transfer: last lease pass 20 s, so 20.5 + 10 = 30.5 s; lease last
    // seen at 2 s, so 12.5 s; busy until 59.5 s, so 70 s. Being busy only inside the grace leaves
    // 25 s unchanged.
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

// The monitor as it runs: a pass at each time nextMonitorPass asks for and at each event that
// wakes it (a renewal, a transfer beginning); nothing else.
struct Events
{
    std::vector<milliseconds> renewals;
    // Spans are half-open; only their start wakes the monitor, so it must schedule its own pass to
    // see a transfer end.
    std::vector<std::pair<milliseconds, milliseconds>> busy; // [from, to)
};

struct Run
{
    nanoseconds quitAt = nanoseconds::max();
    int passes = 0;
};

Run runMonitor (const Events& events, milliseconds horizon = minutes (5))
{
    // A std::set drops duplicate wake times, so two events at one moment give one pass.
    std::set<SteadyTime> wakes;
    for (const auto at : events.renewals)
        wakes.insert (t0 + at);
    for (const auto& span : events.busy)
        wakes.insert (t0 + span.first);
    const auto busyAt = [&] (SteadyTime at)
    {
        for (const auto& span : events.busy)
            if (at >= t0 + span.first && at < t0 + span.second)
                return true;
        return false;
    };

    IdleTracker tracker (t0);
    LeaseMap leases;
    // The first pass comes one leaseMonitorInterval after start.
    std::optional<SteadyTime> scheduled = t0 + leaseMonitorInterval;
    Run run;
    for (SteadyTime last = t0;;)
    {
        // upper_bound takes the first event strictly after the last pass, so each event wakes the
        // loop once; the earlier of it and the scheduled pass runs next.
        const auto wake = wakes.upper_bound (last);
        std::optional<SteadyTime> at = scheduled;
        if (wake != wakes.end() && (! at || *wake < *at))
            at = *wake;
        // With nothing scheduled and no event left, or past the horizon, the run ends without a
        // quit.
        if (! at || *at > t0 + horizon)
            return run;
        last = *at;
        // A renewal at exactly this time refreshes the lease before the pass checks it.
        if (std::find (events.renewals.begin(), events.renewals.end(), duration_cast<milliseconds> (*at - t0)) != events.renewals.end())
            leases["plug-in"] = *at;

        ++run.passes;
        const bool live = pruneExpiredLeases (leases, *at);
        const bool busy = ! live && busyAt (*at);
        if (tracker.update (*at, live, busy))
        {
            run.quitAt = *at - t0;
            return run;
        }
        scheduled = nextMonitorPass (tracker, *at, firstExpiry (leases), busy);
    }
}

TEST (LeaseMonitor, WakesOnlyForDeadlinesAndEventsYetQuitsOnTime)
{
    struct Case
    {
        const char* name;
        Events events;
        nanoseconds expectedQuit;
        int mostPasses;
    };
    // A heartbeat at 1 s expires at 9 s + 1 ns, and the pass at that expiry makes the quit 19 s +
    // 1 ns, not a 500 ms grid time. A short upload at 18 s, inside the idle time after the grace,
    // restarts the ten seconds from 19 s. mostPasses caps how often the monitor may wake.
    const Case cases[] = {
        { "no lease ever: 25 s after start", {}, seconds (25), 3 },
        { "last heartbeat at 1 s: expired 8 s later, quits 10 s after that",
          { { milliseconds (1000) }, {} },
          seconds (19) + nanoseconds (1),
          4 },
        { "heartbeats every 2 s until 20 s", { { seconds (2), seconds (4), seconds (6), seconds (8), seconds (10), seconds (12),
                                                  seconds (14), seconds (16), seconds (18), seconds (20) },
                                                {} },
          seconds (38) + nanoseconds (1),
          14 },
        { "upload from 16 s to 40 s: ten seconds after it ends", { {}, { { seconds (16), seconds (40) } } }, seconds (50), 55 },
        { "short upload inside the idle time starts it again", { {}, { { seconds (18), seconds (19) } } }, seconds (29), 6 },
        { "busy only during grace changes nothing", { {}, { { seconds (1), seconds (10) } } }, seconds (25), 24 },
    };
    for (const auto& c : cases)
    {
        const auto run = runMonitor (c.events);
        EXPECT_EQ (run.quitAt.count(), c.expectedQuit.count()) << c.name;
        EXPECT_LE (run.passes, c.mostPasses) << c.name;
    }
}

TEST (LeaseMonitor, FirstExpiryIsOneNanosecondAfterTheOldestLeaseStopsCounting)
{
    EXPECT_FALSE (firstExpiry ({}).has_value());
    // The oldest lease, a at 1 s, sets the expiry at 9 s + 1 ns.
    const LeaseMap leases { { "b", t0 + seconds (3) }, { "a", t0 + seconds (1) } };
    const auto expiry = firstExpiry (leases);
    ASSERT_TRUE (expiry.has_value());
    // One nanosecond before the expiry the lease still counts; at the expiry it no longer does.
    EXPECT_TRUE (isLeaseLive (t0 + seconds (1), *expiry - nanoseconds (1)));
    EXPECT_FALSE (isLeaseLive (t0 + seconds (1), *expiry));
}
} // namespace
