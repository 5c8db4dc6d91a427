// The ring file byte by byte, read at the offsets the plug-in reads, not through the struct.
#include "engine/links/LiveMicRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace corvale;

namespace
{
struct RingBytes
{
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t> (liveMicRing::fileSize, 0xAB);
    LiveMicRingWriter writer;
    std::vector<std::size_t> stores;

    RingBytes()
    {
        writer.attach (bytes.data());
        writer.storeObserver = [this] (std::size_t offset) { stores.push_back (offset); };
    }

    template <typename T>
    T at (std::size_t offset) const
    {
        T value;
        std::memcpy (&value, bytes.data() + offset, sizeof (T));
        return value;
    }
    std::uint32_t u32 (std::size_t offset) const { return at<std::uint32_t> (offset); }
    std::uint64_t u64 (std::size_t offset) const { return at<std::uint64_t> (offset); }
    float f32 (std::size_t offset) const { return at<float> (offset); }
    float sample (std::uint64_t slot) const { return f32 (240 + 4 * slot); }

    template <typename T>
    void poke (std::size_t offset, T value) { std::memcpy (bytes.data() + offset, &value, sizeof (T)); }

    bool zero (std::size_t from, std::size_t to) const
    {
        for (auto i = from; i < to; ++i)
            if (bytes[i] != 0)
                return false;
        return true;
    }
};

const LiveMicRingWriter::TrimSettings balanced { 960, 25 }; // limit 1,200 frames

TEST (LiveMicRing, HeaderOfANewFile)
{
    RingBytes ring;
    ring.writer.initialise (0x1234567800000000ull);

    EXPECT_EQ (std::memcmp (ring.bytes.data(), "CVLM", 4), 0);
    EXPECT_EQ (ring.u64 (8), 0x1234567800000000ull);
    EXPECT_TRUE (ring.zero (32, 120)); // live flag, padding, writeIndex .. lastWriteMs
    EXPECT_EQ (ring.f32 (120), -100.0f);
    EXPECT_TRUE (ring.zero (148, 240));
    const std::pair<std::size_t, std::uint32_t> words[] = {
        { 4, 3 }, { 16, 48000 }, { 20, 1 }, { 24, 0 }, { 28, 48000 },
        { 124, 20 }, { 128, 3840 }, { 132, 960 }, { 136, 0 }, { 140, 0 }, { 144, 48000 },
    };
    for (const auto& [offset, value] : words)
        EXPECT_EQ (ring.u32 (offset), value) << "at byte " << offset;
    EXPECT_EQ (ring.bytes[240], 0xAB) << "the samples are not touched";
    EXPECT_EQ (ring.stores.back(), 4u) << "version is written last";
}

TEST (LiveMicRing, SessionStartWritesInOrderWithTheLiveFlagLast)
{
    RingBytes ring;
    ring.writer.initialise (1);
    // What a previous session and a reading plug-in left behind.
    for (std::size_t offset = 40; offset < 120; offset += 8)
        ring.poke<std::uint64_t> (offset, 777);
    for (std::size_t offset = 152; offset < 208; offset += 8)
        ring.poke<std::uint64_t> (offset, 555);
    ring.poke<float> (120, -3.0f);
    ring.poke<std::uint32_t> (136, 40);
    ring.poke<std::uint32_t> (140, 512);
    ring.poke<std::uint32_t> (144, 44100);
    std::memset (ring.bytes.data() + 208, 'x', 32);
    ring.stores.clear();

    LiveMicRingWriter::SessionSettings settings;
    settings.generation = 2;
    settings.packetDurationMs = 30;
    settings.targetLatencyFrames = 8640;
    settings.safetyFrames = 40 * 48;
    settings.route = "phone_hotspot";
    ring.writer.startSession (settings);

    const std::vector<std::size_t> order = { 32, 8, 16, 20, 124, 128, 132, 208,      // flag down, parameters, route
                                             40, 48, 56, 64, 72, 80, 88, 96, 104,    // positions and counters
                                             120, 112, 136, 140, 144,                // levels and host fields
                                             152, 160, 168, 176, 184, 192, 200, 32 }; // times, then the flag up
    EXPECT_EQ (ring.stores, order);

    EXPECT_EQ (ring.bytes[32], 1);
    EXPECT_EQ (ring.u64 (8), 2u);
    EXPECT_EQ (ring.u32 (124), 30u);
    EXPECT_EQ (ring.u32 (128), 8640u);
    EXPECT_EQ (ring.u32 (132), 1920u);
    EXPECT_TRUE (ring.zero (40, 120));
    EXPECT_EQ (ring.f32 (120), -100.0f);
    EXPECT_EQ (ring.u32 (136), 0u);
    EXPECT_EQ (ring.u32 (140), 0u);
    EXPECT_EQ (ring.u32 (144), 48000u);
    EXPECT_TRUE (ring.zero (152, 208));
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (ring.bytes.data() + 208)), "phone_hotspot");
    EXPECT_TRUE (ring.zero (208 + 13, 240));

    settings.route = std::string (40, 'r');
    ring.writer.startSession (settings);
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (ring.bytes.data() + 208)), std::string (31, 'r'));
    EXPECT_EQ (ring.bytes[239], 0);
}

TEST (LiveMicRing, BlocksLandInTheirSlotsBeforeTheIndexMoves)
{
    RingBytes ring;
    ring.writer.initialise (1);
    ring.writer.startSession ({});
    ring.stores.clear();

    const float block[] = { 0.5f, -0.5f, 1.5f, -2.0f, std::nanf ("") };
    const auto result = ring.writer.writeBlock (block, 5, balanced, 7'000'000'123);
    EXPECT_EQ (ring.sample (0), 0.5f);
    EXPECT_EQ (ring.sample (1), -0.5f);
    EXPECT_EQ (ring.sample (2), 1.0f);
    EXPECT_EQ (ring.sample (3), -1.0f);
    EXPECT_EQ (ring.sample (4), 0.0f) << "NaN never reaches the plug-in";
    EXPECT_EQ (ring.u64 (40), 5u);
    EXPECT_EQ (ring.u64 (80), 5u);
    EXPECT_EQ (ring.u64 (112), 7000u);
    EXPECT_EQ (ring.u64 (168), 7'000'000'123u);
    const float rms = static_cast<float> (20.0 * std::log10 (std::sqrt ((0.25 + 0.25 + 1 + 1) / 5.0)));
    EXPECT_FLOAT_EQ (ring.f32 (120), rms);
    EXPECT_FLOAT_EQ (result.rmsDb, rms);
    EXPECT_FLOAT_EQ (result.peakDb, 0.0f);
    EXPECT_EQ (ring.stores.front(), 40u) << "writeIndex is the first header store after the samples";

    ring.writer.writeBlock (nullptr, 3, balanced, 8'000'000'000);
    EXPECT_EQ (ring.u64 (40), 8u);
    EXPECT_EQ (ring.f32 (120), -100.0f) << "silence";
    EXPECT_EQ (ring.sample (5), 0.0f);

    // Frame 48,000 of a session is slot 0, 48,001 slot 1.
    ring.poke<std::uint64_t> (40, 47'999);
    ring.poke<std::uint64_t> (48, 47'999);
    const float wrap[] = { 0.1f, 0.2f, 0.3f };
    ring.writer.writeBlock (wrap, 3, balanced, 9'000'000'000);
    EXPECT_EQ (ring.sample (47'999), 0.1f);
    EXPECT_EQ (ring.sample (0), 0.2f);
    EXPECT_EQ (ring.sample (1), 0.3f);
    EXPECT_EQ (ring.u64 (40), 48'002u);
}

TEST (LiveMicRing, TrimAndOverflowRules)
{
    constexpr std::uint64_t now = 100'000;
    constexpr std::uint64_t none = ~0ull; // no plug-in heartbeat

    struct Case
    {
        const char* name;
        std::uint64_t w, r, n, heartbeatAge;
        std::uint64_t readAfter, dropped, lateDrops, overruns;
    };
    const Case cases[] = {
        // balanced: limit 1,200, margin 960, so a backlog above 2,160 frames is cut to 1,200
        { "backlog at the margin", 2160, 0, 960, none, 0, 0, 0, 0 },
        { "backlog past the margin", 2161, 0, 960, none, 961, 961, 1, 0 },
        { "plug-in reading", 5000, 0, 960, 1499, 0, 0, 0, 0 },
        { "plug-in heartbeat 1,500 ms old", 5000, 0, 960, 1500, 3800, 3800, 1, 0 },
        { "plug-in heartbeat from the future", 5000, 0, 960, 0ull - 5000, 0, 0, 0, 0 },
        { "reader ahead of the writer", 5000, 6000, 960, none, 6000, 0, 0, 0 },
        { "nearly full, plug-in reading", 47'000, 0, 960, 1000, 0, 0, 0, 0 },
        { "overflow while the plug-in reads", 47'100, 0, 960, 10, 45'900, 0, 1, 1 },
        { "overflow without a reader", 47'100, 0, 960, none, 45'900, 0, 1, 1 },
    };

    for (const auto& c : cases)
    {
        RingBytes ring;
        ring.writer.initialise (1);
        ring.writer.startSession ({});
        ring.poke<std::uint64_t> (40, c.w);
        ring.poke<std::uint64_t> (48, c.r);
        ring.poke<std::uint64_t> (160, c.heartbeatAge == none ? 0 : now - c.heartbeatAge);

        const auto result = ring.writer.trimSharedRingBacklog (c.w, c.n, balanced, now);
        EXPECT_EQ (ring.u64 (48), c.readAfter) << c.name;
        EXPECT_EQ (ring.u64 (56), c.dropped) << c.name;
        EXPECT_EQ (ring.u64 (152), c.lateDrops) << c.name;
        EXPECT_EQ (ring.u64 (64), c.overruns) << c.name;
        EXPECT_EQ (result.overrun, c.overruns == 1) << c.name;
        EXPECT_EQ (result.lateDrop, c.lateDrops == 1) << c.name;
    }
}

TEST (LiveMicRing, WritingABlockRunsTheTrimFirst)
{
    RingBytes ring;
    ring.writer.initialise (1);
    ring.writer.startSession ({});
    std::vector<float> packet (960, 0.25f);
    for (int i = 0; i < 3; ++i)
        ring.writer.writeBlock (packet.data(), packet.size(), balanced, 1'000'000'000);
    // 2,880 frames, nobody reading: the third block found 1,920 queued, below the margin.
    EXPECT_EQ (ring.u64 (48), 0u);
    ring.writer.writeBlock (packet.data(), packet.size(), balanced, 1'000'000'000);
    EXPECT_EQ (ring.u64 (48), 2880u - 1200u);
    EXPECT_EQ (ring.u64 (40), 3840u);
}

TEST (LiveMicRing, StatusTrimAndStop)
{
    RingBytes ring;
    ring.writer.initialise (1);
    ring.writer.startSession ({});
    ring.poke<std::uint64_t> (40, 3360); // limit 1,200 + margin 960 = 2,160
    EXPECT_TRUE (ring.writer.trimForStatus (balanced));
    EXPECT_EQ (ring.u64 (48), 3360u - 1200u);
    EXPECT_EQ (ring.u64 (152), 1u);
    EXPECT_FALSE (ring.writer.trimForStatus (balanced));

    ring.poke<float> (120, -6.0f);
    ring.poke<std::uint32_t> (136, 25);
    ring.writer.stop();
    EXPECT_EQ (ring.bytes[32], 0);
    EXPECT_EQ (ring.f32 (120), -100.0f);
    EXPECT_EQ (ring.u32 (136), 0u);
    EXPECT_EQ (ring.u64 (40), 3360u) << "positions stay until the next session";
}

LiveMicReaderStamp readerStamp (std::uint64_t read, std::uint64_t heartbeatMs, std::uint32_t block, std::uint32_t rate)
{
    LiveMicReaderStamp s;
    s.readIndex = read;
    s.heartbeatMs = heartbeatMs;
    s.blockSize = block;
    s.sampleRate = rate;
    return s;
}
} // namespace

TEST (LiveMicRing, AReaderStampAnyProcessCanWriteStaysBounded)
{
    // Whatever another local process leaves in the plug-in's fields, the time the engine
    // derives lies within the ring's one second of the stamp, or there is no reader at all.
    constexpr std::uint64_t nowMs = 9'000'000;
    constexpr std::uint64_t nowNs = nowMs * 1'000'000;
    struct Case
    {
        const char* name;
        LiveMicReaderStamp stamp;
        std::uint64_t writeIndex;
        bool reading;
    };
    const Case cases[] = {
        { "a 512-sample block at 48 kHz", readerStamp (1000, nowMs - 3, 512, 48000), 5000, true },
        { "largest block at the slowest rate", readerStamp (0, nowMs, 8192, 8000), 48000, true },
        { "one sample at the fastest rate", readerStamp (0, nowMs, 1, 384000), 48000, true },
        { "a block over 8,192 frames", readerStamp (0, nowMs, 8193, 48000), 48000, false },
        { "the largest block a field holds", readerStamp (0, nowMs, 0xFFFFFFFF, 1), 48000, false },
        { "a rate below 8 kHz", readerStamp (0, nowMs, 512, 7999), 48000, false },
        { "a rate above 384 kHz", readerStamp (0, nowMs, 1, 384001), 48000, false },
        { "the fastest rate a field holds", readerStamp (0, nowMs, 1, 0xFFFFFFFF), 48000, false },
        { "reader ahead of the writer", readerStamp (0xFFFFFFFFFFFFFFFF, nowMs, 512, 48000), 100, true },
        { "heartbeat from the future", readerStamp (0, 0xFFFFFFFFFFFFFFFF, 512, 48000), 48000, true },
        { "heartbeat 1,500 ms old", readerStamp (0, nowMs - 1500, 512, 48000), 48000, false },
        { "no heartbeat", readerStamp (0, 0, 512, 48000), 48000, false },
        { "no block size", readerStamp (0, nowMs, 0, 48000), 48000, false },
        { "no rate", readerStamp (0, nowMs, 512, 0), 48000, false },
    };
    for (const auto& c : cases)
    {
        const auto dry = liveMicReaderRunsDryAtNs (c.stamp, c.writeIndex, nowNs);
        ASSERT_EQ (dry.has_value(), c.reading) << c.name;
        if (! dry)
            continue;
        const auto stampedNs = std::min (c.stamp.heartbeatMs, nowMs) * 1'000'000;
        EXPECT_GT (*dry, stampedNs) << c.name;
        EXPECT_LE (*dry, stampedNs + 1'000'000'000) << c.name;
    }

    // The plain case, counted by hand: 4,000 frames ahead, 519 needed (the monitor's 518 and
    // one for its whole-frame position), at most 514.56 read a block: 7 blocks play, the 8th
    // runs dry.
    const auto dry = liveMicReaderRunsDryAtNs (cases[0].stamp, 5000, nowNs);
    EXPECT_EQ (*dry, (nowMs - 3) * 1'000'000 + static_cast<std::uint64_t> (8 * 512 * 1e9 / 48000));
}

TEST (LiveMicRing, AStampStoredWhileTheEngineLoadsItNeverMakesTheReaderLookFurtherFromDry)
{
    // A plug-in instance stores its stamp between the engine's loads of it, one field at a
    // time or all at once, at every point of the engine's reading. The engine's answer is the
    // old stamp's dry time (as a moment earlier) or one no later than the new stamp's: a
    // mixture can only make the reader look closer to running dry.
    constexpr std::uint64_t h0 = 1'000'000; // ms
    constexpr std::uint64_t w = 13'000;
    constexpr std::uint64_t nowNs = (h0 + 11) * 1'000'000;
    const auto stamp = [] (std::uint64_t read, std::uint64_t heartbeat, std::uint32_t block, std::uint32_t rate)
    {
        auto s = readerStamp (read, heartbeat, block, rate);
        s.fillMs = static_cast<std::uint32_t> ((w - read) / 48);
        return s;
    };
    const auto dryOf = [] (const LiveMicReaderStamp& s) { return *liveMicReaderRunsDryAtNs (s, w, nowNs); };
    struct Case
    {
        const char* name;
        LiveMicReaderStamp before, after;
    };
    const Case cases[] = {
        // 480 samples are 10 ms: one block later the same reader still runs dry at the same time.
        { "the same instance one block later", stamp (10'000, h0, 480, 48000), stamp (10'480, h0 + 10, 480, 48000) },
        { "another host's instance that runs dry first", stamp (10'000, h0, 512, 48000), stamp (11'100, h0 + 4, 128, 44100) },
    };
    // Stored the other way round (position first, time last) and loaded the other way round
    // too, the first case gives the old position a new time: a block late.
    ASSERT_EQ (dryOf (cases[0].before), dryOf (cases[0].after));
    ASSERT_EQ (dryOf (stamp (10'000, h0 + 10, 480, 48000)), dryOf (cases[0].after) + 10'000'000);
    ASSERT_LT (dryOf (cases[1].after), dryOf (cases[1].before));

    for (const auto& c : cases)
        for (int firstLoad = 0; firstLoad < 4 * readerStampFields; ++firstLoad)
            for (const int perLoad : { 1, 2, readerStampFields })
            {
                const auto label = std::string (c.name) + ", stores from load " + std::to_string (firstLoad) + ", "
                                   + std::to_string (perLoad) + " per load";
                RingBytes ring;
                ring.writer.initialise (1);
                ring.writer.startSession ({});
                ring.poke<std::uint64_t> (40, w);
                auto& h = *liveMicRing::headerAt (ring.bytes.data());
                storeReaderStamp (h, c.before);

                int loads = 0, stored = 0;
                const auto interleave = [&] (std::size_t)
                {
                    if (loads++ < firstLoad)
                        return;
                    for (int k = 0; k < perLoad && stored < readerStampFields; ++k)
                        storeReaderStampField (h, c.after, stored++);
                };
                ring.writer.loadObserver = interleave;
                const auto dry = ring.writer.readerRunsDryAtNs (nowNs);
                ASSERT_TRUE (dry.has_value()) << label;
                EXPECT_TRUE (*dry == dryOf (c.before) || *dry <= dryOf (c.after)) << label;

                // One pass alone: what it can catch halfway is an older time beside a newer
                // position, for the same instance never later than the new stamp.
                if (&c == &cases[0])
                {
                    storeReaderStamp (h, c.before);
                    loads = stored = 0;
                    const auto once = loadReaderStampOnce (h, interleave);
                    EXPECT_LE (dryOf (once), dryOf (c.after)) << label << ", one pass";
                }
            }
}

namespace
{
// The header bytes only the plug-in writes or both sides share (readIndex, the reader's
// stamp and counters, lateDropCount): the engine's heal leaves them to their own rules.
bool isReadersByte (std::size_t offset)
{
    const std::pair<std::size_t, std::size_t> shared[] = { { 48, 56 }, { 72, 80 }, { 88, 96 }, { 136, 148 }, { 152, 168 } };
    return std::any_of (std::begin (shared), std::end (shared), [offset] (const auto& range) { return offset >= range.first && offset < range.second; });
}

// Any local process of the user can write the header. Every field the engine writes is put
// back from what the engine last wrote, with a store only where a field differs, and the
// identity last; a header left alone costs no store at all.
TEST (LiveMicRing, WordsWrittenOverTheHeaderArePutBackFieldByField)
{
    RingBytes ring;
    ring.writer.initialise (0x4000);
    LiveMicRingWriter::SessionSettings settings;
    settings.generation = 0x4001;
    settings.packetDurationMs = 30;
    settings.targetLatencyFrames = 8640;
    settings.safetyFrames = 1920;
    settings.route = "wifi_lan";
    ring.writer.startSession (settings);
    const std::vector<float> block (960, 0.25f);
    ring.writer.writeBlock (block.data(), block.size(), balanced, 9'000'000'000);
    ring.writer.recordAcceptedPacket (1000, 9'000'000'000);
    ring.writer.recordPhoneTimes (1, 2, 3);
    ring.writer.addDroppedFrames (480);
    const auto healthy = ring.bytes;

    ring.stores.clear();
    ring.writer.restoreOwnFields();
    EXPECT_TRUE (ring.stores.empty()) << "nothing changed, nothing stored";

    std::mt19937_64 random (20240607);
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE (round);
        for (std::size_t offset = 0; offset < 240; offset += 8)
            ring.poke<std::uint64_t> (offset, random());
        const auto damaged = ring.bytes;
        ring.stores.clear();
        ring.writer.restoreOwnFields();
        for (std::size_t offset = 0; offset < 240; ++offset)
            ASSERT_EQ (ring.bytes[offset], isReadersByte (offset) ? damaged[offset] : healthy[offset]) << "at byte " << offset;
        ASSERT_GE (ring.stores.size(), 2u);
        EXPECT_EQ (ring.stores[ring.stores.size() - 2], 4u) << "version, then magic, last";
        EXPECT_EQ (ring.stores.back(), 0u);
    }

    // The session goes on where the engine was, not where the words said.
    ring.poke<std::uint64_t> (48, 960); // the reader is where it was, too
    const auto result = ring.writer.writeBlock (block.data(), block.size(), balanced, 9'020'000'000);
    EXPECT_EQ (result.writeIndex, 1920u);
    EXPECT_EQ (ring.u64 (80), 1920u);
    EXPECT_EQ (ring.sample (1919), 0.25f);
}
} // namespace
