/*
 * Builds test packets the way a phone sends them. Every packet has a short header: a four-byte
 * tag, a version byte, a 16-byte session id, a sequence number and a format byte. From version 2
 * on, the header also carries its size, a generation and three timestamps. The samples follow,
 * either as 16-bit integers or as raw floats. Tests fill in a PacketSpec and pass it to
 * makePacket, which writes every multi-byte field with putLittleEndian.
 */
#pragma once

// Builds CVLP packets byte by byte, as a phone would send them.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace corvale::test
{
struct PacketSpec
{
    std::uint32_t seq = 0;
    std::string sessionId;          // written into the 16-byte field, NUL-padded
    std::uint8_t version = 2;
    std::uint64_t generation = 0;   // long header only
    std::uint8_t format = 1;        // 0 = 16-bit PCM, 1 = float
    std::vector<float> samples;
    std::uint16_t headerSize = 73;  // long header only
    // Written at offsets 49, 57 and 65, and only when the version is 2 or higher.
    std::uint64_t captureNs = 0, createdNs = 0, sentNs = 0;
};

// Writes the low `size` bytes of `value` least significant first, so 0x0102 with size 2 becomes
// 0x02, 0x01. The caller must have sized `bytes` to hold at+size.
inline void putLittleEndian (std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes[at + static_cast<std::size_t> (i)] = static_cast<std::uint8_t> (value >> (8 * i));
}

inline std::vector<std::uint8_t> makePacket (const PacketSpec& spec)
{
    // The header is 39 bytes below version 2, otherwise headerSize but never under 73. A
    // headerSize of 80 gives 80 bytes with the last seven zero; a headerSize of 10 still gives 73
    // bytes.
    const std::size_t header = spec.version >= 2 ? std::max<std::size_t> (spec.headerSize, 73) : 39;
    std::vector<std::uint8_t> bytes (header, 0);
    std::memcpy (bytes.data(), "CVLP", 4);
    bytes[4] = spec.version;
    // Ids longer than 16 bytes are cut. Shorter ones leave the rest of the field zero from the
    // vector's fill.
    std::memcpy (bytes.data() + 5, spec.sessionId.data(), std::min<std::size_t> (16, spec.sessionId.size()));
    putLittleEndian (bytes, 21, spec.seq, 4);
    bytes[38] = spec.format;
    if (spec.version >= 2)
    {
        // The size field records spec.headerSize as given, not the clamped length used above.
        putLittleEndian (bytes, 39, spec.headerSize, 2);
        putLittleEndian (bytes, 41, spec.generation, 8);
        putLittleEndian (bytes, 49, spec.captureNs, 8);
        putLittleEndian (bytes, 57, spec.createdNs, 8);
        putLittleEndian (bytes, 65, spec.sentNs, 8);
    }
    for (float sample : spec.samples)
    {
        if (spec.format == 0)
        {
            // Scales by 32767 and truncates toward zero, so 0.5 becomes 16383, sent as 0xFF then
            // 0x3F.
            const auto value = static_cast<std::int16_t> (sample * 32767.0f);
            bytes.push_back (static_cast<std::uint8_t> (value & 0xFF));
            bytes.push_back (static_cast<std::uint8_t> ((value >> 8) & 0xFF));
        }
        else
        {
            // Any format other than 0 sends the float's bit pattern, low byte first, whatever the
            // host's byte order.
            std::uint32_t bits;
            std::memcpy (&bits, &sample, 4);
            for (int i = 0; i < 4; ++i)
                bytes.push_back (static_cast<std::uint8_t> (bits >> (8 * i)));
        }
    }
    return bytes;
}
} // namespace corvale::test
