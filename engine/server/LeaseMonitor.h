#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace corvale
{
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto leaseLifetime = std::chrono::nanoseconds (8'000'000'000);
constexpr auto leaseGracePeriod = std::chrono::seconds (15);
constexpr auto idleShutdownAfter = std::chrono::nanoseconds (10'000'000'000);
constexpr auto leaseMonitorInterval = std::chrono::milliseconds (500);

using LeaseMap = std::map<std::string, SteadyTime>;

// A lease lives for 8 s after its last renewal, inclusive.
inline bool isLeaseLive (SteadyTime lastSeen, SteadyTime now)
{
    return now - lastSeen <= leaseLifetime;
}

bool anyLiveLease (const LeaseMap& leases, SteadyTime now);

// Removes expired leases; returns whether any lease remains.
bool pruneExpiredLeases (LeaseMap& leases, SteadyTime now);

// The first moment at which one of the leases is expired; none without leases.
std::optional<SteadyTime> firstExpiry (const LeaseMap& leases);

// The monitor's idle decision, apart from threads and clocks.
class IdleTracker
{
public:
    explicit IdleTracker (SteadyTime start) : graceDeadline (start + leaseGracePeriod) {}

    // One monitor pass. Returns true when the engine has been idle long enough to quit.
    bool update (SteadyTime now, bool leaseLive, bool busy);
    // When the decision can next change with nothing else happening (no lease, no busy
    // change): the end of grace or of the idle time; none once decided or while neither runs.
    std::optional<SteadyTime> nextDeadline (SteadyTime now) const;

private:
    SteadyTime graceDeadline;
    std::optional<SteadyTime> idleSince;
    bool leaseSeen = false;
};

// When the monitor's next pass is due after a pass at `now`: every 500 ms while something
// runs on its own clock (`watching`: a remote session, a transfer, a live session), else at
// the first lease expiry or the tracker's deadline, whichever comes first; none means only a
// wake-up (a lease, a session, a transfer or a live session beginning, the stop) brings it.
std::optional<SteadyTime> nextMonitorPass (const IdleTracker& tracker, SteadyTime now,
                                           std::optional<SteadyTime> leaseExpiry, bool watching);
} // namespace corvale
