/*
 * Keeps the engine's side of the shared live-mic ring file. Every header store goes through put,
 * count or putBytes, which write the mapped field, mirror the value into `own` at the same offset,
 * and report the offset to storeObserver. That mirror lets restoreOwnFields rewrite only the
 * fields another process changed. initialise and startSession order their stores for a reader that
 * checks magic, version and the live flag, and writeBlock trims the backlog, stores samples, then
 * moves writeIndex. attach with a mapping must come before any other call.
 */
#include "engine/links/LiveMicRing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvale
{
namespace ring = liveMicRing;

namespace
{
// Converts a linear amplitude to decibels as 20·log10; zero gives silentDb instead of minus
// infinity. Example: 0.5 gives about -6.02 dB.
float toDb (double linear)
{
    return linear > 0.0 ? static_cast<float> (20.0 * std::log10 (linear)) : ring::silentDb;
}

// Nobody reading: a backlog this far past the limit is trimmed back to it (20 ms, or one
// packet when packets are longer).
constexpr std::uint64_t minTrimMarginFrames = ring::sampleRate * 20 / 1000;

// NaN would poison the DAW's mix; the ring only ever holds values in [-1, 1].
float clampSample (float value)
{
    // Tested before clamping because every comparison with NaN is false, so std::clamp would hand
    // it back unchanged.
    if (std::isnan (value))
        return 0.0f;
    return std::clamp (value, -1.0f, 1.0f);
}
} // namespace

// The backlog limit in frames, never less than one packet; integer division truncates. Example at
// 48,000 Hz: the 25 ms default is 1,200 frames, more than the 960-frame packet default, so the
// limit is 1,200.
std::uint64_t LiveMicRingWriter::TrimSettings::limitFrames() const
{
    return std::max (packetFrames, ring::sampleRate * sharedMemoryTargetMs / 1000);
}

void LiveMicRingWriter::attach (void* fileBase)
{
    base = static_cast<char*> (fileBase);
    // With the mirror cleared, restoreOwnFields on the new mapping compares against zeros until
    // initialise or startSession stores real values.
    own = {};
}

template <typename T>
T& LiveMicRingWriter::ownCopyOf (T& field)
{
    // The field's byte offset from base picks the same field in `own`, so field must lie inside
    // the header at base.
    return *reinterpret_cast<T*> (reinterpret_cast<char*> (&own) + (reinterpret_cast<char*> (&field) - base));
}

void LiveMicRingWriter::observe (const void* field)
{
    if (storeObserver)
        storeObserver (static_cast<std::size_t> (static_cast<const char*> (field) - base));
}

template <typename T>
void LiveMicRingWriter::put (T& field, T value)
{
    // The file gets the value first, then the mirror, then the observer, so tests see offsets in
    // the order fields reach the file.
    ring::store (field, value);
    ownCopyOf (field) = value;
    observe (&field);
}

void LiveMicRingWriter::count (std::uint64_t& counter, std::uint64_t amount)
{
    ring::add (counter, amount);
    ownCopyOf (counter) += amount;
    observe (&counter);
}

void LiveMicRingWriter::putBytes (void* field, const void* bytes, std::size_t size)
{
    std::memcpy (field, bytes, size);
    std::memcpy (reinterpret_cast<char*> (&own) + (static_cast<char*> (field) - base), bytes, size);
    observe (field);
}

void LiveMicRingWriter::zero (std::size_t from, std::size_t to)
{
    // from and to are byte offsets used for both the file and `own`, so the header is taken to
    // start at base; no observer is told of zeroed ranges.
    std::memset (base + from, 0, to - from);
    std::memset (reinterpret_cast<char*> (&own) + from, 0, to - from);
}

void LiveMicRingWriter::initialise (std::uint64_t generation)
{
    auto& h = mutableHeader();
    put (h.generation, generation);
    put (h.capacityFrames, static_cast<std::uint32_t> (ring::capacityFrames));
    put (h.reserved, 0u);
    // The live flag stays lowered: a newly made file shows no running session.
    put (h.liveFlag, std::uint8_t { 0 });
    put (h.sampleRate, ring::sampleRate);
    put (h.channels, ring::channels);
    zero (offsetof (ring::Header, padding0), offsetof (ring::Header, rmsDb));
    put (h.rmsDb, ring::silentDb);
    put (h.packetDurationMs, 20u);
    put (h.targetLatencyFrames, 3840u);
    put (h.safetyFrames, 960u);
    put (h.pluginBufferFillMs, 0u);
    put (h.hostBlockSize, 0u);
    put (h.hostSampleRate, ring::sampleRate);
    zero (offsetof (ring::Header, padding1), ring::headerSize);
    // A reader takes the header as valid once magic and version are there, so they go last.
    putBytes (h.magic, ring::magic, sizeof (ring::magic));
    put (h.version, ring::version);
}

template <typename T>
void LiveMicRingWriter::heal (T& field)
{
    // Compared byte for byte, so a float with different bits, NaN included, is still restored; an
    // intact field causes no store and no observer call.
    const T expected = ownCopyOf (field);
    const T found = ring::load (field);
    if (std::memcmp (&found, &expected, sizeof (T)) != 0)
        put (field, expected);
}

void LiveMicRingWriter::healBytes (void* field, std::size_t size)
{
    const auto* expected = reinterpret_cast<const char*> (&own) + (static_cast<char*> (field) - base);
    if (std::memcmp (field, expected, size) != 0)
        putBytes (field, expected, size);
}

void LiveMicRingWriter::restoreOwnFields()
{
    auto& h = mutableHeader();
    // readIndex, underrunCount, framesRead, lateDropCount, pluginHeartbeatMs, pluginBufferFillMs,
    // hostBlockSize and hostSampleRate are in none of these lists, so they are never restored
    // here.
    for (auto* field : { &h.generation, &h.writeIndex, &h.droppedFrames, &h.overrunCount, &h.framesWritten, &h.packetsReceived,
                         &h.bytesReceived, &h.lastWriteMs, &h.lastWriteNs, &h.packetReceivedNs, &h.androidCaptureTimestampNs,
                         &h.androidPacketCreatedTimestampNs, &h.androidPacketSentTimestampNs })
        heal (*field);
    for (auto* field : { &h.channels, &h.reserved, &h.capacityFrames, &h.packetDurationMs, &h.targetLatencyFrames, &h.safetyFrames })
        heal (*field);
    heal (h.rmsDb);
    healBytes (h.padding0, sizeof (h.padding0));
    healBytes (h.padding1, sizeof (h.padding1));
    healBytes (h.routeType, sizeof (h.routeType));
    // What the reader's gate looks at comes last, the identity after everything else.
    heal (h.sampleRate);
    heal (h.liveFlag);
    heal (h.version);
    healBytes (h.magic, sizeof (h.magic));
}

void LiveMicRingWriter::startSession (const SessionSettings& s)
{
    auto& h = mutableHeader();
    put (h.liveFlag, std::uint8_t { 0 });
    put (h.generation, s.generation);
    put (h.sampleRate, ring::sampleRate);
    put (h.channels, ring::channels);
    put (h.packetDurationMs, s.packetDurationMs);
    put (h.targetLatencyFrames, s.targetLatencyFrames);
    put (h.safetyFrames, s.safetyFrames);

    char route[ring::routeTypeSize] = {};
    // At most routeTypeSize - 1 bytes go into a zeroed buffer, so the stored route always ends in
    // a NUL and a longer one is cut; storing the whole buffer clears the old route's tail.
    std::memcpy (route, s.route.data(), std::min (s.route.size(), ring::routeTypeSize - 1));
    putBytes (h.routeType, route, sizeof (route));

    // readIndex and writeIndex both go to zero, so the new session starts with nothing to read.
    for (auto* field : { &h.writeIndex, &h.readIndex, &h.droppedFrames, &h.overrunCount, &h.underrunCount,
                         &h.framesWritten, &h.framesRead, &h.packetsReceived, &h.bytesReceived })
        put (*field, std::uint64_t { 0 });
    put (h.rmsDb, ring::silentDb);
    put (h.lastWriteMs, std::uint64_t { 0 });
    put (h.pluginBufferFillMs, 0u);
    put (h.hostBlockSize, 0u);
    put (h.hostSampleRate, ring::sampleRate);
    for (auto* field : { &h.lateDropCount, &h.pluginHeartbeatMs, &h.lastWriteNs, &h.packetReceivedNs,
                         &h.androidCaptureTimestampNs, &h.androidPacketCreatedTimestampNs, &h.androidPacketSentTimestampNs })
        put (*field, std::uint64_t { 0 });
    put (h.liveFlag, std::uint8_t { 1 });
}

void LiveMicRingWriter::stop()
{
    auto& h = mutableHeader();
    // Indexes and counters keep their values after a stop.
    put (h.liveFlag, std::uint8_t { 0 });
    put (h.rmsDb, ring::silentDb);
    put (h.pluginBufferFillMs, 0u);
}

void LiveMicRingWriter::lowerLiveFlag()
{
    put (mutableHeader().liveFlag, std::uint8_t { 0 });
}

std::uint64_t LiveMicRingWriter::fillFrames() const
{
    const auto w = ring::load (header().writeIndex);
    const auto r = ring::load (header().readIndex);
    // A reader ahead gives 0 instead of a wrapped unsigned difference.
    return r > w ? 0 : w - r;
}

std::optional<std::uint64_t> LiveMicRingWriter::readerRunsDryAtNs (std::uint64_t nowNs) const
{
    // Each stamp field the load reads is reported to loadObserver by its offset.
    const auto stamp = loadReaderStamp (header(), [this] (std::size_t offset)
    {
        if (loadObserver)
            loadObserver (offset);
    });
    return liveMicReaderRunsDryAtNs (stamp, ring::load (header().writeIndex), nowNs);
}

bool LiveMicRingWriter::isPluginReading (std::uint64_t nowMs) const
{
    return liveMicHeartbeatIsRecent (ring::load (header().pluginHeartbeatMs), nowMs);
}

LiveMicRingWriter::TrimResult LiveMicRingWriter::trimSharedRingBacklog (std::uint64_t w, std::uint64_t n, const TrimSettings& settings,
                                                              std::uint64_t nowMs)
{
    auto& h = mutableHeader();
    TrimResult result;
    const auto r = ring::load (h.readIndex);
    const auto fill = r > w ? 0 : w - r;
    const auto limit = settings.limitFrames();
    // Reading from newRead keeps the newest limit frames before w; when w is not above limit,
    // newRead is w itself.
    const auto newRead = limit < w ? w - limit : w;

    // Writing n more frames would lap the reader, so the read position moves even while a plug-in
    // reads; this counts an overrun and a late drop but adds nothing to droppedFrames.
    if (fill + n > ring::capacityFrames)
    {
        put (h.readIndex, newRead);
        count (h.overrunCount, 1);
        count (h.lateDropCount, 1);
        result.overrun = result.lateDrop = true;
        return result;
    }

    // While a plug-in reads, the read position is its business.
    if (isPluginReading (nowMs))
        return result;
    const auto margin = std::max (settings.packetFrames, minTrimMarginFrames);
    const auto room = ring::capacityFrames - n;
    // Example with limit 1,200 and margin 960: w 10,000, r 2,000 gives fill 8,000, above at most
    // 2,160, so the read moves to 8,800 and 6,800 frames count as dropped. r < newRead keeps the
    // read position from moving back.
    if (fill > std::min (limit + margin, room) && r < newRead)
    {
        put (h.readIndex, newRead);
        count (h.droppedFrames, newRead - r);
        count (h.lateDropCount, 1);
        result.lateDrop = true;
    }
    return result;
}

LiveMicRingWriter::BlockResult LiveMicRingWriter::writeBlock (const float* samples, std::size_t n, const TrimSettings& settings,
                                                              std::uint64_t nowNs)
{
    auto& h = mutableHeader();
    BlockResult result;
    auto w = ring::load (h.writeIndex);
    result.writeIndex = w;
    // An empty block returns before any trim or store.
    if (n == 0)
        return result;

    result.trim = trimSharedRingBacklog (w, n, settings, nowNs / 1'000'000);

    auto* slots = ring::samplesAt (base);
    double peak = 0.0, sumOfSquares = 0.0;
    for (std::size_t i = 0; i < n; ++i, ++w)
    {
        // Not const: clang's __atomic_store takes its source through a non-const pointer.
        float value = samples != nullptr ? clampSample (samples[i]) : 0.0f;
        // Each slot is stored atomically so a reader never sees a torn float.
        __atomic_store (&slots[ring::slotOf (w)], &value, __ATOMIC_RELAXED);
        peak = std::max (peak, static_cast<double> (std::fabs (value)));
        sumOfSquares += static_cast<double> (value) * value;
    }

    // The samples are in place before the index that publishes them moves.
    put (h.writeIndex, w);
    // framesWritten is the absolute write index, a total since startSession zeroed both.
    put (h.framesWritten, w);
    // Example: samples 0.5 and -0.5 give a sum of squares 0.5, mean 0.25, RMS 0.5, about -6.02 dB;
    // all-zero input gives silentDb.
    result.rmsDb = sumOfSquares > 0.0 ? toDb (std::sqrt (sumOfSquares / static_cast<double> (n))) : ring::silentDb;
    result.peakDb = toDb (peak);
    put (h.rmsDb, result.rmsDb);
    put (h.lastWriteMs, nowNs / 1'000'000);
    put (h.lastWriteNs, nowNs);
    result.writeIndex = w;
    return result;
}

void LiveMicRingWriter::recordAcceptedPacket (std::size_t bytes, std::uint64_t nowNs)
{
    auto& h = mutableHeader();
    count (h.packetsReceived, 1);
    count (h.bytesReceived, bytes);
    put (h.packetReceivedNs, nowNs);
}

void LiveMicRingWriter::recordPhoneTimes (std::uint64_t captureNs, std::uint64_t createdNs, std::uint64_t sentNs)
{
    auto& h = mutableHeader();
    put (h.androidCaptureTimestampNs, captureNs);
    put (h.androidPacketCreatedTimestampNs, createdNs);
    put (h.androidPacketSentTimestampNs, sentNs);
}

void LiveMicRingWriter::addDroppedFrames (std::uint64_t frames)
{
    count (mutableHeader().droppedFrames, frames);
}

void LiveMicRingWriter::setLastWriteMs (std::uint64_t nowMs)
{
    put (mutableHeader().lastWriteMs, nowMs);
}

bool LiveMicRingWriter::trimForStatus (const TrimSettings& settings)
{
    auto& h = mutableHeader();
    const auto w = ring::load (h.writeIndex);
    const auto fill = fillFrames();
    const auto limit = settings.limitFrames();
    const auto margin = std::max (settings.packetFrames, minTrimMarginFrames);
    // No heartbeat is checked and no dropped frames are counted. w > limit keeps w - limit from
    // wrapping. Example: limit 1,200, margin 960, w 5,000, r 2,000 gives fill 3,000 > 2,160, so
    // the read moves to 3,800.
    if (fill > limit + margin && w > limit)
    {
        put (h.readIndex, w - limit);
        count (h.lateDropCount, 1);
        return true;
    }
    return false;
}
} // namespace corvale
