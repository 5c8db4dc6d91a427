#pragma once

// What a monitoring plug-in instance stamps into the live-mic ring header, and when the
// reader it describes runs dry. The engine conceals a missing packet just before that
// moment; the plug-in instances judge by the same prediction whose stamp the header shows,
// so that it always shows the instance that runs dry first. Plain C++ without allocation,
// locks or system calls: the plug-in runs it on the audio thread.

#include "shared/LiveMicRingLayout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvale
{
// A heartbeat this old means nobody reads.
inline constexpr std::uint64_t pluginReadTimeoutMs = 1500;
// The engine conceals a missing packet this long before the block of the header's reader that
// would run dry: its receive thread is not a real-time one. Its wait rounds up to whole ms, so
// the silence lands 4 to 5 ms ahead.
inline constexpr std::uint64_t concealLeadNs = 5'000'000;
// The host block sizes and rates a stamp can carry; any other counts as no stamp at all.
inline constexpr std::uint32_t maxStampBlockSize = 8192;
inline constexpr std::uint32_t minStampSampleRate = 8000;
inline constexpr std::uint32_t maxStampSampleRate = 384000;

// A block size and rate as any local process may have left them in the header: only these
// are a reader's pace at all.
constexpr bool isPlausibleReaderPace (std::uint32_t blockSize, std::uint32_t sampleRate)
{
    return blockSize >= 1 && blockSize <= maxStampBlockSize && sampleRate >= minStampSampleRate
           && sampleRate <= maxStampSampleRate;
}

// One instance after one of its blocks: where it had read to, the backlog it saw in ms, its
// host's block size and rate, and when (monotonic ms).
struct LiveMicReaderStamp
{
    std::uint64_t readIndex = 0;
    std::uint64_t heartbeatMs = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t fillMs = 0;

    bool operator== (const LiveMicReaderStamp& other) const
    {
        return readIndex == other.readIndex && heartbeatMs == other.heartbeatMs && blockSize == other.blockSize
               && sampleRate == other.sampleRate && fillMs == other.fillMs;
    }
    bool operator!= (const LiveMicReaderStamp& other) const { return ! (*this == other); }
};

// A heartbeat from the future (any local process can write the header) counts as now.
inline std::uint64_t liveMicHeartbeatAgeMs (std::uint64_t heartbeatMs, std::uint64_t nowMs)
{
    return nowMs > heartbeatMs ? nowMs - heartbeatMs : 0;
}

// Somebody reads: a heartbeat younger than the time-out.
inline bool liveMicHeartbeatIsRecent (std::uint64_t heartbeatMs, std::uint64_t nowMs)
{
    return heartbeatMs != 0 && liveMicHeartbeatAgeMs (heartbeatMs, nowMs) < pluginReadTimeoutMs;
}

inline bool liveMicStampIsUsable (const LiveMicReaderStamp& stamp, std::uint64_t nowMs)
{
    return liveMicHeartbeatIsRecent (stamp.heartbeatMs, nowMs) && isPlausibleReaderPace (stamp.blockSize, stamp.sampleRate);
}

inline double liveMicStampBlockNs (const LiveMicReaderStamp& stamp)
{
    return stamp.sampleRate != 0 ? stamp.blockSize * 1e9 / stamp.sampleRate : 0.0;
}

// The reader's blocks follow its stamp every blockSize / sampleRate seconds; each reads
// blockSize x 48000 / sampleRate frames and starts only with its resampler's headroom on top.
// The first block that would find fewer frames than that before writeIndex starts at the
// returned monotonic ns. Nothing without a usable stamp of the last 1,500 ms.
inline std::optional<std::uint64_t> liveMicReaderRunsDryAtNs (const LiveMicReaderStamp& stamp, std::uint64_t writeIndex,
                                                              std::uint64_t nowNs)
{
    // The monitor's own pace; its position is a whole frame, hence one more. Counted on the
    // safe side, a block too early rather than one too late.
    constexpr double fastestRead = 1.0 + liveMicRing::readerMaxDriftError;
    constexpr std::uint64_t nsPerMs = 1'000'000;

    const auto nowMs = nowNs / nsPerMs;
    if (! liveMicStampIsUsable (stamp, nowMs))
        return std::nullopt;

    const double framesPerBlock = stamp.blockSize * static_cast<double> (liveMicRing::sampleRate) / stamp.sampleRate;
    const double need = std::ceil (framesPerBlock * liveMicRing::readerBlockHeadroom) + liveMicRing::readerExtraFrames + 1.0;
    const double backlog = writeIndex > stamp.readIndex ? static_cast<double> (writeIndex - stamp.readIndex) : 0.0;
    const double blocksLeft = backlog < need ? 0.0 : std::floor ((backlog - need) / (framesPerBlock * fastestRead)) + 1.0;

    // Nothing lies further ahead than the ring's length.
    const auto stampedNs = std::min (stamp.heartbeatMs, nowMs) * nsPerMs;
    const double ahead = std::min ((blocksLeft + 1.0) * liveMicStampBlockNs (stamp), static_cast<double> (liveMicRing::lengthNs));
    return stampedNs + static_cast<std::uint64_t> (ahead);
}

// Older than two of the blocks of the instance that stored it, and the heartbeat's whole
// ms: that instance has missed a block (switched off, gone, or its host stalls).
inline bool liveMicStampAgedOut (const LiveMicReaderStamp& stamp, std::uint64_t nowNs)
{
    const auto nowMs = nowNs / 1'000'000;
    if (! liveMicStampIsUsable (stamp, nowMs))
        return true;
    const auto ageNs = nowNs - std::min (stamp.heartbeatMs, nowMs) * 1'000'000;
    return static_cast<double> (ageNs) > 2.0 * liveMicStampBlockNs (stamp) + 1e6;
}

// Whether an instance stores its stamp `mine` after a block, over the stamp `current` the
// header holds: when the header holds no usable stamp, when it holds this instance's own last
// stamp (`lastStored`: the header keeps following the reader it shows), when this instance
// runs dry before the header's reader would, or when the header's stamp has aged out. Both
// are judged by the same writeIndex and clock.
inline bool shouldStoreReaderStamp (const LiveMicReaderStamp& mine, const LiveMicReaderStamp& current,
                                    const LiveMicReaderStamp* lastStored, std::uint64_t writeIndex, std::uint64_t nowNs)
{
    const auto currentDry = liveMicReaderRunsDryAtNs (current, writeIndex, nowNs);
    if (! currentDry)
        return true;
    const auto mineDry = liveMicReaderRunsDryAtNs (mine, writeIndex, nowNs);
    // A host the engine cannot follow never covers one it can.
    if (! mineDry)
        return false;
    if (lastStored != nullptr && current == *lastStored)
        return true;
    return *mineDry < *currentDry || liveMicStampAgedOut (current, nowNs);
}

// The stamp's stores, in this order: the heartbeat last. The engine loads the heartbeat
// first, so a stamp it reads while another is being stored pairs an older time with a newer
// position: that reader looks closer to running dry, never further.
inline constexpr int readerStampFields = 5;

inline void storeReaderStampField (liveMicRing::Header& h, const LiveMicReaderStamp& stamp, int field)
{
    namespace ring = liveMicRing;
    switch (field)
    {
        case 0: ring::store (h.readIndex, stamp.readIndex); break;
        case 1: ring::store (h.pluginBufferFillMs, stamp.fillMs); break;
        case 2: ring::store (h.hostBlockSize, stamp.blockSize); break;
        case 3: ring::store (h.hostSampleRate, stamp.sampleRate); break;
        default: ring::store (h.pluginHeartbeatMs, stamp.heartbeatMs); break;
    }
}

inline void storeReaderStamp (liveMicRing::Header& h, const LiveMicReaderStamp& stamp)
{
    for (int field = 0; field < readerStampFields; ++field)
        storeReaderStampField (h, stamp, field);
}

// One pass over the stamp in the engine's order: the heartbeat first, the position after the
// block size and rate. afterLoad gets each field's offset (tests interleave stores there).
template <typename AfterLoad>
LiveMicReaderStamp loadReaderStampOnce (const liveMicRing::Header& h, AfterLoad&& afterLoad)
{
    namespace ring = liveMicRing;
    LiveMicReaderStamp stamp;
    stamp.heartbeatMs = ring::load (h.pluginHeartbeatMs);
    afterLoad (offsetof (ring::Header, pluginHeartbeatMs));
    stamp.blockSize = ring::load (h.hostBlockSize);
    afterLoad (offsetof (ring::Header, hostBlockSize));
    stamp.sampleRate = ring::load (h.hostSampleRate);
    afterLoad (offsetof (ring::Header, hostSampleRate));
    stamp.readIndex = ring::load (h.readIndex);
    afterLoad (offsetof (ring::Header, readIndex));
    stamp.fillMs = ring::load (h.pluginBufferFillMs);
    afterLoad (offsetof (ring::Header, pluginBufferFillMs));
    return stamp;
}

// The stamp as one instance stored it: two passes that agree. Instances in other processes
// store whenever their blocks end, so a pass can catch one halfway; with stores landing
// every time (they take nanoseconds, blocks milliseconds) the last pass stands.
template <typename AfterLoad>
LiveMicReaderStamp loadReaderStamp (const liveMicRing::Header& h, AfterLoad&& afterLoad)
{
    auto stamp = loadReaderStampOnce (h, afterLoad);
    for (int pass = 0; pass < 3; ++pass)
    {
        const auto again = loadReaderStampOnce (h, afterLoad);
        if (again == stamp)
            break;
        stamp = again;
    }
    return stamp;
}

inline LiveMicReaderStamp loadReaderStamp (const liveMicRing::Header& h)
{
    return loadReaderStamp (h, [] (std::size_t) {});
}
} // namespace corvale
