// When the receiver gives up on a missing packet: a phone streaming in real time on the
// test's clock, and plug-in monitors that read the ring file as the plug-in does (a block
// every block/rate seconds, each needing its frames plus the resampler's headroom, an
// underrun when they are not there) and stamp the header after their blocks by the
// plug-in's own rule.
#include "LiveMicReceiverFixture.h"

#include "shared/LiveMicLatencyModes.h"
#include "shared/LiveMicReaderStamp.h"
#include "shared/LiveMicRingLayout.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

using namespace corvale;
using corvale::test::Receiver;
namespace ring = corvale::liveMicRing;

namespace
{
constexpr std::uint64_t msNs = 1'000'000;
constexpr std::uint64_t stepNs = 250'000;

// The ring file mapped as the plug-in maps it.
class MappedRing
{
public:
    explicit MappedRing (const std::filesystem::path& path)
    {
        const int fd = ::open (path.c_str(), O_RDWR);
        base = fd >= 0 ? ::mmap (nullptr, ring::fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0)
            ::close (fd);
        if (base == MAP_FAILED)
            throw std::runtime_error ("the ring file cannot be mapped");
    }
    ~MappedRing() { ::munmap (base, ring::fileSize); }
    MappedRing (const MappedRing&) = delete;
    MappedRing& operator= (const MappedRing&) = delete;

    ring::Header& header() { return *ring::headerAt (base); }
    std::uint64_t writeIndex() { return ring::load (header().writeIndex); }

    // Packets first..last of a session that started at packet 1, as the ring holds them
    // (the test's packets carry seq / 1024): "-" for silence.
    std::string packets (std::uint32_t first, std::uint32_t last, std::size_t packetFrames)
    {
        std::string text;
        for (auto k = first; k <= last; ++k)
        {
            const float value = ring::samplesAt (base)[ring::slotOf ((k - 1) * packetFrames)];
            text += (text.empty() ? "" : " ") + (value == 0.0f ? std::string ("-") : std::to_string (std::lround (value * 1024.0f)));
        }
        return text;
    }

private:
    void* base = nullptr;
};

// One monitoring instance: fills up to the header's target, then plays a block whenever
// its frames and headroom are there; after every block it stamps its read position, fill,
// block size, rate and heartbeat when the plug-in's rule says so. A block that finds too few
// is an underrun and it fills up again.
class FakeMonitor
{
public:
    FakeMonitor (MappedRing& m, int block, int rate, std::uint64_t firstBlockNs)
        : mapped (m), hostRate (rate), nextNs (static_cast<double> (firstBlockNs))
    {
        setBlockSize (block);
    }

    // The host changes its block size, from the next block on.
    void setBlockSize (int block)
    {
        blockSize = block;
        framesPerBlock = block * 48000.0 / hostRate;
        need = static_cast<std::uint64_t> (std::ceil (framesPerBlock * 1.006)) + 2;
    }

    // Plays every block due by nowNs.
    void runUntil (std::uint64_t nowNs)
    {
        for (; playing && nextNs <= static_cast<double> (nowNs); nextNs += blockSize * 1e9 / hostRate)
            playBlock (static_cast<std::uint64_t> (nextNs));
    }

    // When the first of its coming blocks would find too few frames with writeIndex at w
    // (nothing while it fills up, or once it is gone: it plays nothing then).
    std::optional<double> dryAtNs (std::uint64_t w) const
    {
        if (filling || ! playing)
            return std::nullopt;
        double at = nextNs, read = consumed;
        for (; w >= static_cast<std::uint64_t> (read) + need; read += framesPerBlock)
            at += blockSize * 1e9 / hostRate;
        return at;
    }

    double blockMs() const { return blockSize * 1e3 / hostRate; }
    int block() const { return blockSize; }

    bool monitoring = true; // the Monitor switch: off, it stamps nothing
    bool playing = true;    // false: the instance is gone (its host closed)
    int underruns = 0;
    int blocksPlayed = 0;

private:
    void playBlock (std::uint64_t atNs)
    {
        auto& h = mapped.header();
        const auto w = ring::load (h.writeIndex);
        if (filling)
        {
            const auto target = std::max<std::uint64_t> ({ ring::load (h.targetLatencyFrames), ring::load (h.safetyFrames), need });
            if (w < position + target)
                return stamp (atNs, w);
            filling = false;
        }
        if (w < position + need)
        {
            ++underruns;
            filling = true;
            return stamp (atNs, w);
        }
        ++blocksPlayed;
        consumed += framesPerBlock;
        position = static_cast<std::uint64_t> (consumed);
        stamp (atNs, w);
    }

    void stamp (std::uint64_t atNs, std::uint64_t w)
    {
        if (! monitoring)
            return;
        auto& h = mapped.header();
        LiveMicReaderStamp mine;
        mine.readIndex = position;
        mine.heartbeatMs = atNs / msNs;
        mine.blockSize = static_cast<std::uint32_t> (blockSize);
        mine.sampleRate = static_cast<std::uint32_t> (hostRate);
        mine.fillMs = static_cast<std::uint32_t> (w > position ? (w - position) * 1000 / 48000 : 0);
        if (! shouldStoreReaderStamp (mine, loadReaderStamp (h), stored ? &last : nullptr, ring::load (h.writeIndex), atNs))
            return;
        storeReaderStamp (h, mine);
        last = mine;
        stored = true;
    }

    MappedRing& mapped;
    int blockSize = 0, hostRate;
    double nextNs, framesPerBlock = 0.0;
    std::uint64_t need = 0;
    bool filling = true;
    double consumed = 0.0;
    std::uint64_t position = 0;
    LiveMicReaderStamp last;
    bool stored = false;
};

// What the phone does: packet k (from 1) leaves at (k - 1) packets, plus its delay.
struct Phone
{
    std::uint32_t packets = 150;
    std::set<std::uint32_t> lost;
    std::map<std::uint32_t, double> delayMs;
    std::uint32_t jumpAt = 0, jumpTo = 0; // from packet jumpAt on, numbers continue at jumpTo
};

struct Concealment
{
    std::uint64_t atNs;
    bool onDeadline;                // made on the deadline, not by an arriving packet
    std::optional<double> dryAtNs;  // when the first of the monitors would have run dry without it
    int firstDry = -1;              // which one that is
};

struct Run
{
    std::vector<Concealment> concealments;
    std::map<std::uint32_t, std::uint64_t> arrivals;
};

// Starts a session in the mode and runs it on the receiver's clock.
class Timeline
{
public:
    Timeline (Receiver& r, const LatencyMode& m) : receiver (r), mode (m), mapped (r.path), started (r.start (m.name) > 0) {}

    FakeMonitor& addMonitor (int block, int rate, double startMs)
    {
        monitors.push_back (std::make_unique<FakeMonitor> (mapped, block, rate, origin + static_cast<std::uint64_t> (startMs * msNs)));
        return *monitors.back();
    }

    // Streams the phone's packets and plays the monitors until untilMs; `during` runs at every step.
    Run play (const Phone& phone, double untilMs, const std::function<void (double ms)>& during = {})
    {
        std::multimap<std::uint64_t, std::uint32_t> schedule;
        for (std::uint32_t k = 1; k <= phone.packets; ++k)
            if (! phone.lost.count (k))
            {
                const auto found = phone.delayMs.find (k);
                const double delay = found != phone.delayMs.end() ? found->second : 0.0;
                const double at = (k - 1) * mode.packetDurationMs + delay;
                schedule.emplace (origin + static_cast<std::uint64_t> (at * msNs), phone.jumpAt && k >= phone.jumpAt ? k - phone.jumpAt + phone.jumpTo : k);
            }

        Run run;
        int lost = receiver.rx->getStatus().packetsLost;
        auto next = schedule.begin();
        const auto end = origin + static_cast<std::uint64_t> (untilMs * msNs);
        for (auto t = origin; t <= end; t += stepNs)
        {
            receiver.clockNs = t;
            const auto writtenBefore = mapped.writeIndex();
            // The receive loop's turn at this moment comes first: what falls due now is
            // concealed before anything arrives.
            if (const auto status = receiver.rx->getStatus(); status.packetsLost > lost)
                note (run, t, true, writtenBefore, status.packetsLost - lost, lost);
            for (; next != schedule.end() && next->first <= t; ++next)
            {
                const auto before = mapped.writeIndex();
                receiver.send (receiver.packet (next->second, mode.packetDurationMs * 48));
                run.arrivals.emplace (next->second, t);
                if (const auto now = receiver.rx->getStatus().packetsLost; now > lost)
                    note (run, t, false, before, now - lost, lost);
            }
            for (auto& monitor : monitors)
                monitor->runUntil (t);
            if (during)
                during (static_cast<double> (t - origin) / msNs);
        }
        return run;
    }

    Receiver& receiver;
    const LatencyMode& mode;
    MappedRing mapped;
    const bool started;
    std::vector<std::unique_ptr<FakeMonitor>> monitors;
    const std::uint64_t origin = receiver.clockNs.load();

private:
    void note (Run& run, std::uint64_t t, bool onDeadline, std::uint64_t writtenBefore, int count, int& lost)
    {
        for (int i = 0; i < count; ++i)
        {
            Concealment c { t, onDeadline, std::nullopt };
            for (std::size_t m = 0; m < monitors.size(); ++m)
                if (const auto dry = monitors[m]->dryAtNs (writtenBefore); dry && (! c.dryAtNs || *dry < *c.dryAtNs))
                {
                    c.dryAtNs = dry;
                    c.firstDry = static_cast<int> (m);
                }
            run.concealments.push_back (c);
        }
        lost += count;
    }
};

// A concealment on the deadline comes at least the engine's lead less the ms its wait rounds
// up to before the first reader's block that would have run dry, and no more than the lead,
// the heartbeat's whole ms and one block before it (the engine counts the reader's speed on
// the safe side).
void expectOnDeadline (const Concealment& c, double blockMs, const std::string& label)
{
    EXPECT_TRUE (c.onDeadline) << label;
    ASSERT_TRUE (c.dryAtNs.has_value()) << label;
    const double leadMs = (*c.dryAtNs - static_cast<double> (c.atNs)) / msNs;
    const double concealLeadMs = static_cast<double> (concealLeadNs) / msNs;
    EXPECT_GE (leadMs, concealLeadMs - 1.0) << label;
    EXPECT_LE (leadMs, concealLeadMs + 1.0 + static_cast<double> (stepNs) / msNs + blockMs) << label << ": before the reader needed it";
}

std::uint64_t arrivalOf (const Run& run, std::uint32_t seq)
{
    const auto found = run.arrivals.find (seq);
    return found != run.arrivals.end() ? found->second : 0;
}

//==============================================================================
TEST (LiveMicConcealment, LossesWithAMonitorReadingInEveryMode)
{
    enum Expect { deadline, fullBuffer };
    struct Row
    {
        const char* name;
        Phone phone;
        std::string written;          // packets 98..106 as the ring holds them
        std::vector<Expect> how;      // each concealment in turn
        int late = 0;                 // packets that came after their concealment
    };
    // 120 packets: the ring's one second still holds packet 98 at the end, in every mode.
    const auto lostAt = [] (std::set<std::uint32_t> lost) { Phone p; p.packets = 120; p.lost = std::move (lost); return p; };
    const auto delayed = [] (std::uint32_t seq, double ms) { Phone p; p.packets = 120; p.delayMs[seq] = ms; return p; };

    for (const auto& mode : latencyModes)
    {
        const double packet = mode.packetDurationMs;
        const std::vector<Row> rows = {
            { "isolated loss", lostAt ({ 101 }), "98 99 100 - 102 103 104 105 106", { deadline } },
            { "burst of two", lostAt ({ 101, 102 }), "98 99 100 - - 103 104 105 106", { deadline, deadline } },
            { "reordered by half a packet", delayed (101, packet / 2), "98 99 100 101 102 103 104 105 106", {} },
            { "reordered by a whole packet", delayed (101, packet), "98 99 100 101 102 103 104 105 106", {} },
            { "too late for the reader", delayed (101, packet * mode.targetPackets() - 1), "98 99 100 - 102 103 104 105 106", { deadline }, 1 },
        };
        for (const auto& row : rows)
        {
            const auto label = std::string (row.name) + " / " + mode.name;
            Receiver r;
            Timeline timeline (r, mode);
            ASSERT_TRUE (timeline.started);
            auto& monitor = timeline.addMonitor (512, 48000, 3.3);
            const auto run = timeline.play (row.phone, (row.phone.packets - 1) * packet);

            EXPECT_EQ (monitor.underruns, 0) << label;
            EXPECT_GT (monitor.blocksPlayed, 80) << label;
            EXPECT_EQ (timeline.mapped.packets (98, 106, static_cast<std::size_t> (mode.packetDurationMs * 48)), row.written) << label;
            ASSERT_EQ (run.concealments.size(), row.how.size()) << label;
            for (std::size_t i = 0; i < row.how.size(); ++i)
            {
                const auto& c = run.concealments[i];
                if (row.how[i] == deadline)
                    expectOnDeadline (c, 512 / 48.0, label + " #" + std::to_string (i));
                // Never later than the buffer's own limit: targetPackets later packets queued.
                const auto limit = arrivalOf (run, 101 + static_cast<std::uint32_t> (i) + static_cast<std::uint32_t> (mode.targetPackets()));
                EXPECT_LE (c.atNs, limit) << label << " #" << i;
            }
            const auto status = r.rx->getStatus();
            EXPECT_EQ (status.packetsLost, static_cast<int> (row.how.size())) << label;
            EXPECT_EQ (status.packetsReceived, 120 - static_cast<int> (row.phone.lost.size()) - row.late) << label;
            EXPECT_EQ (ring::load (timeline.mapped.header().droppedFrames),
                       static_cast<std::uint64_t> (row.how.size() + static_cast<std::size_t> (row.late)) * static_cast<std::uint64_t> (mode.packetDurationMs * 48))
                << label << ": concealed and late frames";
        }
    }
}

TEST (LiveMicConcealment, WithoutAReaderTheFullBufferDecides)
{
    // A monitor that never read, one switched off 1,600 ms before the loss, and one whose
    // host has not reported a block size yet: the loss waits for targetPackets later packets.
    enum Reader { none, switchedOff, noBlockSize };
    for (const auto& mode : latencyModes)
        for (const auto reader : { none, switchedOff, noBlockSize })
        {
            const auto label = std::string (mode.name) + " / reader " + std::to_string (reader);
            Receiver r;
            Timeline timeline (r, mode);
            ASSERT_TRUE (timeline.started);
            const auto lossAtMs = 2000.0;
            const auto lost = static_cast<std::uint32_t> (lossAtMs / mode.packetDurationMs) + 1;
            Phone phone;
            phone.packets = lost + 20;
            phone.lost = { lost };
            std::function<void (double)> during;
            if (reader == switchedOff)
            {
                auto& monitor = timeline.addMonitor (512, 48000, 0.0);
                during = [&monitor, lossAtMs] (double ms) { monitor.monitoring = ms < lossAtMs - 1600; };
            }
            if (reader == noBlockSize)
                during = [&r, &timeline] (double) { ring::store (timeline.mapped.header().pluginHeartbeatMs, r.clockNs.load() / msNs); };

            const auto run = timeline.play (phone, phone.packets * mode.packetDurationMs, during);
            ASSERT_EQ (run.concealments.size(), 1u) << label;
            EXPECT_FALSE (run.concealments[0].onDeadline) << label;
            EXPECT_EQ (run.concealments[0].atNs, arrivalOf (run, lost + static_cast<std::uint32_t> (mode.targetPackets()))) << label;
        }
}

// Two packets lost in a row show only when the one after them arrives, three packets' time
// after the first lost one began: a mode rides them when its target holds that and the
// engine's conceal lead besides (low mode's 35 ms are used up by 3 x 10 ms and the lead).
bool ridesTwoLosses (const LatencyMode& mode)
{
    return 3 * static_cast<std::uint64_t> (mode.packetDurationMs) * msNs + concealLeadNs
           < static_cast<std::uint64_t> (mode.jitterBufferTargetMs) * msNs;
}

TEST (LiveMicConcealment, EveryMonitoringInstancePlaysThroughLosses)
{
    // Instances in hosts of their own that do not run in step. The header shows whichever
    // runs dry first, so each loss is concealed before any of them runs short, and never
    // later than the buffer's limit.
    struct Reader
    {
        int block, rate;
        double startMs;
    };
    struct Row
    {
        std::string name;
        std::vector<Reader> readers;
        // Something that happens at the session's 115th packet, between two losses.
        std::function<void (Timeline&)> change;
        // Two packets lost in a row every 13 instead of single losses: after the first is
        // concealed, the reader that runs dry first can be another one.
        bool pairs = false;
    };
    std::vector<Row> rows {
        { "512 at 48 kHz and 128 at 44.1 kHz", { { 512, 48000, 3.3 }, { 128, 44100, 10.3 } }, {} },
        { "the one the header shows goes away", { { 512, 48000, 3.3 }, { 128, 44100, 10.3 } }, [] (Timeline& t)
          {
              const auto shown = ring::load (t.mapped.header().hostBlockSize);
              ASSERT_TRUE (shown == 512 || shown == 128);
              t.monitors[shown == 512 ? 0 : 1]->playing = false;
          } },
        { "a host that changes its block size from 128 to 1,024", { { 512, 48000, 3.3 }, { 128, 48000, 5.1 } },
          [] (Timeline& t) { t.monitors[1]->setBlockSize (1024); } },
        { "a host that changes its block size from 1,024 to 128", { { 1024, 48000, 3.3 }, { 512, 44100, 5.1 } },
          [] (Timeline& t) { t.monitors[0]->setBlockSize (128); } },
        { "512 at 48 kHz and 128 at 44.1 kHz, two lost in a row", { { 512, 48000, 3.3 }, { 128, 44100, 3.3 } }, {}, true },
        { "512 at 48 kHz and 128 at 44.1 kHz 5 ms later, two lost in a row", { { 512, 48000, 3.3 }, { 128, 44100, 8.3 } }, {}, true },
    };
    for (int apart = 1; apart <= 9; ++apart)
        rows.push_back ({ "two of 512 at 48 kHz, " + std::to_string (apart) + " ms apart",
                          { { 512, 48000, 3.3 }, { 512, 48000, 3.3 + apart } }, {} });

    int pairsPlayed = 0;
    for (const auto& mode : latencyModes)
        for (const auto& row : rows)
        {
            if (row.pairs && ! ridesTwoLosses (mode))
                continue;
            pairsPlayed += row.pairs ? 1 : 0;
            const auto label = row.name + " / " + mode.name;
            Receiver r;
            Timeline timeline (r, mode);
            ASSERT_TRUE (timeline.started);
            for (const auto& reader : row.readers)
                timeline.addMonitor (reader.block, reader.rate, reader.startMs);
            Phone phone;
            phone.packets = 200;
            // Single losses, two of them followed by a second one where the mode rides that.
            for (std::uint32_t k = 60; k < 180; k += 23)
                phone.lost.insert (k);
            if (ridesTwoLosses (mode))
                phone.lost.insert ({ 61, 130 });
            if (row.pairs)
            {
                phone.lost.clear();
                for (std::uint32_t k = 60; k < 190; k += 13)
                    phone.lost.insert ({ k, k + 1 });
            }
            bool changed = false;
            const auto run = timeline.play (phone, 199.0 * mode.packetDurationMs, [&] (double ms)
            {
                if (row.change && ! changed && ms >= 114.0 * mode.packetDurationMs)
                {
                    changed = true;
                    row.change (timeline);
                }
            });

            for (std::size_t m = 0; m < timeline.monitors.size(); ++m)
            {
                EXPECT_EQ (timeline.monitors[m]->underruns, 0) << label << ", reader " << m;
                EXPECT_GT (timeline.monitors[m]->blocksPlayed, 100) << label << ", reader " << m;
            }
            ASSERT_EQ (run.concealments.size(), phone.lost.size()) << label;
            double longestBlockMs = 0.0;
            for (const auto& monitor : timeline.monitors)
                longestBlockMs = std::max (longestBlockMs, monitor->blockMs());
            std::size_t i = 0;
            for (const auto seq : phone.lost)
            {
                // Made on an arrival instead: the buffer's limit, or a packet that showed the
                // gap only when the first reader was closer than the lead to running dry (low
                // mode with 1,024-sample blocks holds little more than one block and a packet).
                const auto& c = run.concealments[i++];
                if (c.onDeadline)
                    expectOnDeadline (c, longestBlockMs, label + " packet " + std::to_string (seq));
                EXPECT_LE (c.atNs, arrivalOf (run, seq + static_cast<std::uint32_t> (mode.targetPackets()))) << label;
            }
        }
    EXPECT_GT (pairsPlayed, 0) << "no mode rides two losses";
}

TEST (LiveMicConcealment, AFarJumpStillResynchronises)
{
    for (const auto& mode : latencyModes)
    {
        Receiver r;
        Timeline timeline (r, mode);
        ASSERT_TRUE (timeline.started);
        auto& monitor = timeline.addMonitor (512, 48000, 3.3);
        Phone phone;
        phone.jumpAt = 80;
        phone.jumpTo = 5000;
        timeline.play (phone, 149.0 * mode.packetDurationMs);
        EXPECT_EQ (monitor.underruns, 0) << mode.name;
        EXPECT_EQ (r.rx->getStatus().packetsLost, 0) << mode.name;
        EXPECT_TRUE (r.logged ("Sequence jumped from 80 to 5000; resynchronised")) << mode.name;
    }
}

TEST (LiveMicConcealment, LowModeWithJitterPlaysEveryPacket)
{
    // Every packet late by 0 to 20 ms: the reader's backlog bridges it, nothing is concealed.
    const auto& low = latencyModeFor ("low");
    Receiver r;
    Timeline timeline (r, low);
    ASSERT_TRUE (timeline.started);
    auto& monitor = timeline.addMonitor (512, 48000, 3.3);
    Phone phone;
    phone.packets = 400;
    for (std::uint32_t k = 2; k <= phone.packets; ++k)
        phone.delayMs[k] = static_cast<double> ((k * 7919) % 21);
    timeline.play (phone, 400.0 * low.packetDurationMs + 20);
    EXPECT_EQ (monitor.underruns, 0);
    const auto status = r.rx->getStatus();
    EXPECT_EQ (status.packetsLost, 0);
    EXPECT_EQ (status.packetsReceived, 400);
}

//==============================================================================
TEST (LiveMicConcealment, TheRemoteAudioChannelWakesTheWaitingLoop)
{
    // The test's clock, which only the test moves. The loop is asleep in its 100 ms wait;
    // then the remote session's audio channel opens a gap that the reader runs into 32 ms
    // later. The loop is woken once for it (without the wake it would sleep through it), and
    // on the clock it conceals on the deadline: not a step before, and before the reader
    // runs dry.
    const auto testThread = std::this_thread::get_id();
    std::atomic<std::uint64_t> nowNs { 5'000'000'000'000 };
    std::atomic<int> loopClockReads { 0 };
    Receiver r (true, {}, [&]
    {
        if (std::this_thread::get_id() != testThread)
            ++loopClockReads;
        return nowNs.load();
    });
    ASSERT_GT (r.start ("remote", ""), 0);
    MappedRing mapped (r.path);
    auto& h = mapped.header();
    const auto remote = [&] (std::uint32_t seq)
    {
        const auto bytes = corvale::test::makePacket (r.packet (seq, 960));
        r.rx->handlePacket (bytes.data(), bytes.size());
    };
    // Each pass of the loop reads the clock twice while nothing falls due.
    const auto loopPasses = [&] (int passes)
    {
        const int from = loopClockReads.load();
        return corvale::test::waitFor ([&] { return loopClockReads.load() >= from + 2 * passes; }, std::chrono::seconds (10));
    };

    std::uint32_t seq = 1;
    for (int gap = 0; gap < 4; ++gap)
    {
        for (int k = 0; k < 6; ++k)
            remote (seq++);
        const auto missing = seq++;
        const auto w = mapped.writeIndex();
        const auto label = "gap " + std::to_string (gap) + " at packet " + std::to_string (missing);

        // A reader with two blocks of 512 left: the third, 32 ms after its stamp, runs dry.
        const auto stampMs = nowNs.load() / msNs + 1;
        nowNs = stampMs * msNs;
        LiveMicReaderStamp stamp;
        stamp.readIndex = w - 518 - 512 - 100;
        stamp.heartbeatMs = stampMs;
        stamp.blockSize = 512;
        stamp.sampleRate = 48000;
        storeReaderStamp (h, stamp);
        const auto dryNs = stampMs * msNs + 32 * msNs;

        // Asleep in its plain wait, then the gap opens: the next packet comes without `missing`.
        ASSERT_TRUE (loopPasses (1)) << label;
        const auto wakes = r.rx->receiveLoopWakeUps();
        remote (seq++);
        ASSERT_TRUE (corvale::test::waitFor ([&] { return r.rx->receiveLoopWakeUps() > wakes; }, std::chrono::seconds (10)))
            << label << ": the loop was not woken";

        // The clock in steps of a quarter ms, each one seen by a whole pass of the loop.
        std::uint64_t concealedNs = 0;
        for (auto t = dryNs - 8 * msNs; t <= dryNs + 2 * msNs && concealedNs == 0; t += msNs / 4)
        {
            nowNs = t;
            ASSERT_TRUE (loopPasses (2)) << label;
            if (mapped.writeIndex() > w)
                concealedNs = t;
        }
        ASSERT_NE (concealedNs, 0u) << label << ": nothing concealed";
        EXPECT_EQ (r.rx->receiveLoopWakeUps(), wakes + 1) << label << ": one wake for the gap";
        EXPECT_GE (concealedNs + 6 * msNs, dryNs) << label << ": too early";
        EXPECT_LE (concealedNs + 4 * msNs, dryNs) << label << ": not ahead of the reader";
        EXPECT_EQ (r.rx->getStatus().packetsLost, gap + 1) << label;
    }
}
} // namespace
