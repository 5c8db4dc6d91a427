#pragma once

#include "platform/NetworkAdapters.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace corvale
{
struct NetworkCandidate
{
    std::string host;
    std::string label;
    std::string interfaceName;
    std::string displayName;
    std::string routeType;
    bool isLoopback = false;
    bool isPrivateIPv4 = true;
    bool isLocallyReachable = false;
};

int routePriority (const NetworkCandidate& candidate);

// Every private IPv4 address of an up, non-loopback, non-tunnel, non-virtual adapter,
// classified, with reachability decided by `reachable` (host -> bool).
std::vector<NetworkCandidate> enumerateCandidates (const std::vector<platform::AdapterAddress>& adapters,
                                                   const std::function<bool (const std::string&)>& reachable);

// The usable list: reachable candidates of real interfaces, sorted stably by route priority.
std::vector<NetworkCandidate> usableCandidates (std::vector<NetworkCandidate> enumerated);

nlohmann::json networkCandidatesJson (const std::vector<NetworkCandidate>& candidates);
} // namespace corvale
