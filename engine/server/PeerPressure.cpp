/*
 * Counts each address's connection openings per second over a ten-second ring of buckets, and
 * picks the waiting connection to close when slots run out. Each map key views a string held in
 * `byAge`, and each entry's `age` points at that string, so the list's tail is the least recent
 * opener, dropped once maxAddresses are held. connectionToEvict only reads the counts, through
 * openedRecently.
 */
#include "engine/server/PeerPressure.h"

#include <algorithm>
#include <tuple>

namespace corvale
{
namespace
{
std::int64_t secondOf (PeerPressure::Time time)
{
    return std::chrono::duration_cast<std::chrono::seconds> (time.time_since_epoch()).count();
}
} // namespace

void PeerPressure::opened (const std::string& address, Time now)
{
    const auto second = secondOf (now);
    auto found = entries.find (address);
    if (found == entries.end())
    {
        if (entries.size() >= maxAddresses)
        {
            // Erased before the pop, while the string its key views is still alive.
            entries.erase (byAge.back());
            byAge.pop_back();
        }
        byAge.push_front (address);
        found = entries.emplace (byAge.front(), Entry {}).first;
        found->second.lastSecond = second;
        found->second.age = byAge.begin();
    }
    else
        byAge.splice (byAge.begin(), byAge, found->second.age);

    // Example: newest count at second 103, now in 106: buckets 4, 5 and 6 are zeroed and 6 is
    // counted; a gap of ten seconds or more zeroes each bucket once.
    auto& entry = found->second;
    // Seconds that passed without a count start again from nothing.
    for (auto s = entry.lastSecond + 1; s <= second && s <= entry.lastSecond + windowSeconds; ++s)
        entry.perSecond[static_cast<std::size_t> (s % windowSeconds)] = 0;
    // A `now` earlier than the newest count adds to the newest second's bucket rather than moving
    // lastSecond back.
    if (second > entry.lastSecond)
        entry.lastSecond = second;
    ++entry.perSecond[static_cast<std::size_t> (entry.lastSecond % windowSeconds)];
}

std::uint32_t PeerPressure::openedRecently (std::string_view address, Time now) const
{
    const auto found = entries.find (address);
    if (found == entries.end())
        return 0;
    const auto& entry = found->second;
    const auto second = secondOf (now);
    std::uint32_t total = 0;
    // Newest count at 103, now in 108: seconds 99 to 103 are summed; a `now` ten or more seconds
    // past the newest count gives 0.
    for (auto s = entry.lastSecond; s > entry.lastSecond - windowSeconds; --s)
        if (s > second - windowSeconds)
            total += entry.perSecond[static_cast<std::size_t> (s % windowSeconds)];
    return total;
}

void PeerPressure::lostOne (std::string_view address, Time now)
{
    if (const auto found = entries.find (address); found != entries.end())
        found->second.lost = now;
}

bool PeerPressure::lostOneRecently (std::string_view address, Time now) const
{
    const auto found = entries.find (address);
    return found != entries.end() && found->second.lost && now - *found->second.lost < window;
}

std::optional<std::uint64_t> connectionToEvict (const std::vector<WaitingConnection>& waiting, const PeerPressure& pressure,
                                                PeerPressure::Time now)
{
    struct Address
    {
        std::string_view address;
        std::uint32_t opened = 0;
        std::size_t waiting = 0;
        std::uint64_t oldest = 0;
    };

    // Once any outside connection waits, LAN ones are skipped.
    bool outsideWaits = false;
    for (const auto& connection : waiting)
        outsideWaits = outsideWaits || ! connection.lan;

    // A few dozen connections at most: a list searched in turn is enough.
    std::vector<Address> addresses;
    for (const auto& connection : waiting)
    {
        if (outsideWaits && connection.lan)
            continue;
        auto it = addresses.begin();
        while (it != addresses.end() && it->address != connection.address)
            ++it;
        if (it == addresses.end())
        {
            // Counts below ordinaryOpens are raised to it, so 5 and 30 rank alike.
            const auto opened = std::max (pressure.openedRecently (connection.address, now), PeerPressure::ordinaryOpens);
            it = addresses.insert (it, { connection.address, opened, 0, connection.order });
        }
        ++it->waiting;
        if (connection.order < it->oldest)
            it->oldest = connection.order;
    }

    const Address* chosen = nullptr;
    // ~oldest is larger for a lower order, so the older one wins ties; strict > keeps the
    // first-listed address on a full tie.
    const auto pushes = [] (const Address& a) { return std::make_tuple (a.opened, a.waiting, ~a.oldest); };
    for (const auto& address : addresses)
        if (chosen == nullptr || pushes (address) > pushes (*chosen))
            chosen = &address;
    if (chosen == nullptr)
        return std::nullopt;
    return chosen->oldest;
}
} // namespace corvale
