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

// The monitor's idle decision, apart from threads and clocks.
class IdleTracker
{
public:
    explicit IdleTracker (SteadyTime start) : graceDeadline (start + leaseGracePeriod) {}

    // One monitor pass. Returns true when the engine has been idle long enough to quit.
    bool update (SteadyTime now, bool leaseLive, bool busy);

private:
    SteadyTime graceDeadline;
    std::optional<SteadyTime> idleSince;
    bool leaseSeen = false;
};
} // namespace corvale
