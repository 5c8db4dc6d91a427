#pragma once

// The live-mic ring file that carries the phone's microphone from the engine to the plug-in:
// a 240-byte header, then one second of mono 32-bit float samples at 48 kHz. Both programs
// map the same file; no lock crosses the processes, so every field has one writer and the
// few fields both sides touch are changed with the atomic helpers at the end.
// Plain C++ on purpose: the engine and the plug-in both include it.

#include <cstddef>
#include <cstdint>

namespace corvale::liveMicRing
{
// Inside the "Corvale" folder of the user's application-data folder.
inline constexpr char relativePath[] = "Corvale/LiveMicRingBuffer";

inline constexpr char magic[4] = { 'C', 'V', 'L', 'M' };
inline constexpr std::uint32_t version = 3;
inline constexpr std::uint32_t sampleRate = 48000;
inline constexpr std::uint32_t channels = 1;
// Both sides index the ring with this literal, never with the header's capacityFrames.
inline constexpr std::uint64_t capacityFrames = 48000;
inline constexpr std::size_t headerSize = 240;
inline constexpr std::size_t fileSize = headerSize + capacityFrames * sizeof (float);
// The ring's length in time.
inline constexpr std::uint64_t lengthMs = capacityFrames * 1000 / sampleRate;
inline constexpr std::uint64_t lengthNs = capacityFrames * 1'000'000'000 / sampleRate;
inline constexpr std::size_t routeTypeSize = 32; // NUL-terminated, at most 31 bytes of text
inline constexpr float silentDb = -100.0f;

// The plug-in reader's pace, which the engine counts on to conceal a missing packet before
// the reader runs dry: its drift correction reads at most readerMaxDriftError fast, and a
// block starts only with readerBlockHeadroom times its frames plus readerExtraFrames in the ring.
inline constexpr double readerMaxDriftError = 0.005;
inline constexpr double readerBlockHeadroom = 1.006;
inline constexpr int readerExtraFrames = 2;

// Little-endian, naturally aligned. Writers: E = engine, P = plug-in, both = atomic RMW.
struct Header
{
    char magic[4];                              //   0 E, at creation
    std::uint32_t version;                      //   4 E, at creation
    std::uint64_t generation;                   //   8 E: a change makes the reader resynchronise
    std::uint32_t sampleRate;                   //  16 E
    std::uint32_t channels;                     //  20 E
    std::uint32_t reserved;                     //  24 E, at creation
    std::uint32_t capacityFrames;               //  28 E, at creation
    std::uint8_t liveFlag;                      //  32 E: 1 while a session runs; raised last
    std::uint8_t padding0[7];                   //  33
    std::uint64_t writeIndex;                   //  40 E: frames written this session
    std::uint64_t readIndex;                    //  48 P while monitoring; E when trimming
    std::uint64_t droppedFrames;                //  56 E (atomic add)
    std::uint64_t overrunCount;                 //  64 E (atomic add)
    std::uint64_t underrunCount;                //  72 P (atomic add)
    std::uint64_t framesWritten;                //  80 E: copy of writeIndex
    std::uint64_t framesRead;                   //  88 P (atomic add)
    std::uint64_t packetsReceived;              //  96 E (atomic add)
    std::uint64_t bytesReceived;                // 104 E (atomic add)
    std::uint64_t lastWriteMs;                  // 112 E: monotonic ms
    float rmsDb;                                // 120 E
    std::uint32_t packetDurationMs;             // 124 E
    std::uint32_t targetLatencyFrames;          // 128 E
    std::uint32_t safetyFrames;                 // 132 E
    std::uint32_t pluginBufferFillMs;           // 136 P (E clears it at stop)
    std::uint32_t hostBlockSize;                // 140 P
    std::uint32_t hostSampleRate;               // 144 P
    std::uint8_t padding1[4];                   // 148
    std::uint64_t lateDropCount;                // 152 both (atomic add)
    std::uint64_t pluginHeartbeatMs;            // 160 P: monotonic ms of its last monitored block
    std::uint64_t lastWriteNs;                  // 168 E: monotonic ns
    std::uint64_t packetReceivedNs;             // 176 E: monotonic ns
    std::uint64_t androidCaptureTimestampNs;    // 184 E: phone clock, passed through
    std::uint64_t androidPacketCreatedTimestampNs; // 192 E
    std::uint64_t androidPacketSentTimestampNs; // 200 E
    char routeType[routeTypeSize];              // 208 E
};

// The plug-in and tools/live_ring.py read the file at these offsets: a change of the ring's
// size or of any field's place, type or meaning needs a new `version`, so that a reader of the
// old layout takes the file as not its own instead of misreading it.
static_assert (sizeof (Header) == headerSize);
static_assert (offsetof (Header, generation) == 8);
static_assert (offsetof (Header, liveFlag) == 32);
static_assert (offsetof (Header, writeIndex) == 40);
static_assert (offsetof (Header, readIndex) == 48);
static_assert (offsetof (Header, lastWriteMs) == 112);
static_assert (offsetof (Header, rmsDb) == 120);
static_assert (offsetof (Header, hostSampleRate) == 144);
static_assert (offsetof (Header, lateDropCount) == 152);
static_assert (offsetof (Header, androidPacketSentTimestampNs) == 200);
static_assert (offsetof (Header, routeType) == 208);
static_assert (fileSize == 192240);

inline Header* headerAt (void* fileBase) { return static_cast<Header*> (fileBase); }

// Frame k of a session lives in slot k mod 48000.
inline float* samplesAt (void* fileBase) { return reinterpret_cast<float*> (static_cast<char*> (fileBase) + headerSize); }
constexpr std::size_t slotOf (std::uint64_t frame) { return static_cast<std::size_t> (frame % capacityFrames); }

// Cross-process access: single aligned loads and stores, release on store and acquire on
// load so a reader that sees a new writeIndex also sees the samples stored before it.
template <typename T>
inline T load (const T& field)
{
    T value;
    __atomic_load (&field, &value, __ATOMIC_ACQUIRE);
    return value;
}

template <typename T>
inline void store (T& field, T value)
{
    __atomic_store (&field, &value, __ATOMIC_RELEASE);
}

// Counters that the other process may change too.
inline void add (std::uint64_t& counter, std::uint64_t amount)
{
    __atomic_fetch_add (&counter, amount, __ATOMIC_ACQ_REL);
}
} // namespace corvale::liveMicRing
