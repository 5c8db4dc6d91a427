#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvale
{
// One "CVLP" live-microphone packet as the phone sends it (a UDP datagram, or a binary
// message of a remote session's audio channel). The payload points into the parsed bytes.
struct CvlpPacket
{
    std::uint8_t version = 0;
    std::string sessionId; // trailing spaces and NULs removed
    std::uint32_t seq = 0;
    std::uint8_t format = 0;
    std::uint64_t generation = 0; // 0: not checked (and always 0 for a short header)
    bool longHeader = false;
    std::uint64_t captureNs = 0, createdNs = 0, sentNs = 0; // phone clock
    const std::uint8_t* payload = nullptr;
    std::size_t payloadSize = 0;
};

constexpr std::size_t cvlpShortHeaderSize = 39;
constexpr std::size_t cvlpLongHeaderMinSize = 73;
constexpr std::uint8_t cvlpFormatPcm16 = 0;
constexpr std::uint8_t cvlpFormatFloat32 = 1;

struct CvlpParseResult
{
    std::optional<CvlpPacket> packet;
    std::string warning; // set when packet is empty
};

CvlpParseResult parseCvlpPacket (const std::uint8_t* data, std::size_t size);

// Mono samples of the payload by the packet's own format byte; false for an unknown format.
bool decodeCvlpPayload (std::uint8_t format, const std::uint8_t* payload, std::size_t size, std::vector<float>& samples);
} // namespace corvale
