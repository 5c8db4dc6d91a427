// The receiver driven through its packet path with a clock of the test's own; the ring
// is read back from the file, as the plug-in would see it.
#include "LiveMicReceiverFixture.h"
#include "shared/LiveMicLatencyModes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include <sys/stat.h>

using namespace corvale;
using corvale::test::makePacket;
using corvale::test::PacketSpec;
namespace fs = std::filesystem;

namespace
{
using corvale::test::phone;
using corvale::test::Receiver;

//==============================================================================
TEST (LiveMicJitterBuffer, PacketSequencesInEveryMode)
{
    // Each kind alters one packet: a bit flipped in the session id, the generation raised by one
    // or set to 0, format 2, version 1 (the short header), no samples with the long header cut
    // short, or version 1 with no samples.
    enum Kind { good, otherSession, otherGeneration, generationZero, unknownFormat, shortHeader, truncatedLongHeader, emptyPayload };
    struct Step
    {
        std::uint32_t seq;
        Kind kind = good;
    };
    struct Expect
    {
        std::string written;
        // packetsLost and packetsReceived come from getStatus; droppedPackets is checked against
        // the frame count at offset 56; ringPacketsReceived is the count at offset 96.
        int packetsLost, droppedPackets, packetsReceived, ringPacketsReceived;
    };
    struct Row
    {
        const char* name;
        std::vector<Step> steps;
        Expect all;
        // Named modes replace `all` with their own outcome; in stable and remote the gap is still
        // waiting when the steps end, so only the packets before it are written.
        std::map<std::string, Expect> byMode = {};
    };

    // The two duplicate rows differ in the count at 56: a second 3 while 3 is still queued drops
    // nothing, but a second 2 after 2 was written counts one packet's frames there. A gap from 2
    // to 8 is filled with five concealed packets, while a jump from 2 to 100 starts again at 100
    // with nothing concealed.
    const std::vector<Row> rows = {
        { "in order", { { 1 }, { 2 }, { 3 }, { 4 }, { 5 }, { 6 } }, { "1 2 3 4 5 6", 0, 0, 6, 6 } },
        { "reordered", { { 1 }, { 3 }, { 2 }, { 4 } }, { "1 2 3 4", 0, 0, 4, 4 } },
        { "duplicate of a queued packet", { { 1 }, { 3 }, { 3 }, { 2 } }, { "1 2 3", 0, 0, 4, 4 } },
        { "duplicate of a written packet", { { 1 }, { 2 }, { 2 }, { 3 } }, { "1 2 3", 0, 1, 3, 4 } },
        { "one lost",
          { { 9 }, { 10 }, { 12 }, { 13 }, { 14 }, { 15 } },
          { "9 10 - 12 13 14 15", 1, 1, 6, 6 },
          { { "stable", { "9 10", 0, 0, 6, 6 } }, { "remote", { "9 10", 0, 0, 6, 6 } } } },
        { "late after its concealment",
          { { 1 }, { 2 }, { 3 }, { 5 }, { 6 }, { 7 }, { 8 }, { 4 } },
          { "1 2 3 - 5 6 7 8", 1, 2, 7, 8 },
          { { "stable", { "1 2 3 4 5 6 7 8", 0, 0, 8, 8 } }, { "remote", { "1 2 3 4 5 6 7 8", 0, 0, 8, 8 } } } },
        { "other session", { { 1 }, { 2, otherSession }, { 2 } }, { "1 2", 0, 0, 2, 2 } },
        { "other generation", { { 1 }, { 2, otherGeneration }, { 2 } }, { "1 2", 0, 0, 2, 2 } },
        { "generation 0 is not checked", { { 1 }, { 2, generationZero } }, { "1 2", 0, 0, 2, 2 } },
        { "unknown format", { { 1 }, { 2, unknownFormat }, { 2 } }, { "1 2", 0, 0, 2, 3 } },
        { "short header", { { 1, shortHeader }, { 2, shortHeader } }, { "1 2", 0, 0, 2, 2 } },
        { "truncated long header", { { 1 }, { 2, truncatedLongHeader }, { 2 } }, { "1 2", 0, 0, 2, 2 } },
        { "39 bytes: counted, nothing written", { { 1 }, { 2, emptyPayload }, { 2 } }, { "1 2", 0, 0, 2, 3 } },
        { "jump the buffer can conceal",
          { { 1 }, { 2 }, { 8 }, { 9 }, { 10 }, { 11 } },
          { "1 2 - - - - - 8 9 10 11", 5, 5, 6, 6 },
          { { "stable", { "1 2", 0, 0, 6, 6 } }, { "remote", { "1 2", 0, 0, 6, 6 } } } },
        { "jump beyond the buffer resynchronises",
          { { 1 }, { 2 }, { 100 }, { 101 }, { 102 }, { 103 }, { 104 }, { 105 } },
          { "1 2 100 101 102 103 104 105", 0, 0, 8, 8 } },
    };

    // A fresh Receiver for each row and mode, so every counter and the ring start at zero.
    for (const auto& row : rows)
        for (const auto& latency : latencyModes)
        {
            const std::string mode = latency.name;
            // Frames per packet for the mode at 48 kHz, for example 960 in balanced (20 ms × 48).
            const auto frames = static_cast<std::size_t> (latency.packetFrames (48000));
            Receiver r;
            ASSERT_GT (r.start (mode), 0);
            // A plug-in reading keeps the engine from trimming, so droppedFrames is only the buffer's.
            r.poke<std::uint64_t> (160, r.clockNs / 1'000'000);
            for (const auto& step : row.steps)
            {
                auto spec = r.packet (step.seq, frames);
                switch (step.kind)
                {
                    case good: break;
                    // Flipping the lowest bit of one character keeps the id's length but makes it
                    // another session's.
                    case otherSession: spec.sessionId[3] ^= 1; break;
                    case otherGeneration: spec.generation += 1; break;
                    case generationZero: spec.generation = 0; break;
                    case unknownFormat: spec.format = 2; break;
                    case shortHeader: spec.version = 1; break;
                    case truncatedLongHeader: spec.samples.clear(); break;
                    case emptyPayload: spec.version = 1; spec.samples.clear(); break;
                }
                auto bytes = makePacket (spec);
                // The long-header packet without samples is cut to 72 bytes; its row expects it to
                // be neither written nor counted in either count.
                if (step.kind == truncatedLongHeader)
                    bytes.resize (72);
                r.sendBytes (bytes);
                r.advanceMs (5);
            }

            const auto found = row.byMode.find (mode);
            // Rows without an entry for this mode fall back to the outcome shared by all modes.
            const auto& expect = found != row.byMode.end() ? found->second : row.all;
            const auto status = r.rx->getStatus();
            const auto label = std::string (row.name) + " / " + mode;
            EXPECT_EQ (r.written (frames), expect.written) << label;
            EXPECT_EQ (status.packetsLost, expect.packetsLost) << label;
            // The value at offset 56 counts frames, so the expected packets are scaled by the
            // mode's frames per packet.
            EXPECT_EQ (r.field<std::uint64_t> (56), expect.droppedPackets * frames) << label;
            EXPECT_EQ (status.packetsReceived, expect.packetsReceived) << label;
            EXPECT_EQ (r.field<std::uint64_t> (96), static_cast<std::uint64_t> (expect.ringPacketsReceived)) << label;
        }
}

TEST (LiveMicJitterBuffer, LogsWhatItDrops)
{
    Receiver r;
    r.start();
    auto stale = r.packet (1, 960);
    stale.sessionId = "ffffffff-ffff-4f";
    for (int i = 0; i < 10; ++i)
        r.send (stale);
    // Ten stale packets from the phone give only eight log lines, so a flood of them does not fill
    // the log.
    EXPECT_EQ (r.logCount ("Ignoring stale Live Mic UDP packet: seq=1"), 8u) << "logged for the first 8 only";

    auto unknown = r.packet (1, 960);
    unknown.format = 7;
    r.send (unknown);
    EXPECT_TRUE (r.logged ("WARNING: Unsupported packet format 7"));
    // 38 bytes is one below the 39-byte minimum the warning names.
    r.sendBytes (std::vector<std::uint8_t> (38, 0));
    EXPECT_TRUE (r.logged ("WARNING: Packet too small (38 bytes), need 39 min"));

    r.send (r.packet (1, 960));
    // The payload is 960 frames of four-byte samples: 960 × 4 = 3,840 bytes.
    EXPECT_TRUE (r.logged ("Packet #1: seq=1 format=1 payload=3840B level="));
    EXPECT_TRUE (r.logged ("generation=" + std::to_string (r.rx->currentGeneration())));
}

//==============================================================================
TEST (LiveMicSources, OnlyThePhoneThatOpenedTheSessionFeedsIt)
{
    Receiver r;
    // A packet before any session exists is dropped and changes no count.
    r.send (r.packet (1, 960)); // no session yet
    r.start();
    auto stale = r.packet (1, 960);
    stale.sessionId = "ffffffff-ffff-4f";
    // From another address, even a stale packet is dropped without a log line, unlike the phone's
    // stale packets in LogsWhatItDrops.
    r.send (stale, "10.77.0.3");
    r.send (r.packet (1, 960), "10.77.0.3");
    r.sendBytes (std::vector<std::uint8_t> (10, 0), "10.99.0.2"); // junk from a neighbour is not even logged
    EXPECT_EQ (r.logCount ("WARNING"), 0u);
    EXPECT_EQ (r.logCount ("Ignoring"), 0u);
    EXPECT_EQ (r.field<std::uint64_t> (96), 0u);
    // The state stays "starting" until the first packet from the session's own address arrives.
    EXPECT_EQ (r.rx->getStatus().state, "starting");

    r.send (r.packet (1, 960));
    EXPECT_EQ (r.field<std::uint64_t> (96), 1u);
    EXPECT_EQ (r.rx->getStatus().state, "streaming");
}

TEST (LiveMicSources, ASessionWithoutAnAddressTakesNoDatagrams)
{
    Receiver r;
    // A session started with an empty source takes no datagrams at all, not even one whose source
    // is also empty.
    ASSERT_GT (r.start ("remote", ""), 0);
    r.send (r.packet (1, 960), "");
    r.send (r.packet (1, 960), phone);
    EXPECT_EQ (r.field<std::uint64_t> (96), 0u);

    const auto bytes = makePacket (r.packet (1, 960)); // the remote session's data channel
    // handlePacket carries no source address, and through it the same packet is counted and its
    // 960 frames are written.
    r.rx->handlePacket (bytes.data(), bytes.size());
    EXPECT_EQ (r.field<std::uint64_t> (96), 1u);
    EXPECT_EQ (r.field<std::uint64_t> (40), 960u);
}

//==============================================================================
TEST (LiveMicSessions, StartChecksAndLatencyModes)
{
    Receiver r;
    struct Refused
    {
        int rate, channels, bits;
    };
    // Only 48 kHz mono at 16 or 24 bits is accepted in this test; each refused start returns -1
    // and leaves the state idle.
    for (const auto& c : { Refused { 44100, 1, 16 }, Refused { 48000, 2, 16 }, Refused { 48000, 1, 20 }, Refused { 48000, 1, 32 } })
        EXPECT_EQ (r.rx->startSession ("id", c.rate, c.channels, c.bits, "low", "wifi_lan", phone), -1) << c.rate << c.channels << c.bits;
    EXPECT_EQ (r.rx->getStatus().state, "idle");

    struct Mode
    {
        const char* text;
        int packetMs, targetMs, minMs, maxMs, ringMs, safetyMs;
        int packetFrames, targetFrames, targetPackets, maxPackets, estimatedMs;
    };
    // The figures fit estimatedMs = target + ring + safety + packet; for example, balanced gives
    // 80 + 25 + 20 + 20 = 145. maxPackets is max/packet and targetPackets rounds down, so low
    // gives 35/10 → 3. "Low" gets balanced's figures, which shows that names are matched exactly.
    const Mode modes[] = {
        { "remote", 20, 120, 80, 400, 25, 20, 960, 5760, 6, 20, 185 },
        { "low", 10, 35, 20, 80, 15, 15, 480, 1680, 3, 8, 75 },
        { "stable", 30, 180, 100, 300, 50, 40, 1440, 8640, 6, 10, 300 },
        { "balanced", 20, 80, 50, 160, 25, 20, 960, 3840, 4, 8, 145 },
        { "Low", 20, 80, 50, 160, 25, 20, 960, 3840, 4, 8, 145 },
    };
    // A new mode needs its figures written here, not read back from the table under test.
    for (const auto& product : latencyModes)
        EXPECT_TRUE (std::any_of (std::begin (modes), std::end (modes), [&] (const Mode& m) { return std::string_view (m.text) == product.name; }))
            << product.name << " has no row of figures here";
    // Each start without a stop in between must still return the UDP port and raise the generation
    // by exactly one.
    for (const auto& m : modes)
    {
        const auto mode = latencyModeFor (m.text);
        EXPECT_EQ (mode.packetFrames (48000), m.packetFrames) << m.text;
        EXPECT_EQ (mode.targetFrames (48000), m.targetFrames) << m.text;
        EXPECT_EQ (mode.targetPackets(), m.targetPackets) << m.text;
        EXPECT_EQ (mode.maxPackets(), m.maxPackets) << m.text;
        EXPECT_EQ (mode.estimatedLatencyMs(), m.estimatedMs) << m.text;

        const auto before = r.rx->currentGeneration();
        ASSERT_EQ (r.rx->startSession (generateUuidV4(), 48000, 1, 24, m.text, "phone_hotspot", phone), r.rx->getUdpPort());
        EXPECT_EQ (r.rx->currentGeneration(), before + 1);
        const auto s = r.rx->getStatus();
        EXPECT_EQ (s.latencyMode, m.text);
        EXPECT_EQ (s.bitDepth, 24);
        EXPECT_EQ (s.packetDurationMs, m.packetMs) << m.text;
        EXPECT_EQ (s.jitterBufferTargetMs, m.targetMs) << m.text;
        EXPECT_EQ (s.jitterBufferMinMs, m.minMs) << m.text;
        EXPECT_EQ (s.jitterBufferMaxMs, m.maxMs) << m.text;
        EXPECT_EQ (s.sharedMemoryTargetMs, m.ringMs) << m.text;
        EXPECT_EQ (s.pluginSafetyBufferMs, m.safetyMs) << m.text;
        // Right after a start nothing is buffered, so the estimate is only the packet duration.
        EXPECT_EQ (s.estimatedLatencyMs, m.packetMs) << "an empty ring right after the start";
        // The engine's header carries the packet ms at 124, the target frames at 128 and the
        // safety margin in frames at 132; for example, balanced 20 ms × 48 = 960.
        EXPECT_EQ (r.field<std::uint32_t> (124), static_cast<std::uint32_t> (m.packetMs)) << m.text;
        EXPECT_EQ (r.field<std::uint32_t> (128), static_cast<std::uint32_t> (m.targetFrames)) << m.text;
        EXPECT_EQ (r.field<std::uint32_t> (132), static_cast<std::uint32_t> (m.safetyMs * 48)) << m.text;
        // Offset 8 of the header mirrors the current generation.
        EXPECT_EQ (r.field<std::uint64_t> (8), r.rx->currentGeneration());
    }

}

TEST (LiveMicSessions, StatusBeforeAndDuringASession)
{
    Receiver r;
    auto s = r.rx->getStatus();
    EXPECT_EQ (s.state, "idle");
    EXPECT_EQ (s.sessionId, "");
    EXPECT_EQ (s.jitterBufferMaxMs, 150);
    EXPECT_EQ (s.sharedMemoryTargetMs, 20);
    EXPECT_EQ (s.estimatedLatencyMs, 0);
    EXPECT_EQ (s.activeRoute, "unknown");
    EXPECT_TRUE (s.ipcValid);
    EXPECT_EQ (s.ipcVersion, 3u);
    // 192,240 bytes = a 240-byte header + 48,000 four-byte samples, one second at 48 kHz.
    EXPECT_EQ (s.ipcFileSize, 192240u);
    EXPECT_EQ (s.ipcExpectedSize, 192240u);

    r.start();
    // Seven sequence numbers with one missing, 20 ms apart, so the session has seen seven packets'
    // worth of frames.
    for (std::uint32_t seq : { 1, 2, 4, 5, 6, 7 }) // 3 is lost and concealed
    {
        r.send (r.packet (seq, 960));
        r.advanceMs (20);
    }
    s = r.rx->getStatus();
    EXPECT_EQ (s.state, "streaming");
    EXPECT_EQ (s.startedBy, "android");
    EXPECT_EQ (s.activeRoute, "wifi_lan");
    EXPECT_EQ (s.packetsReceived, 6);
    EXPECT_EQ (s.packetsLost, 1);
    // The loss is compared with the fraction 1/7, not with 100/7.
    EXPECT_FLOAT_EQ (s.packetLossPercent, 1.0f / 7.0f);
    EXPECT_EQ (s.framesWritten, 7u * 960u);
    EXPECT_EQ (s.jitterMs, 0) << "packets came exactly 20 ms apart";
    // The clock moved 20 ms after the last send, so the last packet is 20 ms old.
    EXPECT_EQ (s.lastPacketAgeMs, 20);
    // No plug-in reads, so the status trims the backlog to the ring target (1,200 frames = 25 ms).
    EXPECT_EQ (s.sharedMemoryFillMs, 25);
    // The estimate is ring fill 25 + packet 20.
    EXPECT_EQ (s.estimatedLatencyMs, 25 + 20);

    // A plug-in monitoring at 512 samples and 48 kHz with 30 ms in its own buffer.
    r.poke<std::uint32_t> (136, 30);
    r.poke<std::uint32_t> (140, 512);
    r.poke<std::uint32_t> (144, 48000);
    // The plug-in's heartbeat at 160 is set 100 ms in the past, which still counts as reading.
    r.poke<std::uint64_t> (160, r.clockNs / 1'000'000 - 100);
    s = r.rx->getStatus();
    EXPECT_TRUE (s.pluginReadActive);
    EXPECT_EQ (s.lastReadAgeMs, 100u);
    // The estimate is plug-in fill 30 + packet 20 + block 512/48,000 s, about 10.67 ms, which
    // comes out as 10 ms.
    EXPECT_EQ (s.estimatedLatencyMs, 30 + 20 + 10);
}

TEST (LiveMicSessions, StatusFiguresFromAnyPluginFieldsStayBounded)
{
    // The plug-in's fields of the ring header, as any local process may leave them: every
    // figure the status derives from them stays within what it can be (the ring's one
    // second, a block of at most 8,192 frames at 8 to 384 kHz), and never wraps.
    Receiver r;
    r.start();
    for (std::uint32_t seq = 0; seq < 5; ++seq)
        r.send (r.packet (seq, 960));
    // The test clock in milliseconds, the unit of the heartbeat field at 160.
    const std::uint64_t nowMs = r.clockNs / 1'000'000;
    constexpr std::uint32_t all32 = 0xFFFFFFFF;
    struct Case
    {
        const char* name;
        std::uint32_t fillMs, block, rate;
        std::uint64_t heartbeatMs;
        int estimatedMs, reportedFillMs;
        bool reading;
        std::uint64_t readAgeMs;
    };
    // Plug-in fill is capped at the ring's 1,000 ms, so 1,000 + 20 = 1,020. A block of 8,192
    // frames at 8 kHz adds 1,024 ms, and at 384 kHz it adds 21 ms. A block or rate out of range
    // adds nothing. A heartbeat in the future counts as age 0 and reading, while one 1,500 ms old
    // is not reading, though its fill 10 + 20 + block 10 still gives 40.
    const Case cases[] = {
        // estimated = max(ring fill 0, plug-in fill) + packet 20 + host block ms
        { "512 samples at 48 kHz, 30 ms buffered", 30, 512, 48000, nowMs - 100, 60, 30, true, 100 },
        { "a fill that overflowed the sum", 0x7FFFFFFF, 0, 48000, nowMs, 1020, 1000, true, 0 },
        { "every field at its largest", all32, all32, all32, ~0ull, 1020, 1000, true, 0 },
        { "largest block at the slowest rate", 0, 8192, 8000, nowMs, 20 + 1024, 0, true, 0 },
        { "8,192 frames at 384 kHz", 0, 8192, 384000, nowMs, 20 + 21, 0, true, 0 },
        { "a block over 8,192 frames", 0, 8193, 48000, nowMs, 20, 0, true, 0 },
        { "a rate above 384 kHz", 0, 8192, 384001, nowMs, 20, 0, true, 0 },
        { "a rate below 8 kHz", 0, 512, 7999, nowMs, 20, 0, true, 0 },
        { "a rate of 1 Hz", 0, 512, 1, nowMs, 20, 0, true, 0 },
        { "a heartbeat from the future", 10, 512, 48000, nowMs + 60'000, 40, 10, true, 0 },
        { "a heartbeat 1,500 ms old", 10, 512, 48000, nowMs - 1500, 40, 10, false, 1500 },
    };
    for (const auto& c : cases)
    {
        // Setting the reader position at 48 to the writer's empties the ring, so only the
        // plug-in's fields drive the estimate.
        r.poke<std::uint64_t> (48, r.field<std::uint64_t> (40)); // read up to the writer
        r.poke<std::uint32_t> (136, c.fillMs);
        r.poke<std::uint32_t> (140, c.block);
        r.poke<std::uint32_t> (144, c.rate);
        r.poke<std::uint64_t> (160, c.heartbeatMs);
        const auto s = r.rx->getStatus();
        EXPECT_EQ (s.estimatedLatencyMs, c.estimatedMs) << c.name;
        EXPECT_EQ (s.pluginBufferFillMs, c.reportedFillMs) << c.name;
        EXPECT_EQ (s.pluginReadActive, c.reading) << c.name;
        EXPECT_EQ (s.lastReadAgeMs, c.readAgeMs) << c.name;
        EXPECT_EQ (s.state, "streaming") << c.name;
    }
}

TEST (LiveMicSessions, TimeOuts)
{
    {
        Receiver r;
        r.start();
        // 3,000 ms without a first packet still counts as starting; one more millisecond times the
        // session out.
        r.advanceMs (3000);
        EXPECT_EQ (r.rx->getStatus().state, "starting");
        r.advanceMs (1);
        const auto s = r.rx->getStatus();
        EXPECT_EQ (s.state, "timed_out");
        EXPECT_EQ (s.stopReason, "packet_timeout");
        EXPECT_EQ (s.stoppedBy, "engine");
        EXPECT_FALSE (s.active);
        EXPECT_EQ (r.field<std::uint8_t> (32), 0);
    }
    {
        Receiver r;
        r.start();
        // The packets arrive, but no heartbeat is ever sent, so the heartbeat deadline runs from
        // the start: 8,000 ms passes and 8,001 ms times out.
        for (std::uint32_t seq = 1; seq <= 8; ++seq)
        {
            r.advanceMs (1000);
            r.send (r.packet (seq, 960));
        }
        EXPECT_EQ (r.rx->getStatus().state, "streaming") << "8,000 ms without a heartbeat is not yet a time-out";
        r.advanceMs (1);
        EXPECT_EQ (r.rx->getStatus().stopReason, "heartbeat_timeout");
        r.send (r.packet (9, 960));
        // 8 × 960 frames were written before the time-out, and packet 9 adds none.
        EXPECT_EQ (r.rx->getStatus().framesWritten, 8u * 960u) << "a timed-out session takes no packets";
    }
    {
        Receiver r;
        r.start();
        const auto generation = r.rx->currentGeneration();
        std::uint32_t seq = 1;
        const auto streamFor = [&] (int ms)
        {
            for (int t = 0; t < ms; t += 500)
            {
                r.advanceMs (500);
                r.send (r.packet (seq++, 960));
            }
        };
        // The heartbeat with the current generation at 5,000 ms moves the deadline to 13,000 ms.
        // After 8,000 more ms the session still streams, and one millisecond later it times out
        // even though a previous-generation heartbeat arrived at 13,000 ms.
        streamFor (5000);
        r.rx->heartbeat (r.sessionId, generation, "android");
        r.rx->heartbeat (r.sessionId, generation - 1, "android"); // a previous generation changes nothing
        r.rx->heartbeat (r.sessionId.substr (0, 16), generation, "android");
        streamFor (8000);
        EXPECT_EQ (r.rx->getStatus().state, "streaming");
        r.rx->heartbeat (r.sessionId, generation - 1, "android");
        r.advanceMs (1);
        EXPECT_EQ (r.rx->getStatus().stopReason, "heartbeat_timeout");
    }
}

TEST (LiveMicSessions, StopsAndRestarts)
{
    Receiver r;
    // A stop with no session sets the state and who stopped it, but logs no "Session stopped.".
    r.rx->stopSession ("plugin", "user_stop");
    auto s = r.rx->getStatus();
    EXPECT_EQ (s.state, "stopped");
    EXPECT_EQ (s.stoppedBy, "plugin");
    EXPECT_FALSE (r.logged ("Session stopped."));

    r.start();
    const auto firstSession = r.sessionId;
    const auto firstGeneration = r.rx->currentGeneration();
    r.send (r.packet (1, 960));
    r.send (r.packet (2, 960));
    r.rx->stopSession ("android", "user_stop");
    EXPECT_TRUE (r.logged ("Session stopped."));
    EXPECT_EQ (r.field<std::uint8_t> (32), 0);
    // A stop clears the live flag at 32 and sets the float at 120 to -100.
    EXPECT_EQ (r.field<float> (120), -100.0f);
    EXPECT_EQ (r.field<std::uint64_t> (40), 1920u) << "positions stay until the next start";
    s = r.rx->getStatus();
    EXPECT_EQ (s.sessionId, firstSession);
    EXPECT_EQ (s.packetsReceived, 2);

    // Built before the restart, this packet keeps the first session's id and generation.
    auto old = r.packet (3, 960);
    r.start();
    EXPECT_EQ (r.rx->currentGeneration(), firstGeneration + 1);
    // The new start resets the writer position at 40 and raises the live flag again.
    EXPECT_EQ (r.field<std::uint64_t> (40), 0u);
    EXPECT_EQ (r.field<std::uint8_t> (32), 1);
    r.send (old); // the first session's id and generation
    old.sessionId = r.sessionId.substr (0, 16);
    r.send (old); // the new id, the old generation
    // Neither an old id nor an old generation gets a packet into the new session.
    EXPECT_EQ (r.field<std::uint64_t> (96), 0u);
    EXPECT_EQ (r.rx->getStatus().packetsReceived, 0);

    r.rx.reset();
    // The file can still be read here because the fixture's scratch folder outlives rx.
    EXPECT_EQ (r.field<std::uint8_t> (32), 0) << "an engine that shuts down lowers the flag";
}

//==============================================================================
TEST (LiveMicRingFile, CreatedMappedAndAdoptedOnlyWhenItIsTheEngines)
{
    {
        Receiver r;
        EXPECT_EQ (fs::file_size (r.path), 192240u);
        EXPECT_TRUE (r.logged ("Shared memory initialized: " + r.path.string() + " (192240 bytes, version 3)"));
        const auto before = r.logCount();
        // A second ensureSharedMemory on a ring already mapped writes nothing to the log.
        r.rx->ensureSharedMemory();
        EXPECT_EQ (r.logCount(), before);
        EXPECT_EQ (r.field<std::uint64_t> (8) & 0xFFFF, 0u) << "the generation base has its low 16 bits clear";
        EXPECT_NE (r.field<std::uint64_t> (8), 0u);
    }

    // What a restarted engine finds at the path: its own file is taken as it is (the samples
    // left alone); anything else is replaced by a new file, never followed or cut.
    const struct
    {
        const char* name;
        std::size_t size;
        fs::perms mode;
        bool link;
        bool adopted;
    } cases[] = {
        { "the engine's own file", 192240, fs::perms::owner_read | fs::perms::owner_write, false, true },
        { "a longer file", 200'000, fs::perms::owner_read | fs::perms::owner_write, false, false },
        { "a shorter file", 4096, fs::perms::owner_read | fs::perms::owner_write, false, false },
        { "a file others can read", 192240, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, false, false },
        { "a file without access", 192240, fs::perms::none, false, false },
        { "a link to a file of the right size", 192240, fs::perms::owner_read | fs::perms::owner_write, true, false },
    };
    // Of these cases only the owner-only regular file of exactly 192,240 bytes keeps its inode;
    // every other case gets a new file in its place.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const corvale::test::ScratchFolder scratch { "corvale-found" };
        const auto path = scratch.path() / "LiveMicRingBuffer";
        const auto found = c.link ? scratch.path() / "target" : path;
        {
            std::ofstream out (found, std::ios::binary);
            const std::vector<char> bytes (c.size, 0x11);
            out.write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
        }
        fs::permissions (found, c.mode);
        if (c.link)
            fs::create_symlink (found, path);
        // lstat reads the path itself and not a link's target, so the inode compared is the one at
        // the path.
        struct stat was {};
        ASSERT_EQ (::lstat (path.c_str(), &was), 0);

        Receiver r (true, path);
        struct stat now {};
        ASSERT_EQ (::lstat (path.c_str(), &now), 0);
        EXPECT_EQ (now.st_ino == was.st_ino, c.adopted) << "the same file, or a new one in its place";
        EXPECT_TRUE (r.rx->getStatus().ipcValid);
        EXPECT_TRUE (fs::is_regular_file (fs::symlink_status (path)));
        EXPECT_EQ (fs::file_size (path), 192240u);
        EXPECT_EQ (fs::symlink_status (path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        // Byte 1000 lies in the samples past the 240-byte header: an adopted file keeps its 0x11
        // fill, while a new file has zeros there.
        EXPECT_EQ (r.field<std::uint8_t> (1000), c.adopted ? 0x11 : 0x00) << "ring samples of an adopted file are left alone";
        if (c.link)
        {
            EXPECT_EQ (fs::file_size (found), c.size) << "the link's target is left alone";
        }
        // Adopted or remade, the ring takes a packet's 960 frames.
        r.start();
        r.send (r.packet (0, 960));
        EXPECT_EQ (r.field<std::uint64_t> (40), 960u);
    }

    {
        const corvale::test::ScratchFolder scratch { "corvale-bad" };
        const auto& dir = scratch.path();
        // A plain file named Corvale blocks the folder, so the ring cannot be made.
        std::ofstream (dir / "Corvale").put ('x'); // a file where the folder should be
        Receiver r (true, dir / "Corvale" / "LiveMicRingBuffer");
        EXPECT_TRUE (r.logged ("ERROR: Failed to map shared memory!"));
        EXPECT_FALSE (r.rx->getStatus().ipcValid);
        LiveMicReceiver::StartRefusal refusal = LiveMicReceiver::StartRefusal::none;
        // A start without a ring is refused with -1 and reports ringFailed through the optional
        // out parameter.
        EXPECT_EQ (r.rx->startSession (generateUuidV4(), 48000, 1, 16, "balanced", "wifi_lan", phone, &refusal), -1);
        EXPECT_EQ (refusal, LiveMicReceiver::StartRefusal::ringFailed);
    }
}

namespace
{
void writeCopy (const fs::path& path, std::size_t size, char fill)
{
    // The file is made owner-only like the engine's own, so only its size and its identity differ
    // from the engine's ring.
    std::ofstream (path, std::ios::binary) << std::string (size, fill);
    fs::permissions (path, fs::perms::owner_read | fs::perms::owner_write);
}
} // namespace

// Another process of the user cuts the ring file short or grows it (every later load or store
// past a cut end would raise SIGBUS), puts another file or a link in its place, removes it or
// changes its mode. Whichever pass of the engine comes next lets the old view go untouched and
// makes the file again, with the running session's header back in it.
TEST (LiveMicRingFile, ARingNoLongerAsMadeIsLetGoBeforeAnyReadAndMadeAgain)
{
    // Each damage is applied after four packets, followed by one pass that touches the ring, with
    // a fresh receiver for every pair.
    struct Damage
    {
        const char* name;
        std::function<void (const fs::path&)> apply;
    };
    const Damage damages[] = {
        { "cut to nothing", [] (const fs::path& p) { fs::resize_file (p, 0); } },
        { "cut inside the header", [] (const fs::path& p) { fs::resize_file (p, 100); } },
        { "cut inside the samples", [] (const fs::path& p) { fs::resize_file (p, 100'000); } },
        { "grown in place", [] (const fs::path& p) { fs::resize_file (p, 1 << 20); } },
        { "replaced", [] (const fs::path& p)
          {
              // Same size and same mode, but a new inode at the path.
              writeCopy (p.string() + ".new", 192240, '\x55');
              fs::rename (p.string() + ".new", p);
          } },
        { "a longer file renamed over it", [] (const fs::path& p)
          {
              writeCopy (p.string() + ".new", 1 << 20, '\x55');
              fs::rename (p.string() + ".new", p);
          } },
        { "a link to a same-size copy", [] (const fs::path& p)
          {
              fs::copy_file (p, p.string() + ".copy");
              fs::remove (p);
              fs::create_symlink (p.string() + ".copy", p);
          } },
        { "a link to /dev/zero", [] (const fs::path& p)
          {
              fs::remove (p);
              fs::create_symlink ("/dev/zero", p);
          } },
        { "a link to a FIFO", [] (const fs::path& p)
          {
              // An ASSERT inside the lambda only returns from the lambda, so the pass still runs
              // if mkfifo fails.
              ASSERT_EQ (::mkfifo ((p.string() + ".fifo").c_str(), 0600), 0);
              fs::remove (p);
              fs::create_symlink (p.string() + ".fifo", p);
          } },
        { "mode 000", [] (const fs::path& p) { fs::permissions (p, fs::perms::none); } },
        { "removed", [] (const fs::path& p) { fs::remove (p); } },
    };
    struct Pass
    {
        const char* name;
        bool endsSession;
        std::function<void (Receiver&, std::uint32_t& seq)> run;
    };
    const Pass passes[] = {
        { "status snapshot", false, [] (Receiver& r, std::uint32_t&) { (void) r.rx->getStatus(); } },
        { "packet", false, [] (Receiver& r, std::uint32_t& seq) { r.send (r.packet (seq++, 960)); } },
        { "stop", true, [] (Receiver& r, std::uint32_t&) { r.rx->stopSession ("plugin", "user_stop"); } },
    };

    for (const auto& damage : damages)
        for (const auto& pass : passes)
        {
            SCOPED_TRACE (std::string (damage.name) + ", then a " + pass.name);
            Receiver r;
            ASSERT_GT (r.start(), 0);
            std::uint32_t seq = 0;
            while (seq < 4)
                r.send (r.packet (seq++, 960));

            damage.apply (r.path);
            pass.run (r, seq);

            // Whatever the damage, the pass that comes next must have noticed it and remade the
            // file before reading from it.
            EXPECT_TRUE (r.logged ("WARNING: The live-mic ring file was cut short, replaced or changed; making it again"));
            ASSERT_TRUE (fs::is_regular_file (fs::symlink_status (r.path)));
            ASSERT_EQ (fs::file_size (r.path), 192240u);
            EXPECT_EQ (fs::symlink_status (r.path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
            const auto bytes = r.ring();
            EXPECT_EQ (std::string (bytes.begin(), bytes.begin() + 4), "CVLM");
            EXPECT_EQ (r.field<std::uint64_t> (8), r.rx->currentGeneration());
            EXPECT_TRUE (r.rx->getStatus().ipcValid);
            // A stop pass ends the session, so the remade header has the live flag down.
            EXPECT_EQ (r.field<std::uint8_t> (32), pass.endsSession ? 0 : 1) << "the live flag";
            if (pass.endsSession)
                continue;
            // After a pass that did not stop the session, the next packet must land in the new
            // file.
            r.send (r.packet (seq, 960));
            EXPECT_GT (r.field<std::uint64_t> (40), 0u) << "the session goes on in the new file";
            EXPECT_EQ (r.rx->getStatus().state, "streaming");
        }
}

// Words written over the header while a session streams: the next packet's pass puts back
// every field the engine writes, so the plug-in's gate (magic, version, sample rate, live
// flag) and its reading target are right again at once.
TEST (LiveMicRingFile, WordsOverTheHeaderAreUndoneByTheNextPass)
{
    Receiver r;
    ASSERT_GT (r.start ("stable"), 0);
    for (std::uint32_t seq = 0; seq < 4; ++seq)
        r.send (r.packet (seq, 1440));
    const auto before = r.ring();
    // A fixed seed makes the header garbage the same on every run; all 30 eight-byte words of the
    // 240-byte header are overwritten.
    std::mt19937_64 random (7);
    for (std::size_t offset = 0; offset < 240; offset += 8)
        r.poke<std::uint64_t> (offset, random());

    r.send (r.packet (4, 1440));
    const auto after = r.ring();
    EXPECT_EQ (std::string (after.begin(), after.begin() + 4), "CVLM");
    EXPECT_EQ (r.field<std::uint32_t> (4), 3u);
    EXPECT_EQ (r.field<std::uint64_t> (8), r.rx->currentGeneration());
    EXPECT_EQ (r.field<std::uint32_t> (16), 48000u);
    EXPECT_EQ (r.field<std::uint8_t> (32), 1);
    // The writer position comes from the engine's own count and not from the overwritten word: 5
    // packets × 1,440 frames.
    EXPECT_EQ (r.field<std::uint64_t> (40), 5u * 1440) << "the writer goes on where it was";
    // Stable's target is 180 ms × 48 = 8,640 frames, and its safety margin is 40 ms × 48 = 1,920
    // frames.
    EXPECT_EQ (r.field<std::uint32_t> (128), 8640u);
    EXPECT_EQ (r.field<std::uint32_t> (132), 40u * 48);
    // The route text starts at byte 208 and is zero-terminated.
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (after.data() + 208)), "wifi_lan");
    EXPECT_TRUE (r.rx->getStatus().ipcValid);
    EXPECT_EQ (r.rx->getStatus().state, "streaming");
    EXPECT_EQ (before.size(), after.size());
}

TEST (LiveMicRingFile, ARingThatCouldNotBeMadeIsTriedAgainAtTheNextStart)
{
    // What a full disk does to the first try, with a folder in the file's place instead.
    const corvale::test::ScratchFolder scratch { "corvale-retry" };
    const auto path = scratch.path() / "Corvale" / "LiveMicRingBuffer";
    // A folder at the file's path makes the first mapping fail.
    fs::create_directories (path);
    Receiver r (true, path);
    EXPECT_TRUE (r.logged ("ERROR: Failed to map shared memory!"));
    EXPECT_FALSE (r.rx->getStatus().ipcValid);
    // Without a ring the start is refused and the state stays idle.
    EXPECT_EQ (r.start(), -1);
    EXPECT_EQ (r.rx->getStatus().state, "idle") << "a refused start changes nothing";

    // With the folder gone, the next start tries to make the ring again, and this time it
    // succeeds.
    fs::remove (path);
    ASSERT_GT (r.start(), 0);
    EXPECT_TRUE (r.logged ("Shared memory initialized: " + path.string()));
    EXPECT_TRUE (r.rx->getStatus().ipcValid);
    r.send (r.packet (0, 960));
    EXPECT_EQ (r.field<std::uint64_t> (40), 960u);
}

// A ring that cannot be made again while a session runs (here a folder put in its place) is
// tried again once a second, without a new start, and gets the session's header back.
TEST (LiveMicRingFile, ARemakeThatFailsIsTriedAgainEverySecondWhileTheSessionRuns)
{
    Receiver r;
    ASSERT_GT (r.start(), 0);
    std::uint32_t seq = 0;
    r.send (r.packet (seq++, 960));
    // A folder in the ring's place makes the next pass's attempt to remake it fail.
    fs::remove (r.path);
    fs::create_directory (r.path);

    r.send (r.packet (seq++, 960));
    EXPECT_TRUE (r.logged ("ERROR: Failed to map shared memory!"));
    EXPECT_FALSE (r.rx->getStatus().ipcValid);
    // The folder is removed so that a retry would succeed; the clock decides whether one is made.
    fs::remove (r.path);

    r.advanceMs (500);
    r.send (r.packet (seq++, 960));
    // At 500 ms no retry has run, so no file exists and the error is still logged only once.
    EXPECT_FALSE (fs::exists (r.path)) << "not before a second has passed";
    EXPECT_EQ (r.logCount ("ERROR: Failed to map shared memory!"), 1u);

    // 500 + 600 = 1,100 ms since the failed attempt, past the one-second wait, so this packet's
    // pass remakes the ring.
    r.advanceMs (600);
    r.send (r.packet (seq++, 960));
    ASSERT_TRUE (fs::is_regular_file (r.path));
    EXPECT_TRUE (r.rx->getStatus().ipcValid);
    EXPECT_EQ (r.field<std::uint8_t> (32), 1) << "the session's header is back";
    EXPECT_EQ (r.field<std::uint64_t> (8), r.rx->currentGeneration());
    EXPECT_EQ (r.rx->getStatus().state, "streaming");
    r.send (r.packet (seq++, 960));
    EXPECT_GT (r.field<std::uint64_t> (40), 0u);
}
} // namespace
