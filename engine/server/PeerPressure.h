// How hard each network address pushes on the HTTP server's slots, and which waiting
// connection gives up its slot when they are all taken.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvale
{
// Per network address: the connections it opened within the last ten seconds, counted per
// second, and when it last lost one to a newcomer. A phone opens a few; a host that
// reconnects as soon as it is cut off opens dozens a second. Holds at most `maxAddresses`:
// past that, the address that opened one longest ago is forgotten.
class PeerPressure
{
public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::size_t maxAddresses = 1024;
    static constexpr auto window = std::chrono::seconds (10);
    // A phone sends its requests one after another and opens up to a few connections a
    // second: up to this many in the window push no harder than holding one.
    static constexpr std::uint32_t ordinaryOpens = 30;

    void opened (const std::string& address, Time now);
    std::uint32_t openedRecently (std::string_view address, Time now) const;

    // One of the address's connections was closed to make room for a newcomer.
    void lostOne (std::string_view address, Time now);
    bool lostOneRecently (std::string_view address, Time now) const;

    std::size_t addresses() const { return entries.size(); }

private:
    static constexpr int windowSeconds = static_cast<int> (window.count());

    struct Entry
    {
        std::array<std::uint32_t, windowSeconds> perSecond {};
        std::int64_t lastSecond = 0; // of the newest count
        std::optional<Time> lost;
        std::list<std::string>::iterator age;
    };

    std::unordered_map<std::string_view, Entry> entries; // keys view the strings in `byAge`
    std::list<std::string> byAge;                        // the latest opener first
};

// A network connection that waits on its client and has shown no pairing credentials.
struct WaitingConnection
{
    std::uint64_t order = 0; // lower is older
    std::string_view address;
    bool lan = false;
};

// The waiting connection that gives up its slot: one from outside the LAN when there is any;
// among those, the address that opened the most connections lately (up to ordinaryOpens
// count alike, so a busy phone ranks with a host that only holds), then the one that holds
// the most waiting ones, then the one waited on longest; that address's oldest. None when
// nobody waits.
std::optional<std::uint64_t> connectionToEvict (const std::vector<WaitingConnection>& waiting, const PeerPressure& pressure,
                                                PeerPressure::Time now);
} // namespace corvale
