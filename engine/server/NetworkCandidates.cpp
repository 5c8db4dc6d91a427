/*
 * Turns the platform's adapter list into the network candidates a phone might stream to.
 * enumerateCandidates drops adapters that cannot reach a phone, labels each remaining one and asks
 * the caller's `reachable` test about its address. usableCandidates trims that raw list further
 * and orders it by routePriority. matchLiveRoute looks up an arrival address in the raw list, and
 * networkCandidatesJson turns any list into the JSON array the routes send.
 */
#include "engine/server/NetworkCandidates.h"

#include "engine/server/AccessRules.h"

#include <algorithm>

namespace corvale
{
namespace
{
bool startsWith (const std::string& text, const char* prefix)
{
    // rfind starting at position 0 can only match at index 0, so this is a prefix test; for
    // example "br-12ab" with "br-" gives 0.
    return text.rfind (prefix, 0) == 0;
}

// Virtual switches and host-only networks never reach a phone.
bool isVirtualAdapter (const platform::AdapterAddress& adapter)
{
    // Display-name words match anywhere in the name, while the interface-name prefixes below match
    // only at its start.
    for (const char* word : { "vEthernet", "VMware", "VirtualBox" })
        if (adapter.displayName.find (word) != std::string::npos)
            return true;
    for (const char* prefix : { "docker", "br-", "virbr", "vboxnet", "vmnet" })
        if (startsWith (adapter.interfaceName, prefix))
            return true;
    return false;
}
} // namespace

// A lower number sorts first: wifi_lan 0, phone_hotspot 1, usb_cable 2, and any other type,
// "unknown" included, 3.
int routePriority (const NetworkCandidate& candidate)
{
    if (candidate.routeType == "wifi_lan")
        return 0;
    if (candidate.routeType == "phone_hotspot")
        return 1;
    if (candidate.routeType == "usb_cable")
        return 2;
    return 3;
}

std::vector<NetworkCandidate> enumerateCandidates (const std::vector<platform::AdapterAddress>& adapters,
                                                   const std::function<bool (const std::string&)>& reachable)
{
    std::vector<NetworkCandidate> result;
    for (const auto& adapter : adapters)
    {
        if (! adapter.isUp || adapter.isLoopback || adapter.isTunnel || isVirtualAdapter (adapter))
            continue;
        if (! isPrivateIPv4Address (adapter.ipv4))
            continue;

        NetworkCandidate candidate;
        candidate.host = adapter.ipv4;
        candidate.interfaceName = adapter.interfaceName;
        candidate.displayName = adapter.displayName.empty() ? "Network" : adapter.displayName;
        if (startsWith (adapter.ipv4, "172.20.10.") || startsWith (adapter.ipv4, "192.168.43."))
        {
            candidate.label = "Phone Hotspot";
            candidate.routeType = "phone_hotspot";
        }
        else if (adapter.isWireless)
        {
            candidate.label = "Wi-Fi";
            candidate.routeType = "wifi_lan";
        }
        else
        {
            candidate.label = "Network";
            candidate.routeType = "unknown";
        }
        // The filters above guarantee both flags, so they are set rather than computed.
        candidate.isLoopback = false;
        candidate.isPrivateIPv4 = true;
        // With an empty `reachable`, every candidate is unreachable and the empty std::function is
        // never called.
        candidate.isLocallyReachable = reachable && reachable (candidate.host);
        result.push_back (std::move (candidate));
    }
    return result;
}

std::vector<NetworkCandidate> usableCandidates (std::vector<NetworkCandidate> list)
{
    const auto unusable = [] (const NetworkCandidate& c)
    {
        if (c.isLoopback || ! c.isPrivateIPv4 || ! c.isLocallyReachable)
            return true;
        // A second name filter with its own prefixes, such as "utun" and "bridge", which
        // isVirtualAdapter does not check.
        for (const char* prefix : { "vmnet", "vmenet", "utun", "bridge", "vbox" })
            if (startsWith (c.interfaceName, prefix))
                return true;
        return false;
    };
    list.erase (std::remove_if (list.begin(), list.end(), unusable), list.end());
    // The stable sort keeps adapter order within one priority: two Wi-Fi candidates keep their
    // order, and both come before any hotspot.
    std::stable_sort (list.begin(), list.end(),
                      [] (const NetworkCandidate& a, const NetworkCandidate& b) { return routePriority (a) < routePriority (b); });
    return list;
}

// The returned index points into `enumerated` itself, not into the usable list.
std::optional<std::size_t> matchLiveRoute (const std::vector<NetworkCandidate>& enumerated, const std::string& localAddress)
{
    for (std::size_t i = 0; i < enumerated.size(); ++i)
    {
        const auto& c = enumerated[i];
        if (c.isLocallyReachable && ! c.isLoopback && c.host == localAddress)
        {
            if (c.host == "127.0.0.1" || c.host == "0.0.0.0")
                return std::nullopt;
            return i;
        }
    }
    return std::nullopt;
}

nlohmann::json networkCandidatesJson (const std::vector<NetworkCandidate>& candidates)
{
    // An empty list gives [] rather than null.
    auto array = nlohmann::json::array();
    for (const auto& c : candidates)
        array.push_back ({ { "host", c.host },
                           { "label", c.label },
                           { "interfaceName", c.interfaceName },
                           { "displayName", c.displayName },
                           { "routeType", c.routeType },
                           { "isLoopback", c.isLoopback },
                           { "isPrivateIPv4", c.isPrivateIPv4 },
                           { "isLocallyReachable", c.isLocallyReachable } });
    return array;
}
} // namespace corvale
