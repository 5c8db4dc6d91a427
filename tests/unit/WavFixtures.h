/*
 * Builds WAV files in memory, byte by byte, for tests. A WavFormat becomes the body of a "fmt "
 * chunk, each Chunk carries an id and body, and a WavLayout lists chunks together with the RIFF
 * header fields and any bytes after the RIFF chunk. buildWav serializes all of this little-endian
 * and derives every size from the real bytes. Each optional field replaces one derived value, so a
 * single field can be forged while the rest stay consistent. writeBytes and readBytes move the
 * images to and from disk.
 */
#pragma once

// Builds WAV files byte by byte so tests can describe valid and broken files
// as data instead of committing binaries.

#include "tests/TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvale::fixtures
{
using Bytes = std::vector<std::uint8_t>;

// Little-endian, low byte first: 0x1234 is written as 0x34 0x12.
inline void appendU16 (Bytes& out, std::uint16_t v)
{
    out.push_back (static_cast<std::uint8_t> (v & 0xff));
    out.push_back (static_cast<std::uint8_t> (v >> 8));
}

// Four bytes, low first: 48000 (0xBB80) is written as 80 BB 00 00.
inline void appendU32 (Bytes& out, std::uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back (static_cast<std::uint8_t> ((v >> shift) & 0xff));
}

inline void appendText (Bytes& out, const std::string& text)
{
    out.insert (out.end(), text.begin(), text.end());
}

struct WavFormat
{
    std::uint16_t formatTag = 1;
    std::uint16_t channels = 1;
    std::uint32_t sampleRate = 48000;
    std::uint16_t bitsPerSample = 16;
    // Derived from the fields above unless forced.
    std::optional<std::uint32_t> byteRate;
    std::optional<std::uint16_t> blockAlign;
    // Bytes after the 16 standard ones (an extension such as cbSize).
    Bytes extension;

    // The forced blockAlign when set, otherwise bytes per sample times channels, with integer
    // division. 24-bit stereo gives 3 * 2 = 6.
    std::uint16_t frameBytes() const
    {
        return blockAlign.value_or (static_cast<std::uint16_t> (bitsPerSample / 8 * channels));
    }
};

inline WavFormat pcmFormat (std::uint16_t bits, std::uint16_t channels, std::uint32_t rate = 48000)
{
    WavFormat f;
    f.bitsPerSample = bits;
    f.channels = channels;
    f.sampleRate = rate;
    return f;
}

inline WavFormat floatFormat (std::uint16_t channels, std::uint32_t rate = 48000)
{
    auto f = pcmFormat (32, channels, rate);
    f.formatTag = 3;
    return f;
}

struct Chunk
{
    std::string id;  // four characters
    Bytes body;
    std::optional<std::uint32_t> declaredSize; // forged size field
    bool padOddBody = true;                    // RIFF pad byte after an odd body
};

inline Bytes formatBody (const WavFormat& f)
{
    Bytes body;
    appendU16 (body, f.formatTag);
    appendU16 (body, f.channels);
    appendU32 (body, f.sampleRate);
    // The derived byte rate uses frameBytes(), so forcing blockAlign also changes it. mono16 gives
    // 48000 * 2 = 96000.
    appendU32 (body, f.byteRate.value_or (f.sampleRate * f.frameBytes()));
    appendU16 (body, f.frameBytes());
    appendU16 (body, f.bitsPerSample);
    body.insert (body.end(), f.extension.begin(), f.extension.end());
    return body;
}

inline Chunk formatChunk (const WavFormat& f)
{
    return { "fmt ", formatBody (f), std::nullopt, true };
}

// `frames` frames of a simple ramp, so different files differ in content.
inline Chunk dataChunk (const WavFormat& f, std::uint32_t frames, std::uint8_t seed = 0)
{
    Chunk c { "data", {}, std::nullopt, true };
    const std::size_t size = static_cast<std::size_t> (frames) * f.frameBytes();
    for (std::size_t i = 0; i < size; ++i)
        c.body.push_back (static_cast<std::uint8_t> (i * 7 + seed));
    return c;
}

inline Chunk rawChunk (const std::string& id, std::size_t size, bool pad = true)
{
    return { id, Bytes (size, 0x5a), std::nullopt, pad };
}

struct WavLayout
{
    std::vector<Chunk> chunks;
    std::string riffId = "RIFF";
    std::string formType = "WAVE";
    std::optional<std::uint32_t> riffSize; // forged RIFF size field
    Bytes trailing;                        // bytes after the RIFF chunk
};

// Chunks are serialized first so that the RIFF size can count them. Each chunk is written as id,
// size field (forged or real) and the full body, plus a zero pad after an odd body unless that is
// turned off. A forged size changes only the field, never how many bytes follow.
inline Bytes buildWav (const WavLayout& layout)
{
    Bytes chunks;
    for (const auto& c : layout.chunks)
    {
        appendText (chunks, c.id);
        appendU32 (chunks, c.declaredSize.value_or (static_cast<std::uint32_t> (c.body.size())));
        chunks.insert (chunks.end(), c.body.begin(), c.body.end());
        if (c.padOddBody && c.body.size() % 2 == 1)
            chunks.push_back (0);
    }

    Bytes out;
    appendText (out, layout.riffId);
    // 4 for the form type plus every chunk byte, pads included; `trailing` lies outside. simpleWav
    // with mono16 and 8 frames gives 4 + 24 + 24 = 52 and a 60-byte file.
    appendU32 (out, layout.riffSize.value_or (static_cast<std::uint32_t> (4 + chunks.size())));
    appendText (out, layout.formType);
    out.insert (out.end(), chunks.begin(), chunks.end());
    out.insert (out.end(), layout.trailing.begin(), layout.trailing.end());
    return out;
}

inline Bytes buildWav (std::vector<Chunk> chunks)
{
    WavLayout layout;
    layout.chunks = std::move (chunks);
    return buildWav (layout);
}

// The usual file: "fmt " then "data".
inline Bytes simpleWav (const WavFormat& f, std::uint32_t frames = 8, std::uint8_t seed = 0)
{
    return buildWav (std::vector<Chunk> { formatChunk (f), dataChunk (f, frames, seed) });
}

using test::ScratchFolder;

inline void writeBytes (const std::string& path, const Bytes& bytes)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
    out.close();
    // Checked after close(), so a failure while flushing also throws.
    if (! out)
        throw std::runtime_error ("could not write fixture " + path);
}

inline Bytes readBytes (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    // The extra parentheses keep this a variable definition rather than a function declaration.
    return Bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
}
} // namespace corvale::fixtures
