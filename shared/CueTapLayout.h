#pragma once

// The cue tap file that carries the host's audio, transport and tempo from one plug-in
// instance to the engine's cue streamer: a 48-byte header, then a ring of 64 slots, each one
// host block of at most 2048 stereo frames (interleaved 32-bit floats). Every field has one
// writer; the fields both sides read while the other writes go through the atomic helpers
// at the end. Plain C++ on purpose: the engine and the plug-in both include it.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvale::cuetap
{
// In the same folder as the live-mic ring, + 32 lowercase hex digits per instance.
inline constexpr char fileNamePrefix[] = "Cue-";

inline constexpr char magic[4] = { 'C', 'V', 'C', 'U' };
inline constexpr std::uint32_t version = 1;
inline constexpr std::size_t slotCount = 64;
inline constexpr std::size_t maxSlotFrames = 2048;

// Little-endian, naturally aligned. Writers: E = engine, P = plug-in.
struct Header
{
    char magic[4];              //  0 P, at creation
    std::uint32_t version;      //  4 P, at creation
    std::uint64_t readIndex;    //  8 E: slots consumed
    std::uint64_t writeIndex;   // 16 P: slots written
    std::uint64_t droppedBlocks; // 24 P (atomic add): blocks that found the ring full
    std::uint64_t enabledAtMs;  // 32 P: wall-clock ms of the last switch-on
    std::uint8_t enabled;       // 40 P: 1 while the instance streams its cue
    std::uint8_t padding0[3];   // 41
    float level;                // 44 P: cue gain
};

struct Slot
{
    std::int64_t timelineSample; //  0 P: host position of the block's first frame, -1 without one
    double ppq;                  //  8 P
    double bpm;                  // 16 P
    double sampleRate;           // 24 P
    std::uint64_t discontinuity; // 32 P: a change starts a new timing anchor
    std::int32_t frames;         // 40 P: 1..maxSlotFrames
    std::uint8_t isPlaying;      // 44 P
    std::uint8_t hasTimeline;    // 45 P
    std::uint8_t padding0[2];    // 46
    float samples[maxSlotFrames * 2]; // 48 P: left, right, left, ...
};

inline constexpr std::size_t headerBytes = sizeof (Header);
inline constexpr std::size_t slotBytes = sizeof (Slot);
inline constexpr std::size_t fileBytes = headerBytes + slotCount * slotBytes;

// Header offsets.
inline constexpr std::size_t magicOffset = offsetof (Header, magic);
inline constexpr std::size_t versionOffset = offsetof (Header, version);
inline constexpr std::size_t readIndexOffset = offsetof (Header, readIndex);
inline constexpr std::size_t writeIndexOffset = offsetof (Header, writeIndex);
inline constexpr std::size_t droppedBlocksOffset = offsetof (Header, droppedBlocks);
inline constexpr std::size_t enabledAtMsOffset = offsetof (Header, enabledAtMs);
inline constexpr std::size_t enabledOffset = offsetof (Header, enabled);
inline constexpr std::size_t levelOffset = offsetof (Header, level);

// Slot offsets, from the slot's start at slotOffset (index).
inline constexpr std::size_t slotTimelineSampleOffset = offsetof (Slot, timelineSample);
inline constexpr std::size_t slotPpqOffset = offsetof (Slot, ppq);
inline constexpr std::size_t slotBpmOffset = offsetof (Slot, bpm);
inline constexpr std::size_t slotSampleRateOffset = offsetof (Slot, sampleRate);
inline constexpr std::size_t slotDiscontinuityOffset = offsetof (Slot, discontinuity);
inline constexpr std::size_t slotFramesOffset = offsetof (Slot, frames);
inline constexpr std::size_t slotIsPlayingOffset = offsetof (Slot, isPlaying);
inline constexpr std::size_t slotHasTimelineOffset = offsetof (Slot, hasTimeline);
inline constexpr std::size_t slotSamplesOffset = offsetof (Slot, samples);

static_assert (headerBytes == 48);
static_assert (readIndexOffset == 8 && writeIndexOffset == 16 && droppedBlocksOffset == 24);
static_assert (enabledAtMsOffset == 32 && enabledOffset == 40 && levelOffset == 44);
static_assert (slotSampleRateOffset == 24 && slotFramesOffset == 40 && slotIsPlayingOffset == 44);
static_assert (slotHasTimelineOffset == 45 && slotSamplesOffset == 48);
static_assert (slotBytes == 16432 && fileBytes == 1051696);

// Slot k lives at index k mod 64.
inline std::size_t slotOffset (std::uint64_t index)
{
    return headerBytes + slotBytes * static_cast<std::size_t> (index & (slotCount - 1));
}

// Cross-process access: fields one side writes while the other reads go through these, never
// plain loads and stores.
inline std::uint64_t loadAcquire64 (const void* base, std::size_t offset)
{
    return __atomic_load_n (reinterpret_cast<const std::uint64_t*> (static_cast<const char*> (base) + offset), __ATOMIC_ACQUIRE);
}

inline void storeRelease64 (void* base, std::size_t offset, std::uint64_t value)
{
    __atomic_store_n (reinterpret_cast<std::uint64_t*> (static_cast<char*> (base) + offset), value, __ATOMIC_RELEASE);
}

inline std::uint8_t loadAcquire8 (const void* base, std::size_t offset)
{
    return __atomic_load_n (static_cast<const std::uint8_t*> (base) + offset, __ATOMIC_ACQUIRE);
}

inline float loadAcquireFloat (const void* base, std::size_t offset)
{
    const std::uint32_t bits = __atomic_load_n (reinterpret_cast<const std::uint32_t*> (static_cast<const char*> (base) + offset), __ATOMIC_ACQUIRE);
    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

inline void storeRelease8 (void* base, std::size_t offset, std::uint8_t value)
{
    __atomic_store_n (static_cast<std::uint8_t*> (base) + offset, value, __ATOMIC_RELEASE);
}

inline void storeReleaseFloat (void* base, std::size_t offset, float value)
{
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    __atomic_store_n (reinterpret_cast<std::uint32_t*> (static_cast<char*> (base) + offset), bits, __ATOMIC_RELEASE);
}

// droppedBlocks: counted by the plug-in, read by the engine.
inline void fetchAdd64 (void* base, std::size_t offset, std::uint64_t amount)
{
    __atomic_fetch_add (reinterpret_cast<std::uint64_t*> (static_cast<char*> (base) + offset), amount, __ATOMIC_ACQ_REL);
}

template <typename T>
void writeField (void* base, std::size_t offset, T value)
{
    std::memcpy (static_cast<char*> (base) + offset, &value, sizeof (T));
}

inline bool isValidCueHeader (const void* base)
{
    std::uint32_t v = 0;
    std::memcpy (&v, static_cast<const char*> (base) + versionOffset, sizeof (v));
    return std::memcmp (static_cast<const char*> (base) + magicOffset, magic, sizeof (magic)) == 0 && v == version;
}

template <typename T>
T readField (const void* base, std::size_t offset)
{
    T value;
    std::memcpy (&value, static_cast<const char*> (base) + offset, sizeof (T));
    return value;
}
} // namespace corvale::cuetap
