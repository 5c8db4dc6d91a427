/*
 * Decides from lease renewal times when the engine may quit and when its monitor must look again.
 * A lease maps a name to its last renewal. firstExpiry and nextMonitorPass give the next wake-up
 * time. IdleTracker::update, called once per pass, holds the grace and idle timers between passes.
 */
#include "engine/server/LeaseMonitor.h"

namespace corvale
{
bool anyLiveLease (const LeaseMap& leases, SteadyTime now)
{
    for (const auto& entry : leases)
        if (isLeaseLive (entry.second, now))
            return true;
    return false;
}

bool pruneExpiredLeases (LeaseMap& leases, SteadyTime now)
{
    for (auto it = leases.begin(); it != leases.end();)
        it = isLeaseLive (it->second, now) ? std::next (it) : leases.erase (it);
    return ! leases.empty();
}

std::optional<SteadyTime> firstExpiry (const LeaseMap& leases)
{
    std::optional<SteadyTime> first;
    for (const auto& entry : leases)
        if (! first || entry.second < *first)
            first = entry.second;
    if (first)
        *first += leaseLifetime + std::chrono::nanoseconds (1);
    return first;
}

bool IdleTracker::update (SteadyTime now, bool leaseLive, bool busy)
{
    if (leaseLive)
    {
        idleSince.reset();
        leaseSeen = true;
        return false;
    }
    // Until a lease is first seen, the 15 s grace from the start keeps the engine running; once
    // one has been seen, grace never applies again.
    if (! leaseSeen && now < graceDeadline)
        return false;

    if (busy)
    {
        idleSince.reset();
        return false;
    }
    if (! idleSince)
        idleSince = now;
    // For example, idle from 20 s, a pass at 30 s returns true.
    return now - *idleSince >= idleShutdownAfter;
}

std::optional<SteadyTime> nextMonitorPass (const IdleTracker& tracker, SteadyTime now,
                                           std::optional<SteadyTime> leaseExpiry, bool watching)
{
    if (watching)
        return now + leaseMonitorInterval;
    auto next = tracker.nextDeadline (now);
    if (leaseExpiry && (! next || *leaseExpiry < *next))
        next = leaseExpiry;
    return next;
}

std::optional<SteadyTime> IdleTracker::nextDeadline (SteadyTime now) const
{
    if (! leaseSeen && now < graceDeadline)
        return graceDeadline;
    if (idleSince && now - *idleSince < idleShutdownAfter)
        return *idleSince + idleShutdownAfter;
    return std::nullopt;
}
} // namespace corvale
