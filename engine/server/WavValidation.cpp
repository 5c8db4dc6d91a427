#include "engine/server/WavValidation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace corvale
{
namespace
{
constexpr std::uint64_t minimumWavSize = 44;
constexpr std::uint64_t chunkHeaderSize = 8;
constexpr std::uint64_t formatFieldsSize = 16;
constexpr std::uint64_t cuePointBytes = 24;

constexpr std::uint16_t formatTagPcm = 1;
constexpr std::uint16_t formatTagFloat = 3;

std::uint16_t readU16 (const unsigned char* p)
{
    return static_cast<std::uint16_t> (p[0] | (p[1] << 8));
}

std::uint32_t readU32 (const unsigned char* p)
{
    return static_cast<std::uint32_t> (p[0])
         | (static_cast<std::uint32_t> (p[1]) << 8)
         | (static_cast<std::uint32_t> (p[2]) << 16)
         | (static_cast<std::uint32_t> (p[3]) << 24);
}

template <std::size_t N>
bool readExactly (std::ifstream& in, std::array<unsigned char, N>& buffer)
{
    in.read (reinterpret_cast<char*> (buffer.data()), static_cast<std::streamsize> (N));
    return in.good() && in.gcount() == static_cast<std::streamsize> (N);
}

bool seekTo (std::ifstream& in, std::uint64_t offset)
{
    // Offsets are bounded by the file size, which fits a stream offset.
    in.seekg (static_cast<std::streamoff> (offset), std::ios::beg);
    return static_cast<bool> (in);
}

bool hasId (const unsigned char* p, const char* id)
{
    return std::memcmp (p, id, 4) == 0;
}

bool formatMatches (const unsigned char* fields,
                    std::uint32_t sampleRate,
                    std::uint16_t bitDepth,
                    std::uint16_t channels,
                    bool expectFloat)
{
    const auto formatTag = readU16 (fields);
    const auto fileChannels = readU16 (fields + 2);
    const auto fileSampleRate = readU32 (fields + 4);
    const auto byteRate = readU32 (fields + 8);
    const auto blockAlign = readU16 (fields + 12);
    const auto bitsPerSample = readU16 (fields + 14);

    if (formatTag != (expectFloat ? formatTagFloat : formatTagPcm))
        return false;

    if (expectFloat && bitsPerSample != 32)
        return false;

    if (fileChannels != channels || fileSampleRate != sampleRate || bitsPerSample != bitDepth)
        return false;

    const std::uint64_t expectedBlockAlign = static_cast<std::uint64_t> (bitsPerSample / 8) * fileChannels;

    if (blockAlign != expectedBlockAlign)
        return false;

    return static_cast<std::uint64_t> (byteRate) == static_cast<std::uint64_t> (fileSampleRate) * blockAlign;
}

// A list's entries are chunks of their own: each must lie inside the list.
bool listEntriesFit (std::ifstream& in, std::uint64_t bodyStart, std::uint64_t bodyEnd, std::size_t& chunkCount)
{
    std::uint64_t offset = bodyStart + 4; // after the list type
    while (offset + chunkHeaderSize <= bodyEnd)
    {
        std::array<unsigned char, 8> entry {};
        if (! seekTo (in, offset) || ! readExactly (in, entry))
            return false;
        const std::uint64_t size = readU32 (entry.data() + 4);
        const std::uint64_t end = offset + chunkHeaderSize + size;
        if (end > bodyEnd || ++chunkCount > maxWavChunks)
            return false;
        offset = end + (size & 1);
    }
    return true;
}

// A cue chunk's point count must match the points it holds.
bool cuePointsFit (std::ifstream& in, std::uint64_t chunkSize)
{
    if (chunkSize < 4)
        return false;
    std::array<unsigned char, 4> count {};
    return readExactly (in, count) && 4 + static_cast<std::uint64_t> (readU32 (count.data())) * cuePointBytes <= chunkSize;
}
} // namespace

bool validateTakeWav (const std::string& path,
                      std::uint32_t sampleRate,
                      std::uint16_t bitDepth,
                      std::uint16_t channels,
                      const std::string& codec)
{
    if (bitDepth != 16 && bitDepth != 24 && bitDepth != 32)
        return false;

    if (channels != 1 && channels != 2)
        return false;

    if (sampleRate < 8000 || sampleRate > 384000)
        return false;

    // All offsets and sizes below are 64-bit so a forged size cannot wrap.
    const std::uint64_t fileSize = std::filesystem::file_size (path);

    if (fileSize < minimumWavSize)
        return false;

    std::ifstream in (path, std::ios::binary);

    if (! in.is_open())
        return false;

    std::array<unsigned char, 12> header {};

    if (! readExactly (in, header) || ! hasId (header.data(), "RIFF") || ! hasId (header.data() + 8, "WAVE"))
        return false;

    if (static_cast<std::uint64_t> (readU32 (header.data() + 4)) + 8 > fileSize)
        return false;

    const bool expectFloat = codec == floatTakeCodec;
    const std::uint64_t frameSize = static_cast<std::uint64_t> (bitDepth / 8) * channels;
    const std::uint64_t riffEnd = static_cast<std::uint64_t> (readU32 (header.data() + 4)) + 8;

    bool formatSeen = false;
    bool dataSeen = false;
    std::size_t chunkCount = 0;
    std::uint64_t offset = 12;

    // Every chunk of the RIFF chunk is walked, also after "data": whatever reads the take
    // later (the plug-in, a DAW) walks them too, and a forged one must not reach it.
    for (;;)
    {
        // Before "data" the walk runs to the end of the file, as it always did; after it,
        // bytes beyond the RIFF chunk are trailing data and fewer than 8 are padding.
        const std::uint64_t walkEnd = dataSeen ? std::min (riffEnd, fileSize) : fileSize;
        if (offset + chunkHeaderSize > walkEnd)
            return dataSeen;

        std::array<unsigned char, 8> chunkHeader {};

        if (! seekTo (in, offset) || ! readExactly (in, chunkHeader))
            return false;

        const std::uint64_t chunkSize = readU32 (chunkHeader.data() + 4);
        const std::uint64_t bodyStart = offset + chunkHeaderSize;
        const std::uint64_t bodyEnd = bodyStart + chunkSize;

        if (bodyEnd > fileSize || ++chunkCount > maxWavChunks)
            return false;

        if (hasId (chunkHeader.data(), "fmt "))
        {
            if (formatSeen || chunkSize < formatFieldsSize)
                return false;

            std::array<unsigned char, 16> fields {};

            if (! readExactly (in, fields))
                return false;

            if (! formatMatches (fields.data(), sampleRate, bitDepth, channels, expectFloat))
                return false;

            formatSeen = true;
        }
        else if (hasId (chunkHeader.data(), "data"))
        {
            // The first data chunk holds the take; later ones are only walked over.
            if (! dataSeen && ! (formatSeen && chunkSize != 0 && chunkSize % frameSize == 0))
                return false;
            dataSeen = true;
        }
        else if (hasId (chunkHeader.data(), "iXML") || hasId (chunkHeader.data(), "axml"))
        {
            if (chunkSize > maxXmlChunkBytes)
                return false;
        }
        else if (hasId (chunkHeader.data(), "LIST"))
        {
            if (! listEntriesFit (in, bodyStart, bodyEnd, chunkCount))
                return false;
        }
        else if (hasId (chunkHeader.data(), "cue "))
        {
            if (! cuePointsFit (in, chunkSize))
                return false;
        }

        offset = bodyEnd + (chunkSize & 1);
    }
}
} // namespace corvale
