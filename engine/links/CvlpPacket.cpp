/*
 * Parses a CVLP datagram's fixed header fields from little-endian bytes without copying its
 * payload. The long header is read only from version 2 onwards. decodeCvlpPayload then turns the
 * payload bytes into float samples.
 */
#include "engine/links/CvlpPacket.h"

#include <cstring>

namespace corvale
{
namespace
{
// Builds the value from bytes in increasing significance, so bytes 0x01 0x02 read as a uint16 give
// 0x0201. This works the same on any host byte order and never makes an unaligned read.
template <typename T>
T readLittleEndian (const std::uint8_t* bytes)
{
    T value = 0;
    for (std::size_t i = 0; i < sizeof (T); ++i)
        value |= static_cast<T> (bytes[i]) << (8 * i);
    return value;
}
} // namespace

CvlpParseResult parseCvlpPacket (const std::uint8_t* data, std::size_t size)
{
    CvlpParseResult result;
    if (size < cvlpShortHeaderSize)
    {
        result.warning = "WARNING: Packet too small (" + std::to_string (size) + " bytes), need 39 min";
        return result;
    }
    if (std::memcmp (data, "CVLP", 4) != 0)
    {
        result.warning = "WARNING: Invalid packet magic";
        return result;
    }

    CvlpPacket packet;
    packet.version = data[4];
    // The session id is a 16-byte field at offsets 5 to 20. "abc" followed by 13 NULs trims to
    // length 3, and an all-padding field gives an empty id.
    std::size_t idLength = 16;
    while (idLength > 0 && (data[5 + idLength - 1] == ' ' || data[5 + idLength - 1] == '\0'))
        --idLength;
    packet.sessionId.assign (reinterpret_cast<const char*> (data + 5), idLength);
    packet.seq = readLittleEndian<std::uint32_t> (data + 21);
    packet.format = data[38];

    std::size_t payloadStart = cvlpShortHeaderSize;
    if (packet.version >= 2)
    {
        if (size < cvlpLongHeaderMinSize)
        {
            result.warning = "WARNING: CVLP v2 packet too small (" + std::to_string (size) + " bytes)";
            return result;
        }
        // The header size occupies bytes 39 and 40. It must be at least 73, so the four 8-byte
        // stamps at offsets 41 to 72 lie inside it, and no larger than the datagram, so the
        // payload start stays in bounds.
        const auto headerSize = readLittleEndian<std::uint16_t> (data + 39);
        if (headerSize < cvlpLongHeaderMinSize || headerSize > size)
        {
            result.warning = "WARNING: Invalid CVLP v2 header size " + std::to_string (headerSize);
            return result;
        }
        packet.longHeader = true;
        packet.generation = readLittleEndian<std::uint64_t> (data + 41);
        packet.captureNs = readLittleEndian<std::uint64_t> (data + 49);
        packet.createdNs = readLittleEndian<std::uint64_t> (data + 57);
        packet.sentNs = readLittleEndian<std::uint64_t> (data + 65);
        payloadStart = headerSize;
    }

    // The payload points into the caller's buffer, so it is valid only while that buffer lives.
    packet.payload = data + payloadStart;
    packet.payloadSize = size - payloadStart;
    result.packet = std::move (packet);
    return result;
}

bool decodeCvlpPayload (std::uint8_t format, const std::uint8_t* payload, std::size_t size, std::vector<float>& samples)
{
    // Clearing first means an unknown format reports false with no samples left behind.
    samples.clear();
    if (format == cvlpFormatPcm16)
    {
        // An odd trailing byte is dropped. Dividing by 32768 maps -32768 to exactly -1.0 and 32767
        // to just under 1.0.
        samples.resize (size / 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float> (static_cast<std::int16_t> (readLittleEndian<std::uint16_t> (payload + 2 * i))) / 32768.0f;
        return true;
    }
    if (format == cvlpFormatFloat32)
    {
        samples.resize (size / 4);
        for (std::size_t i = 0; i < samples.size(); ++i)
        {
            // The bits are assembled in little-endian order and then copied into the float, which
            // avoids both a byte-order dependence and an aliasing cast.
            const auto bits = readLittleEndian<std::uint32_t> (payload + 4 * i);
            std::memcpy (&samples[i], &bits, sizeof (float));
        }
        return true;
    }
    return false;
}
} // namespace corvale
