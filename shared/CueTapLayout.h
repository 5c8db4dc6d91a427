#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The cue tap file: one per plug-in instance, written by the plug-in (host audio, transport
// and tempo) and consumed by the engine. All fields little-endian and naturally aligned.
namespace corvale::cuetap
{
inline constexpr char fileNamePrefix[] = "Cue-";     // + 32 lowercase hex digits
inline constexpr char magic[4] = { 'C', 'V', 'C', 'U' };
inline constexpr std::uint32_t version = 1;

inline constexpr std::size_t headerBytes = 48;
inline constexpr std::size_t slotCount = 64;
inline constexpr std::size_t maxSlotFrames = 2048;
inline constexpr std::size_t slotBytes = 48 + maxSlotFrames * 2 * sizeof (float); // 16,432
inline constexpr std::size_t fileBytes = headerBytes + slotCount * slotBytes;   // 1,051,696

// Header offsets.
inline constexpr std::size_t magicOffset = 0;
inline constexpr std::size_t versionOffset = 4;
inline constexpr std::size_t readIndexOffset = 8;
inline constexpr std::size_t writeIndexOffset = 16;
inline constexpr std::size_t droppedBlocksOffset = 24;
inline constexpr std::size_t enabledAtMsOffset = 32;
inline constexpr std::size_t enabledOffset = 40;
inline constexpr std::size_t levelOffset = 44;

// Slot offsets, from the slot's start at headerBytes + slotBytes * (index & 63).
inline constexpr std::size_t slotTimelineSampleOffset = 0;
inline constexpr std::size_t slotPpqOffset = 8;
inline constexpr std::size_t slotBpmOffset = 16;
inline constexpr std::size_t slotSampleRateOffset = 24;
inline constexpr std::size_t slotDiscontinuityOffset = 32;
inline constexpr std::size_t slotFramesOffset = 40;
inline constexpr std::size_t slotIsPlayingOffset = 44;
inline constexpr std::size_t slotHasTimelineOffset = 45;
inline constexpr std::size_t slotSamplesOffset = 48;

static_assert (slotBytes == 16432 && fileBytes == 1051696);

inline std::size_t slotOffset (std::uint64_t index)
{
    return headerBytes + slotBytes * static_cast<std::size_t> (index & (slotCount - 1));
}

// Shared fields between the two processes go through these, never plain loads and stores.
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

inline bool isValidHeader (const void* base)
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
