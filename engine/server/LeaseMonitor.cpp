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

bool IdleTracker::update (SteadyTime now, bool leaseLive, bool busy)
{
    if (leaseLive)
    {
        idleSince.reset();
        leaseSeen = true;
        return false;
    }
    if (! leaseSeen && now < graceDeadline)
        return false;

    if (busy)
    {
        idleSince.reset();
        return false;
    }
    if (! idleSince)
        idleSince = now;
    return now - *idleSince >= idleShutdownAfter;
}
} // namespace corvale
