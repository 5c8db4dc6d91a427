#pragma once

#include "platform/NetworkAdapters.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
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

// Where a phone that reached us on `localAddress` can stream live audio to: the index in the
// raw enumeration of the first locally reachable, non-loopback candidate with exactly that
// host. An arrival on 127.0.0.1 or 0.0.0.0 never matches.
std::optional<std::size_t> matchLiveRoute (const std::vector<NetworkCandidate>& enumerated, const std::string& localAddress);

nlohmann::json networkCandidatesJson (const std::vector<NetworkCandidate>& candidates);
} // namespace corvale
