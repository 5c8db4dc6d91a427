/*
 * Tests parseCvlpPacket on packets built by makePacket, then grown or cut to exact datagram sizes.
 * The cases cover the size floor, the magic, short and long headers chosen by version, bounds on
 * the declared header size, payload sizes, and trimming of the session id. A second test checks
 * that decodeCvlpPayload chooses its decoding by the format byte and rejects a byte it does not
 * know.
 */
#include "engine/links/CvlpPacket.h"
#include "LiveMicTestPackets.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace corvale;
using corvale::test::makePacket;
using corvale::test::PacketSpec;

namespace
{
// Format 0 is 16-bit PCM. The default header size of 73 is the smallest long header the parser
// accepts, as the cases below show.
PacketSpec spec (std::uint32_t seq, const std::string& id, std::uint8_t version, std::uint64_t generation = 0,
                 std::uint16_t headerSize = 73)
{
    PacketSpec p;
    p.seq = seq;
    p.sessionId = id;
    p.version = version;
    p.generation = generation;
    p.format = 0;
    p.headerSize = headerSize;
    return p;
}

// Pads with zeros or truncates to an exact datagram size. This crafts packets that are too short
// or carry extra payload bytes.
std::vector<std::uint8_t> withSize (std::vector<std::uint8_t> bytes, std::size_t size)
{
    bytes.resize (size, 0);
    return bytes;
}

TEST (CvlpPacket, HeaderCases)
{
    const std::string id = "0123456789abcdef";
    auto shortHeader = spec (7, id, 1);
    auto longHeader = spec (9, id, 2, 42);
    longHeader.captureNs = 11;
    longHeader.createdNs = 22;
    longHeader.sentNs = 33;
    PacketSpec wideHeader = longHeader;
    wideHeader.headerSize = 80;
    wideHeader.samples = { 0.5f };

    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* warning; // empty: accepted
        std::size_t payloadSize;
    };
    auto badMagic = makePacket (shortHeader);
    // Overwriting this byte alone is enough to fail the magic check.
    badMagic[3] = 'X';
    auto padded = makePacket (spec (1, "0123456789ab    ", 1));
    // The header claims 120 bytes inside a 100-byte datagram.
    auto oversizedHeader = withSize (makePacket (spec (1, id, 2, 0, 120)), 100);
    // Seventy-two is one byte under the long-header minimum.
    auto undersizedHeader = withSize (makePacket (spec (1, id, 2, 0, 72)), 100);

    // Payload size is the datagram size minus the header. A short header padded to 45 leaves 45 −
    // 39 = 6 bytes. An 80-byte header with one 16-bit sample leaves 2 bytes, so the parser skips
    // to the declared header end, not to 73.
    const std::vector<Case> cases = {
        { "38 bytes", withSize (makePacket (shortHeader), 38), "WARNING: Packet too small (38 bytes), need 39 min", 0 },
        { "wrong magic", badMagic, "WARNING: Invalid packet magic", 0 },
        { "39-byte short header", makePacket (shortHeader), "", 0 },
        { "short header payload", withSize (makePacket (shortHeader), 45), "", 6 },
        { "72-byte long header", withSize (makePacket (longHeader), 72), "WARNING: CVLP v2 packet too small (72 bytes)", 0 },
        { "header size beyond datagram", oversizedHeader, "WARNING: Invalid CVLP v2 header size 120", 0 },
        { "header size below 73", undersizedHeader, "WARNING: Invalid CVLP v2 header size 72", 0 },
        { "long header", makePacket (longHeader), "", 0 },
        { "payload after a wider header", makePacket (wideHeader), "", 2 },
        { "space-padded id", padded, "", 0 },
    };

    for (const auto& c : cases)
    {
        const auto result = parseCvlpPacket (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (result.warning, c.warning) << c.name;
        // A packet comes back exactly when there is no warning.
        EXPECT_EQ (result.packet.has_value(), std::string (c.warning).empty()) << c.name;
        if (result.packet)
        {
            EXPECT_EQ (result.packet->payloadSize, c.payloadSize) << c.name;
        }
    }

    const auto bytes = makePacket (longHeader);
    const auto parsed = parseCvlpPacket (bytes.data(), bytes.size()).packet;
    ASSERT_TRUE (parsed);
    EXPECT_EQ (parsed->sessionId, id);
    EXPECT_EQ (parsed->seq, 9u);
    EXPECT_EQ (parsed->generation, 42u);
    EXPECT_TRUE (parsed->longHeader);
    EXPECT_EQ (parsed->captureNs, 11u);
    EXPECT_EQ (parsed->createdNs, 22u);
    EXPECT_EQ (parsed->sentNs, 33u);

    // A short header has no generation field, so generation reads 0 even when extra bytes follow.
    const auto shortBytes = withSize (makePacket (spec (1, id, 1)), 60);
    EXPECT_EQ (parseCvlpPacket (shortBytes.data(), shortBytes.size()).packet->generation, 0u);
    // Trailing spaces are stripped, leaving the 12-character id.
    EXPECT_EQ (parseCvlpPacket (padded.data(), padded.size()).packet->sessionId, "0123456789ab");

    // NULs inside the id are not trailing: the id keeps them and matches nothing.
    auto inner = makePacket (spec (1, id, 1));
    // A NUL in the middle of the id is kept, so the id stays 16 characters long.
    inner[10] = 0;
    EXPECT_EQ (parseCvlpPacket (inner.data(), inner.size()).packet->sessionId.size(), 16u);
}

TEST (CvlpPacket, DecodesByItsFormatByte)
{
    // Samples are little-endian 16-bit. 0x8000 gives −32768/32768 = −1, 0x7FFF gives 32767/32768,
    // and the odd trailing byte is dropped.
    const std::uint8_t pcm[] = { 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x01 }; // trailing odd byte
    std::vector<float> samples;
    ASSERT_TRUE (decodeCvlpPayload (0, pcm, sizeof (pcm), samples));
    ASSERT_EQ (samples.size(), 3u);
    EXPECT_EQ (samples[0], -1.0f);
    EXPECT_EQ (samples[1], 32767.0f / 32768.0f);
    EXPECT_EQ (samples[2], 0.0f);

    const float floats[] = { 1.5f, -0.25f };
    // Three spare bytes make no whole float, so only two samples come out.
    std::uint8_t raw[sizeof (floats) + 3] = {};
    std::memcpy (raw, floats, sizeof (floats));
    ASSERT_TRUE (decodeCvlpPayload (1, raw, sizeof (raw), samples));
    ASSERT_EQ (samples.size(), 2u);
    EXPECT_EQ (samples[0], 1.5f); // clamped later, by the ring writer
    EXPECT_EQ (samples[1], -0.25f);

    // Format 2 is not known, so decoding fails.
    EXPECT_FALSE (decodeCvlpPayload (2, raw, sizeof (raw), samples));
}
} // namespace
