/*
 * Checks a WAV file's header by walking its chunks up to the first data chunk, then presents the
 * file through CanonicalWavStream. That stream serves a freshly built 44-byte header followed by
 * only the checked data bytes, which it reads from the underlying stream on demand.
 * readTakeWavLayout fills the TakeWavLayout that the stream's constructor turns into that header.
 * openTakeAudioStream chains the two and gives null on any failure. openTakeAudioReader hands the
 * resulting stream to JUCE's WAV reader.
 */
#include "plugin/core/TakeAudioFile.h"

#include <cstring>

namespace corvale
{
namespace
{
constexpr juce::uint16 formatPcm = 1;
constexpr juce::uint16 formatFloat = 3;
constexpr juce::uint16 formatExtensible = 0xFFFE;
constexpr int formatFieldsBytes = 16;
constexpr int extensibleFieldsBytes = 40;

// RIFF stores integers little-endian, so the bytes 0x34, 0x12 decode to 0x1234.
juce::uint16 u16 (const unsigned char* p) { return static_cast<juce::uint16> (p[0] | (p[1] << 8)); }
juce::uint32 u32 (const unsigned char* p)
{
    return static_cast<juce::uint32> (p[0]) | (static_cast<juce::uint32> (p[1]) << 8)
           | (static_cast<juce::uint32> (p[2]) << 16) | (static_cast<juce::uint32> (p[3]) << 24);
}
// put16 writes the low 16 bits little-endian; put32 writes v as two such halves, low half first.
void put16 (char* p, juce::uint32 v) { p[0] = static_cast<char> (v & 0xff); p[1] = static_cast<char> ((v >> 8) & 0xff); }
void put32 (char* p, juce::uint32 v)
{
    put16 (p, v & 0xffff);
    put16 (p + 2, v >> 16);
}

// A short read, such as one at the end of the stream, counts as a failure.
bool readExactly (juce::InputStream& in, void* destination, int bytes)
{
    return in.read (destination, bytes) == bytes;
}

bool validFormat (TakeWavLayout& layout, const unsigned char* fields, juce::uint32 fieldBytes)
{
    // fields holds the fmt chunk body, and the bytes past what the chunk supplied are zero; only
    // the extensible branch reads past the first 16, and it checks fieldBytes first.
    auto tag = u16 (fields);
    if (tag == formatExtensible)
    {
        // The sub-format GUID begins with the plain format tag.
        if (fieldBytes < static_cast<juce::uint32> (extensibleFieldsBytes) || u16 (fields + 16) < 22)
            return false;
        // This is reached only when the chunk gave all 40 bytes and its extension size covers 22
        // bytes; the real tag is then the first two bytes of the sub-format at offset 24.
        tag = u16 (fields + 24);
    }
    layout.formatTag = tag;
    layout.channels = u16 (fields + 2);
    layout.sampleRate = u32 (fields + 4);
    layout.bitsPerSample = u16 (fields + 14);
    const auto blockAlign = u16 (fields + 12);

    const auto bits = layout.bitsPerSample;
    // Integer PCM may have 8, 16, 24 or 32 bits and float only 32; any other tag fails.
    const bool bitsOk = tag == formatPcm ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                                         : (tag == formatFloat && bits == 32);
    // blockAlign must equal frameBytes: for example, 24-bit stereo gives 3 * 2 = 6.
    return bitsOk && layout.channels >= 1 && layout.channels <= maxTakeChannels
           && layout.sampleRate >= minTakeSampleRate && layout.sampleRate <= maxTakeSampleRate
           && blockAlign == layout.frameBytes();
}
} // namespace

std::optional<TakeWavLayout> readTakeWavLayout (juce::InputStream& in)
{
    const juce::int64 fileLength = in.getTotalLength();
    unsigned char riff[12];
    // The file needs at least the 12-byte RIFF/WAVE preamble; the RIFF size field in it is never
    // used.
    if (fileLength < 12 || ! in.setPosition (0) || ! readExactly (in, riff, 12)
        || std::memcmp (riff, "RIFF", 4) != 0 || std::memcmp (riff + 8, "WAVE", 4) != 0)
        return std::nullopt;

    TakeWavLayout layout;
    bool formatSeen = false;
    juce::int64 offset = 12;

    // At most maxTakeChunksBeforeData chunk headers are visited, so a file made of endless small
    // chunks ends in nullopt.
    for (int chunk = 0; chunk < maxTakeChunksBeforeData; ++chunk)
    {
        unsigned char head[8];
        if (offset + 8 > fileLength || ! in.setPosition (offset) || ! readExactly (in, head, 8))
            return std::nullopt;
        // The unsigned 32-bit size is widened to int64, so the offset sums below cannot overflow.
        const juce::int64 size = u32 (head + 4);
        const juce::int64 body = offset + 8;

        if (std::memcmp (head, "data", 4) == 0)
        {
            if (! formatSeen)
                return std::nullopt;
            // A truncated last chunk (or a streaming writer's placeholder length) plays what is there.
            const juce::int64 present = std::min (size, fileLength - body);
            layout.dataOffset = body;
            // The length is cut down to whole frames: 1003 bytes present with 6-byte frames gives
            // 1002.
            layout.dataBytes = present - present % layout.frameBytes();
            if (layout.dataBytes <= 0)
                return std::nullopt;
            return layout;
        }

        // Every chunk except data must fit entirely inside the file.
        if (size > fileLength - body)
            return std::nullopt;

        if (std::memcmp (head, "fmt ", 4) == 0)
        {
            // A second fmt chunk, or one shorter than 16 bytes, rejects the file.
            if (formatSeen || size < formatFieldsBytes)
                return std::nullopt;
            unsigned char fields[extensibleFieldsBytes] {};
            // At most 40 bytes are read; the rest of a longer fmt body is skipped by the offset
            // step at the end of the loop.
            const int wanted = static_cast<int> (std::min<juce::int64> (size, extensibleFieldsBytes));
            if (! readExactly (in, fields, wanted) || ! validFormat (layout, fields, static_cast<juce::uint32> (wanted)))
                return std::nullopt;
            formatSeen = true;
        }

        // Chunk bodies are padded to an even length, so a size of 5 moves the next header to body
        // + 6.
        offset = body + size + (size & 1);
    }
    return std::nullopt;
}

CanonicalWavStream::CanonicalWavStream (std::unique_ptr<juce::InputStream> source, const TakeWavLayout& wavLayout)
    : file (std::move (source)), layout (wavLayout)
{
    const auto dataBytes = static_cast<juce::uint32> (layout.dataBytes);
    std::memcpy (header, "RIFF", 4);
    // The header is always the plain 16-byte fmt form with the resolved tag, so an extensible
    // source reaches the reader as plain PCM or float; the RIFF size is 36 plus the data bytes,
    // capped at the 32-bit maximum.
    put32 (header + 4, static_cast<juce::uint32> (std::min<juce::int64> (36 + layout.dataBytes, 0xFFFFFFFF)));
    std::memcpy (header + 8, "WAVEfmt ", 8);
    put32 (header + 16, formatFieldsBytes);
    put16 (header + 20, layout.formatTag);
    put16 (header + 22, layout.channels);
    put32 (header + 24, layout.sampleRate);
    // Byte rate is the sample rate times the frame size: 48000 * 6 = 288000.
    put32 (header + 28, layout.sampleRate * static_cast<juce::uint32> (layout.frameBytes()));
    put16 (header + 32, static_cast<juce::uint32> (layout.frameBytes()));
    put16 (header + 34, layout.bitsPerSample);
    std::memcpy (header + 36, "data", 4);
    put32 (header + 40, dataBytes);
}

juce::int64 CanonicalWavStream::getTotalLength() { return headerBytes + layout.dataBytes; }

bool CanonicalWavStream::isExhausted() { return position >= getTotalLength(); }

juce::int64 CanonicalWavStream::getPosition() { return position; }

bool CanonicalWavStream::setPosition (juce::int64 newPosition)
{
    // A seek outside the stream is clamped to 0..total length instead of failing.
    position = juce::jlimit<juce::int64> (0, getTotalLength(), newPosition);
    return true;
}

int CanonicalWavStream::read (void* destination, int maxBytes)
{
    auto* out = static_cast<char*> (destination);
    int done = 0;
    if (maxBytes <= 0)
        return 0;

    // One call may span both parts: it copies header bytes from the built header first, then
    // continues into the data in the same call.
    if (position < headerBytes)
    {
        const int n = static_cast<int> (std::min<juce::int64> (headerBytes - position, maxBytes));
        std::memcpy (out, header + position, static_cast<size_t> (n));
        position += n;
        done += n;
    }

    const juce::int64 left = getTotalLength() - position;
    const int wanted = static_cast<int> (std::min<juce::int64> (left, maxBytes - done));
    if (wanted > 0)
    {
        // A position p past the header maps to file offset dataOffset + p - 44: with dataOffset
        // 60, position 50 reads file byte 66. Seeking on every read means the underlying stream's
        // own position never matters.
        if (! file->setPosition (layout.dataOffset + position - headerBytes))
            return done;
        // After a failed seek or a short read, the call returns only what it delivered, and
        // position moves by that amount alone.
        const int got = file->read (out + done, wanted);
        if (got > 0)
        {
            position += got;
            done += got;
        }
    }
    return done;
}

std::unique_ptr<juce::InputStream> openTakeAudioStream (std::unique_ptr<juce::InputStream> file)
{
    if (file == nullptr)
        return nullptr;
    const auto layout = readTakeWavLayout (*file);
    if (! layout)
        return nullptr;
    return std::make_unique<CanonicalWavStream> (std::move (file), *layout);
}

std::unique_ptr<juce::InputStream> openTakeAudioStream (const juce::File& wav)
{
    if (wav.getFullPathName().isEmpty() || ! wav.existsAsFile())
        return nullptr;
    auto file = std::make_unique<juce::FileInputStream> (wav);
    if (! file->openedOk())
        return nullptr;
    return openTakeAudioStream (std::move (file));
}

namespace
{
std::unique_ptr<juce::AudioFormatReader> readerOver (std::unique_ptr<juce::InputStream> view)
{
    if (view == nullptr)
        return nullptr;
    juce::WavAudioFormat format;
    // The true argument lets JUCE delete the stream if opening fails; otherwise the reader it
    // returns owns the stream.
    return std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (view.release(), true));
}
} // namespace

std::unique_ptr<juce::AudioFormatReader> openTakeAudioReader (const juce::File& wav)
{
    return readerOver (openTakeAudioStream (wav));
}

std::unique_ptr<juce::AudioFormatReader> openTakeAudioReader (std::unique_ptr<juce::InputStream> file)
{
    return readerOver (openTakeAudioStream (std::move (file)));
}
} // namespace corvale
