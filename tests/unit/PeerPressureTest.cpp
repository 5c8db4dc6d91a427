// Which waiting connection gives up its slot when every network slot is taken, and the
// per-address counts of recent connections it goes by.
#include "engine/server/PeerPressure.h"

#include <gtest/gtest.h>

#include <map>

using namespace corvale;
using namespace std::chrono_literals;

namespace
{
// All test times are offsets from this point.
const PeerPressure::Time start = PeerPressure::Time {} + 1000s;

TEST (PeerPressure, OpensCountTheLastTenSeconds)
{
    PeerPressure opens;
    for (int i = 0; i < 30; ++i)
        opens.opened ("10.0.0.9", start + i * 100ms); // 10 a second for 3 s
    opens.opened ("10.0.0.2", start);
    EXPECT_EQ (opens.openedRecently ("10.0.0.9", start + 3s), 30u);
    EXPECT_EQ (opens.openedRecently ("10.0.0.2", start + 3s), 1u);
    EXPECT_EQ (opens.openedRecently ("10.0.0.3", start + 3s), 0u);
    // The count moves in whole seconds. At 10 s all ten opens from the first second drop out
    // together, even those only 9.1 to 9.9 s old. By 13 s, all three seconds have gone.
    EXPECT_EQ (opens.openedRecently ("10.0.0.9", start + 10s), 20u) << "the first second's have left the window";
    EXPECT_EQ (opens.openedRecently ("10.0.0.9", start + 13s), 0u);
    EXPECT_EQ (opens.openedRecently ("10.0.0.2", start + 10s), 0u);

    // Counting again after a long pause starts from nothing, not from what was left.
    opens.opened ("10.0.0.9", start + 25s);
    EXPECT_EQ (opens.openedRecently ("10.0.0.9", start + 25s), 1u);
    opens.opened ("10.0.0.9", start + 31s);
    EXPECT_EQ (opens.openedRecently ("10.0.0.9", start + 31s), 2u);
    // At 35 s the open at 25 s has left the window and the one at 31 s remains.
    EXPECT_EQ (opens.openedRecently ("10.0.0.9", start + 35s), 1u);
}

TEST (PeerPressure, TheLongestQuietAddressIsForgottenPastTheBound)
{
    PeerPressure opens;
    opens.opened ("10.1.0.0", start);
    for (std::size_t i = 1; i < PeerPressure::maxAddresses; ++i)
        opens.opened ("10.2." + std::to_string (i / 256) + "." + std::to_string (i % 256), start + 1ms * static_cast<int> (i));
    opens.opened ("10.1.0.0", start + 2s); // the oldest opens again: now the newest
    EXPECT_EQ (opens.addresses(), PeerPressure::maxAddresses);

    opens.opened ("10.3.0.1", start + 3s);
    EXPECT_EQ (opens.addresses(), PeerPressure::maxAddresses);
    EXPECT_EQ (opens.openedRecently ("10.1.0.0", start + 3s), 2u);
    EXPECT_EQ (opens.openedRecently ("10.2.0.1", start + 3s), 0u) << "the one quiet longest is forgotten";
    EXPECT_EQ (opens.openedRecently ("10.2.0.2", start + 3s), 1u);
    EXPECT_EQ (opens.openedRecently ("10.3.0.1", start + 3s), 1u);
}

TEST (PeerPressure, AnAddressThatLostAConnectionIsMarkedForTenSeconds)
{
    PeerPressure pressure;
    pressure.opened ("10.0.0.9", start);
    pressure.lostOne ("10.0.0.9", start + 1s);
    pressure.lostOne ("10.0.0.8", start + 1s); // never opened one: nothing to mark
    EXPECT_TRUE (pressure.lostOneRecently ("10.0.0.9", start + 1s));
    EXPECT_TRUE (pressure.lostOneRecently ("10.0.0.9", start + 10999ms));
    // The loss at 1 s stays marked 9.999 s later and is cleared at exactly 10 s after it.
    EXPECT_FALSE (pressure.lostOneRecently ("10.0.0.9", start + 11s));
    EXPECT_FALSE (pressure.lostOneRecently ("10.0.0.8", start + 1s));
    EXPECT_FALSE (pressure.lostOneRecently ("10.0.0.7", start + 1s));
}

TEST (PeerPressure, TheAddressThatPushesHardestGivesUpItsOldest)
{
    struct Waiting
    {
        std::uint64_t order;
        const char* address;
        bool lan = true;
    };
    // Each case lists opens per address and the waiting connections, and names the order number
    // expected to be evicted, or none.
    const struct
    {
        const char* name;
        std::map<std::string, int> opened; // in the last ten seconds
        std::vector<Waiting> waiting;      // oldest first
        std::optional<std::uint64_t> evicted;
    } cases[] = {
        { "nobody waits", { { "10.0.0.9", 500 } }, {}, std::nullopt },
        { "the churning address, not the older slow phone",
          { { "10.0.0.2", 3 }, { "10.0.0.9", 400 } },
          { { 1, "10.0.0.2" }, { 2, "10.0.0.9" }, { 3, "10.0.0.9" } },
          2 },
        { "many addresses of one connection each, churning harder than the phone",
          { { "10.0.0.2", 4 }, { "10.0.1.1", 120 }, { "10.0.1.2", 150 }, { "10.0.1.3", 110 } },
          { { 1, "10.0.0.2" }, { 2, "10.0.1.1" }, { 3, "10.0.1.2" }, { 4, "10.0.1.3" } },
          3 },
        { "a busy phone ranks with hosts that only hold: the one waited on longest",
          { { "10.0.0.2", PeerPressure::ordinaryOpens }, { "10.0.1.1", 1 }, { "10.0.1.2", 1 } },
          { { 1, "10.0.1.1" }, { 2, "10.0.1.2" }, { 3, "10.0.0.2" } },
          1 },
        { "a phone past what a phone opens ranks above them",
          { { "10.0.0.2", PeerPressure::ordinaryOpens + 1 }, { "10.0.1.1", 1 } },
          { { 1, "10.0.1.1" }, { 3, "10.0.0.2" } },
          3 },
        { "equal opens: the address holding more waiting connections",
          { { "10.0.0.2", 5 }, { "10.0.0.9", 5 } },
          { { 1, "10.0.0.2" }, { 2, "10.0.0.9" }, { 3, "10.0.0.9" } },
          2 },
        { "equal in both: the one waited on longest",
          { { "10.0.0.2", 5 }, { "10.0.0.9", 5 } },
          { { 4, "10.0.0.9" }, { 7, "10.0.0.2" } },
          4 },
        { "outside the LAN first, however hard the LAN pushes",
          { { "10.0.0.9", 900 }, { "100.64.0.5", 1 } },
          { { 1, "10.0.0.9" }, { 2, "100.64.0.5", false }, { 3, "10.0.0.9" } },
          2 },
        { "among outside addresses, the one that pushes hardest",
          { { "100.64.0.5", 1 }, { "8.8.8.8", 60 } },
          { { 1, "100.64.0.5", false }, { 5, "8.8.8.8", false }, { 6, "8.8.8.8", false } },
          5 },
        { "an address never counted ranks below one that pushes",
          { { "10.0.0.9", 40 } },
          { { 1, "10.0.0.7" }, { 2, "10.0.0.9" } },
          2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh PeerPressure per case keeps counts from carrying over between cases.
        PeerPressure opens;
        for (const auto& [address, count] : c.opened)
            for (int i = 0; i < count; ++i)
                opens.opened (address, start);
        std::vector<WaitingConnection> waiting;
        for (const auto& w : c.waiting)
            waiting.push_back ({ w.order, w.address, w.lan });
        // All opens are recorded at start and judged at start + 1 s, so all fall in the window.
        // Per the case names, connections outside the LAN go first. Next comes the address pushing
        // hardest, where up to ordinaryOpens opens ranks no higher than merely holding. Ties go to
        // the address with more waiting connections, then to the one waited on longest, and the
        // chosen address loses its oldest connection.
        EXPECT_EQ (connectionToEvict (waiting, opens, start + 1s), c.evicted);
    }
}
} // namespace
