#pragma once

#include "shared/LiveMicReaderStamp.h"
#include "shared/LiveMicRingLayout.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvale
{
// The engine's writer rules for the live-mic ring file, over any mapped 192,240 bytes.
// Not thread-safe: the receiver calls it under its own mutex. Times are passed in, so the
// rules can be driven with any clock.
class LiveMicRingWriter
{
public:
    struct SessionSettings
    {
        std::uint64_t generation = 0;
        std::uint32_t packetDurationMs = 20;
        std::uint32_t targetLatencyFrames = 3840;
        std::uint32_t safetyFrames = 960;
        std::string route;
    };

    // What the trim rule works from: the latency mode's packet size and backlog target.
    struct TrimSettings
    {
        std::uint64_t packetFrames = 960;
        std::uint64_t sharedMemoryTargetMs = 25;
        std::uint64_t limitFrames() const;
    };

    struct TrimResult
    {
        bool overrun = false;
        bool lateDrop = false; // the read position was moved forward
    };

    struct BlockResult
    {
        TrimResult trim;
        float peakDb = liveMicRing::silentDb;
        float rmsDb = liveMicRing::silentDb;
        std::uint64_t writeIndex = 0;
    };

    // nullptr: nothing mapped; every call below except isMapped then needs a mapping. What
    // the engine wrote into the previous file is forgotten.
    void attach (void* fileBase);
    bool isMapped() const { return base != nullptr; }
    const liveMicRing::Header& header() const { return *liveMicRing::headerAt (base); }

    // The header of a newly mapped file; the samples are left as they are.
    void initialise (std::uint64_t generation);
    // Every header field the engine writes, as the engine last wrote it: whatever another
    // local process put there is put right (a store only where a field differs), never taken
    // as the session's. The fields the plug-in writes too are left to the rules that share them.
    void restoreOwnFields();
    // Resets the header for a new session, lowering the live flag first and raising it last.
    void startSession (const SessionSettings& settings);
    void stop();
    void lowerLiveFlag();

    // Makes room before n frames are written at writeIndex w.
    TrimResult trimSharedRingBacklog (std::uint64_t w, std::uint64_t n, const TrimSettings& settings, std::uint64_t nowMs);
    // Appends n frames (silence when samples is null), clamped to [-1, 1].
    BlockResult writeBlock (const float* samples, std::size_t n, const TrimSettings& settings, std::uint64_t nowNs);

    void recordAcceptedPacket (std::size_t bytes, std::uint64_t nowNs);
    void recordPhoneTimes (std::uint64_t captureNs, std::uint64_t createdNs, std::uint64_t sentNs);
    void addDroppedFrames (std::uint64_t frames);
    void setLastWriteMs (std::uint64_t nowMs);

    // Frames between the read and write positions, 0 when the reader is ahead.
    std::uint64_t fillFrames() const;
    // When the plug-in instance the header shows (the one that runs dry first), going on as
    // its stamp says, would start a block that needs frames beyond writeIndex (monotonic
    // ns); nothing when no plug-in reads.
    std::optional<std::uint64_t> readerRunsDryAtNs (std::uint64_t nowNs) const;
    // The trim rule's test: a plug-in heartbeat younger than 1,500 ms (one from the future is now).
    bool isPluginReading (std::uint64_t nowMs) const;
    // The status snapshot's trim when nobody reads; true when it moved the read position.
    bool trimForStatus (const TrimSettings& settings);

    // Tests watch the order of header stores through this, and interleave a plug-in's
    // stores with the loads of its stamp through loadObserver; offsets from the file start.
    std::function<void (std::size_t offset)> storeObserver;
    std::function<void (std::size_t offset)> loadObserver;

private:
    template <typename T>
    void put (T& field, T value);
    void count (std::uint64_t& counter, std::uint64_t amount);
    void putBytes (void* field, const void* bytes, std::size_t size);
    void zero (std::size_t from, std::size_t to);
    template <typename T>
    void heal (T& field);
    void healBytes (void* field, std::size_t size);
    template <typename T>
    T& ownCopyOf (T& field);
    void observe (const void* field);
    liveMicRing::Header& mutableHeader() { return *liveMicRing::headerAt (base); }

    char* base = nullptr;
    // What the engine last stored into each header field of the mapped file.
    liveMicRing::Header own {};
};
} // namespace corvale
