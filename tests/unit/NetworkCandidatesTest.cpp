/*
 * Checks how adapter addresses become network candidates. enumerateCandidates classifies each
 * adapter into a route type and label and drops some adapters outright. usableCandidates filters
 * that raw list and re-sorts it. matchLiveRoute finds the raw entry for the address a connection
 * arrived on, and networkCandidatesJson serializes a list. Each test feeds hand-built adapters and
 * a reachability predicate, then compares the results as compact strings or JSON text.
 */
#include "engine/server/NetworkCandidates.h"

#include <gtest/gtest.h>

using namespace corvale;
using platform::AdapterAddress;

namespace
{
// Builds an adapter marked up, with the given name used as both its interface and display name;
// any other flag keeps the struct's own initial value unless a test sets it afterwards.
AdapterAddress adapter (const char* name, const char* ip, bool wireless = false)
{
    AdapterAddress a;
    a.interfaceName = name;
    a.displayName = name;
    a.ipv4 = ip;
    a.isUp = true;
    a.isWireless = wireless;
    return a;
}

// Flattens each candidate to host/routeType/label, so a whole list compares in one EXPECT_EQ and a
// mismatch prints readably.
std::vector<std::string> hostsOf (const std::vector<NetworkCandidate>& list)
{
    std::vector<std::string> hosts;
    for (const auto& c : list)
        hosts.push_back (c.host + "/" + c.routeType + "/" + c.label);
    return hosts;
}

// Reachability predicate that accepts every host, so only classification and filtering decide
// which candidates appear.
const auto allReachable = [] (const std::string&) { return true; };

TEST (NetworkCandidates, ClassifiesFiltersAndSorts)
{
    auto down = adapter ("eth9", "10.9.9.9");
    down.isUp = false;
    auto loop = adapter ("lo", "127.0.0.1");
    loop.isLoopback = true;
    auto tunnel = adapter ("tun0", "10.8.0.2");
    tunnel.isTunnel = true;

    const std::vector<AdapterAddress> adapters = {
        adapter ("eth0", "10.0.0.5"),
        adapter ("wlan0", "192.168.1.20", true),
        adapter ("wlan0", "172.20.10.2", true),
        adapter ("eth1", "192.168.43.7"),
        adapter ("eth2", "100.64.0.5"),
        adapter ("eth3", "8.8.4.4"),
        down, loop, tunnel,
        adapter ("docker0", "172.17.0.1"),
        adapter ("br-1234", "172.18.0.1"),
        adapter ("virbr0", "192.168.122.1"),
        adapter ("vboxnet0", "192.168.56.1"),
        adapter ("eth4", "10.1.1.1"),
        adapter ("eth4", "10.1.1.2"),
    };

    const auto enumerated = enumerateCandidates (adapters, allReachable);
    EXPECT_EQ (hostsOf (enumerated),
               (std::vector<std::string> { "10.0.0.5/unknown/Network", "192.168.1.20/wifi_lan/Wi-Fi",
                                           "172.20.10.2/phone_hotspot/Phone Hotspot",
                                           "192.168.43.7/phone_hotspot/Phone Hotspot", "10.1.1.1/unknown/Network",
                                           "10.1.1.2/unknown/Network" }));

    EXPECT_EQ (hostsOf (usableCandidates (enumerated)),
               (std::vector<std::string> { "192.168.1.20/wifi_lan/Wi-Fi", "172.20.10.2/phone_hotspot/Phone Hotspot",
                                           "192.168.43.7/phone_hotspot/Phone Hotspot", "10.0.0.5/unknown/Network",
                                           "10.1.1.1/unknown/Network", "10.1.1.2/unknown/Network" }));
}

TEST (NetworkCandidates, UnreachableAndVirtualPrefixesLeaveTheUsableList)
{
    const std::vector<AdapterAddress> adapters = { adapter ("eth0", "10.0.0.5"), adapter ("eth1", "10.0.0.6"),
                                                   adapter ("bridge0", "10.0.0.7"), adapter ("utun3", "10.0.0.8") };
    const auto enumerated = enumerateCandidates (adapters, [] (const std::string& host) { return host != "10.0.0.6"; });
    ASSERT_EQ (enumerated.size(), 4u);
    EXPECT_FALSE (enumerated[1].isLocallyReachable); // still listed for the interface log
    // The usable list drops the unreachable entry and the bridge0 and utun3 adapters, leaving only
    // 10.0.0.5.
    EXPECT_EQ (hostsOf (usableCandidates (enumerated)), (std::vector<std::string> { "10.0.0.5/unknown/Network" }));
}

TEST (NetworkCandidates, LiveRouteMatchesTheArrivalAddressInTheRawEnumeration)
{
    // Raw enumeration: the unreachable and the virtual adapter are still in it.
    auto candidates = enumerateCandidates ({ adapter ("wlan0", "192.168.1.20", true), adapter ("eth1", "10.0.0.6"),
                                             adapter ("bridge0", "10.0.0.7"), adapter ("eth2", "192.168.1.20") },
                                           [] (const std::string& host) { return host != "10.0.0.6"; });
    // The loopback and wildcard entries are appended by hand and flagged reachable, so their
    // failure to match below comes from the address itself and not from reachability.
    NetworkCandidate loopback;
    loopback.host = "127.0.0.1";
    loopback.isLoopback = true;
    loopback.isLocallyReachable = true;
    NetworkCandidate wildcard;
    wildcard.host = "0.0.0.0";
    wildcard.isLocallyReachable = true;
    candidates.push_back (loopback);
    candidates.push_back (wildcard);

    const struct
    {
        const char* localAddress;
        std::optional<std::size_t> expected;
    } rows[] = {
        { "192.168.1.20", 0 },           // the first of two adapters with that address
        { "10.0.0.7", 2 },               // a virtual adapter the usable list leaves out still matches
        { "10.0.0.6", std::nullopt },    // not locally reachable
        { "127.0.0.1", std::nullopt },   // loopback never matches
        { "0.0.0.0", std::nullopt },
        { "192.168.1.2", std::nullopt }, // exact text only
        { "::ffff:192.168.1.20", std::nullopt },
        { "", std::nullopt },
    };
    // Expected values are indexes into candidates. Matching is on exact host text, so the
    // IPv4-mapped form and a shorter address that is a prefix of a real one find nothing.
    for (const auto& row : rows)
        EXPECT_EQ (matchLiveRoute (candidates, row.localAddress), row.expected) << row.localAddress;
    // An empty candidate list yields no match.
    EXPECT_EQ (matchLiveRoute ({}, "192.168.1.20"), std::nullopt);
}

TEST (NetworkCandidates, JsonForm)
{
    // An empty list serializes to an empty JSON array.
    EXPECT_EQ (networkCandidatesJson ({}).dump(), "[]");
    const auto json = networkCandidatesJson (enumerateCandidates ({ adapter ("wlan0", "192.168.1.2", true) }, allReachable));
    // Keys come out in alphabetical order. Unlike the pairing payload, this form carries
    // isLocallyReachable.
    EXPECT_EQ (json.dump(),
               R"([{"displayName":"wlan0","host":"192.168.1.2","interfaceName":"wlan0","isLocallyReachable":true,)"
               R"("isLoopback":false,"isPrivateIPv4":true,"label":"Wi-Fi","routeType":"wifi_lan"}])");
}
} // namespace
