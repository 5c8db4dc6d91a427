/*
 * Table-driven tests of validateTakeWav, which decides whether a take's WAV file matches its
 * declared sample rate, bit depth, channel count and codec. Each WavCase builds its bytes with the
 * fixtures, writes them to one scratch path and compares the verdict with `accepted`. The cases
 * cover accepted formats, chunk walking, forged chunk sizes and counts, mismatched declarations
 * and broken RIFF structure. Two further tests check that out-of-range declared values are refused
 * before the file is touched, and that a missing file throws.
 */
#include "engine/server/WavValidation.h"
#include "tests/unit/WavFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace corvale
{
namespace
{
using namespace fixtures;

struct Declared
{
    std::uint32_t sampleRate = 48000;
    std::uint16_t bitDepth = 16;
    std::uint16_t channels = 1;
    std::string codec = "pcm_s16le";
};

// `file` is a function, so each case builds its bytes only when the loop reaches it.
struct WavCase
{
    std::string name;
    std::function<Bytes()> file;
    Declared declared;
    bool accepted;
};

Declared declared (std::uint32_t rate, std::uint16_t bits, std::uint16_t channels, std::string codec)
{
    return { rate, bits, channels, std::move (codec) };
}

WavFormat withByteRate (WavFormat f, std::uint32_t byteRate)
{
    f.byteRate = byteRate;
    return f;
}

WavFormat withBlockAlign (WavFormat f, std::uint16_t blockAlign)
{
    f.blockAlign = blockAlign;
    return f;
}

WavFormat withTag (WavFormat f, std::uint16_t tag)
{
    f.formatTag = tag;
    return f;
}

WavFormat withExtension (WavFormat f, std::size_t bytes)
{
    f.extension.assign (bytes, 0);
    return f;
}

// Forges only the size field. The body is written in full.
Chunk sized (Chunk c, std::uint32_t declaredSize)
{
    c.declaredSize = declaredSize;
    return c;
}

// Cuts the image to `size` bytes. A larger size would pad with zeros.
Bytes truncated (Bytes b, std::size_t size)
{
    b.resize (size);
    return b;
}

const WavFormat mono16 = pcmFormat (16, 1);
const WavFormat stereo16 = pcmFormat (16, 2);

// Writes a header and body exactly as given, with no pad and no check that the size fits. This
// lets forged chunks go into tails and list bodies.
Bytes chunkBytes (const std::string& id, std::uint32_t declaredSize, const Bytes& body)
{
    Bytes out;
    appendText (out, id);
    appendU32 (out, declaredSize);
    out.insert (out.end(), body.begin(), body.end());
    return out;
}

Bytes chunkBytes (const std::string& id, std::uint32_t declaredSize, const std::string& body)
{
    return chunkBytes (id, declaredSize, Bytes (body.begin(), body.end()));
}

// An accepted 8-frame 16-bit mono 48 kHz file with `tail` after its data chunk, the RIFF
// size covering it.
Bytes eightFramesThen (const Bytes& tail)
{
    // The 16-byte data body is 8 frames of 16-bit mono.
    WavLayout l;
    l.chunks = { formatChunk (mono16), Chunk { "data", Bytes (16, 0), std::nullopt, true } };
    auto out = buildWav (l);
    out.insert (out.end(), tail.begin(), tail.end());
    // The RIFF size is the file length minus the 8 bytes of "RIFF" and the size field, so the
    // appended tail counts as inside the RIFF chunk. Without a tail the file is 60 bytes and the
    // size is 52; a 12-byte tail makes them 72 and 64.
    const auto riffSize = static_cast<std::uint32_t> (out.size() - 8);
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<std::size_t> (i)] = static_cast<std::uint8_t> (riffSize >> (8 * i));
    return out;
}

Chunk listChunk (const std::string& type, const std::vector<Chunk>& entries)
{
    Chunk list { "LIST", Bytes (type.begin(), type.end()), std::nullopt, true };
    for (const auto& e : entries)
    {
        // The body starts with the four-character list type, then each entry as a header and body.
        // A forged entry size goes into that entry's header.
        const auto bytes = chunkBytes (e.id, e.declaredSize.value_or (static_cast<std::uint32_t> (e.body.size())), e.body);
        list.body.insert (list.body.end(), bytes.begin(), bytes.end());
        // Entries with an odd body are always padded here; their padOddBody flag is not read.
        if (e.body.size() % 2 == 1)
            list.body.push_back (0);
    }
    return list;
}

// A 4-byte point count followed by 24 zero bytes per point actually present. cueChunk (3, 2) has a
// 52-byte body that claims 3 points but holds 2.
Chunk cueChunk (std::uint32_t declaredPoints, std::size_t points)
{
    Chunk cue { "cue ", {}, std::nullopt, true };
    appendU32 (cue.body, declaredPoints);
    cue.body.resize (4 + 24 * points, 0);
    return cue;
}

// fmt, `junk` empty chunks, then data.
Bytes withJunkChunks (std::size_t junk)
{
    // "fmt " and "data" make the total `junk` + 2 chunks. maxWavChunks - 2 reaches the limit
    // exactly, and maxWavChunks - 1 goes one past it.
    std::vector<Chunk> chunks { formatChunk (mono16) };
    chunks.insert (chunks.end(), junk, rawChunk ("JUNK", 0));
    chunks.push_back (dataChunk (mono16, 4));
    return buildWav (chunks);
}

std::vector<WavCase> cases()
{
    return {
        // Accepted formats.
        { "pcm16 mono", [] { return simpleWav (mono16); }, declared (48000, 16, 1, "pcm_s16le"), true },
        { "pcm16 stereo 44.1k", [] { return simpleWav (pcmFormat (16, 2, 44100)); }, declared (44100, 16, 2, "pcm_s16le"), true },
        { "pcm24 mono", [] { return simpleWav (pcmFormat (24, 1)); }, declared (48000, 24, 1, "pcm_s24le"), true },
        { "pcm24 stereo 96k", [] { return simpleWav (pcmFormat (24, 2, 96000)); }, declared (96000, 24, 2, "pcm_s24le"), true },
        { "pcm32 integer", [] { return simpleWav (pcmFormat (32, 2)); }, declared (48000, 32, 2, "pcm_s32le"), true },
        { "float32 as pcm_f32le", [] { return simpleWav (floatFormat (2)); }, declared (48000, 32, 2, "pcm_f32le"), true },
        { "codec text only matters for float", [] { return simpleWav (pcmFormat (24, 1)); }, declared (48000, 24, 1, "pcm_s16le"), true },
        { "empty codec means integer", [] { return simpleWav (mono16); }, declared (48000, 16, 1, ""), true },
        { "lowest rate", [] { return simpleWav (pcmFormat (16, 1, 8000)); }, declared (8000, 16, 1, "pcm_s16le"), true },
        { "highest rate", [] { return simpleWav (pcmFormat (16, 1, 384000)); }, declared (384000, 16, 1, "pcm_s16le"), true },
        { "one frame", [] { return simpleWav (stereo16, 1); }, declared (48000, 16, 2, "pcm_s16le"), true },

        // Chunk layout that must be walked correctly.
        { "odd LIST with pad between fmt and data",
          [] { return buildWav ({ formatChunk (mono16), rawChunk ("LIST", 7), dataChunk (mono16, 4) }); },
          declared (48000, 16, 1, "pcm_s16le"), true },
        { "odd LIST without its pad byte",
          [] { return buildWav ({ formatChunk (mono16), rawChunk ("LIST", 7, false), dataChunk (mono16, 4) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "chunk before fmt", [] { return buildWav ({ rawChunk ("JUNK", 28), formatChunk (mono16), dataChunk (mono16, 4) }); },
          declared (48000, 16, 1, "pcm_s16le"), true },
        { "fmt with extension", [] { return simpleWav (withExtension (mono16, 2)); }, declared (48000, 16, 1, "pcm_s16le"), true },
        { "fmt with odd extension and pad", [] { return simpleWav (withExtension (mono16, 3)); }, declared (48000, 16, 1, "pcm_s16le"), true },
        { "bytes after the RIFF chunk", [] {
              WavLayout l;
              l.chunks = { formatChunk (mono16), dataChunk (mono16, 4) };
              // Nine bytes follow the RIFF chunk, and the derived RIFF size does not count them.
              l.trailing = Bytes (9, 0xee);
              return buildWav (l); },
          declared (48000, 16, 1, "pcm_s16le"), true },
        { "chunks after the data chunk are walked",
          [] { return buildWav ({ formatChunk (mono16), dataChunk (mono16, 4), rawChunk ("JUNK", 3), listChunk ("INFO", { rawChunk ("INAM", 5) }) }); },
          declared (48000, 16, 1, "pcm_s16le"), true },
        { "a chunk crossing the RIFF end into trailing bytes", [] {
              WavLayout l;
              l.chunks = { formatChunk (mono16), dataChunk (mono16, 4) };
              // A complete 12-byte "JUNK" chunk (size 4, four body bytes) sits past the end that
              // the derived RIFF size gives.
              l.trailing = { 'J', 'U', 'N', 'K', 4, 0, 0, 0, 1, 2, 3, 4 };
              return buildWav (l); },
          declared (48000, 16, 1, "pcm_s16le"), true },
        { "fewer than 8 bytes left in the RIFF chunk after data", [] {
              WavLayout l;
              l.chunks = { formatChunk (mono16), dataChunk (mono16, 4) };
              l.trailing = Bytes (5, 0);
              // "WAVE" (4), the fmt chunk (24), the data header (8) and 4 frames of 2 bytes (8)
              // make 44. Adding 5 brings the trailing bytes inside, leaving less than a chunk
              // header after data.
              l.riffSize = 4 + 24 + 8 + 8 + 5;
              return buildWav (l); },
          declared (48000, 16, 1, "pcm_s16le"), true },
        { "largest XML chunk", [] { return buildWav ({ formatChunk (mono16), dataChunk (mono16, 4), rawChunk ("iXML", maxXmlChunkBytes) }); },
          declared (48000, 16, 1, "pcm_s16le"), true },
        { "most chunks", [] { return withJunkChunks (maxWavChunks - 2); }, declared (48000, 16, 1, "pcm_s16le"), true },
        { "cue points that fit", [] { return buildWav ({ formatChunk (mono16), dataChunk (mono16, 4), cueChunk (2, 2) }); },
          declared (48000, 16, 1, "pcm_s16le"), true },

        // Chunks that readers of the file would follow too far.
        { "LIST adtl of forged length after data", [] { return eightFramesThen (chunkBytes ("LIST", 0x7ffffff0u, "adtl")); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "cue of forged length and count after data",
          [] { return eightFramesThen (chunkBytes ("cue ", 0x7ffffff0u, Bytes { 0xff, 0xff, 0xff, 0x7f })); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "second fmt after data declaring 0x8001 channels",
          [] { return eightFramesThen (chunkBytes ("fmt ", 16, formatBody (pcmFormat (16, 0x8001)))); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "second identical fmt", [] { return buildWav ({ formatChunk (mono16), formatChunk (mono16), dataChunk (mono16, 4) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "smpl of about 4 GiB after data", [] { return eightFramesThen (chunkBytes ("smpl", 0xfffffff0u, "")); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "bext of about 4 GiB after data", [] { return eightFramesThen (chunkBytes ("bext", 0xfffffff0u, "")); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "adtl label longer than its list", [] {
              // The LIST body is exactly 16 bytes: "adtl", a "labl" header claiming 0x80000000
              // bytes, then a 4-byte value of 1. The label's size runs far past its list.
              Bytes label;
              appendText (label, "adtllabl");
              appendU32 (label, 0x80000000u);
              appendU32 (label, 1);
              return eightFramesThen (chunkBytes ("LIST", 16, label)); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "list entry past the list in front of data",
          [] { return buildWav ({ formatChunk (mono16), listChunk ("INFO", { sized (rawChunk ("INAM", 4), 40) }), dataChunk (mono16, 4) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "iXML over the bound", [] { return buildWav ({ formatChunk (mono16), dataChunk (mono16, 4), rawChunk ("iXML", maxXmlChunkBytes + 1) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "axml over the bound before data",
          [] { return buildWav ({ formatChunk (mono16), rawChunk ("axml", maxXmlChunkBytes + 1), dataChunk (mono16, 4) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "one chunk too many", [] { return withJunkChunks (maxWavChunks - 1); }, declared (48000, 16, 1, "pcm_s16le"), false },
        { "cue count beyond its chunk", [] { return buildWav ({ formatChunk (mono16), dataChunk (mono16, 4), cueChunk (3, 2) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },

        // Declared format differs from the file.
        { "stereo file declared mono", [] { return simpleWav (stereo16); }, declared (48000, 16, 1, "pcm_s16le"), false },
        { "rate differs", [] { return simpleWav (mono16); }, declared (44100, 16, 1, "pcm_s16le"), false },
        { "bit depth differs", [] { return simpleWav (pcmFormat (24, 1)); }, declared (48000, 16, 1, "pcm_s16le"), false },
        { "float file without pcm_f32le", [] { return simpleWav (floatFormat (1)); }, declared (48000, 32, 1, "pcm_s32le"), false },
        { "float codec is case-sensitive", [] { return simpleWav (floatFormat (1)); }, declared (48000, 32, 1, "PCM_F32LE"), false },
        { "integer file declared pcm_f32le", [] { return simpleWav (pcmFormat (32, 1)); }, declared (48000, 32, 1, "pcm_f32le"), false },
        { "float tag with 24 bits", [] { return simpleWav (withTag (pcmFormat (24, 1), 3)); }, declared (48000, 24, 1, "pcm_f32le"), false },
        { "extensible tag", [] { return simpleWav (withTag (mono16, 0xfffe)); }, declared (48000, 16, 1, "pcm_s16le"), false },
        { "8-bit file", [] { return simpleWav (pcmFormat (8, 1)); }, declared (48000, 16, 1, "pcm_s16le"), false },
        { "three channels in file", [] { return simpleWav (pcmFormat (16, 3)); }, declared (48000, 16, 2, "pcm_s16le"), false },
        { "wrong byte rate", [] { return simpleWav (withByteRate (mono16, 48000)); }, declared (48000, 16, 1, "pcm_s16le"), false },
        { "wrong block align", [] { return simpleWav (withBlockAlign (mono16, 4)); }, declared (48000, 16, 1, "pcm_s16le"), false },
        { "pcm32 stereo at the highest rate", [] { return simpleWav (pcmFormat (32, 2, 384000)); }, declared (384000, 32, 2, "pcm_s32le"), true },

        // Broken structure.
        { "fmt shorter than 16 bytes",
          [] { Chunk f = formatChunk (mono16); f.body.resize (14); return buildWav ({ f, dataChunk (mono16, 8) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "data before fmt", [] { return buildWav ({ dataChunk (mono16, 8), formatChunk (mono16) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "no data chunk", [] { return buildWav ({ formatChunk (mono16), rawChunk ("LIST", 20) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "44-byte file with empty data", [] { return simpleWav (mono16, 0); }, declared (48000, 16, 1, "pcm_s16le"), false },
        { "data not a whole number of frames",
          [] { Chunk d = dataChunk (stereo16, 4); d.body.resize (14); return buildWav ({ formatChunk (stereo16), d }); },
          declared (48000, 16, 2, "pcm_s16le"), false },
        { "data size past the end of the file",
          [] { return buildWav ({ formatChunk (mono16), sized (dataChunk (mono16, 8), 18) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        // 36 + 8 + 0xffffffff + pad is 44 modulo 2^32: exactly where "data" starts.
        { "chunk size that wraps a 32-bit offset onto the data chunk",
          [] { return buildWav ({ formatChunk (mono16), sized (rawChunk ("JUNK", 0), 0xffffffffu), dataChunk (mono16, 8) }); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "RIFF size beyond the file", [] {
              WavLayout l;
              l.chunks = { formatChunk (mono16), dataChunk (mono16, 8) };
              // The real size is 4 + 24 + 8 + 16 = 52, so 53 claims one byte beyond the end of the
              // file.
              l.riffSize = 4 + 24 + 8 + 16 + 1;
              return buildWav (l); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "RIFF size that wraps when 8 is added", [] {
              WavLayout l;
              l.chunks = { formatChunk (mono16), dataChunk (mono16, 8) };
              // Adding 8 to this size in 32-bit arithmetic wraps to 0.
              l.riffSize = 0xfffffff8u;
              return buildWav (l); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "not RIFF", [] { WavLayout l; l.riffId = "RIFX"; l.chunks = { formatChunk (mono16), dataChunk (mono16, 8) }; return buildWav (l); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "not WAVE", [] { WavLayout l; l.formType = "AVI "; l.chunks = { formatChunk (mono16), dataChunk (mono16, 8) }; return buildWav (l); },
          declared (48000, 16, 1, "pcm_s16le"), false },
        { "shorter than 44 bytes", [] { return truncated (simpleWav (mono16, 1), 43); }, declared (48000, 16, 1, "pcm_s16le"), false },
        { "empty file", [] { return Bytes(); }, declared (48000, 16, 1, "pcm_s16le"), false },
    };
}

TEST (WavValidation, DecidesEachFileByItsChunks)
{
    ScratchFolder scratch;

    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.name);
        // Every case reuses one path. writeBytes truncates, so no bytes carry over from the
        // previous case.
        const auto path = scratch.file ("take.wav");
        writeBytes (path, c.file());
        EXPECT_EQ (validateTakeWav (path, c.declared.sampleRate, c.declared.bitDepth, c.declared.channels, c.declared.codec),
                   c.accepted);
    }
}

TEST (WavValidation, RefusesDeclaredValuesOutOfRangeWithoutOpeningTheFile)
{
    // The file does not exist: reaching it would raise.
    ScratchFolder scratch;
    const auto missing = scratch.file ("missing.wav");

    // The cases accept rates 8000 and 384000, so 7999 and 384001 sit just outside. The other
    // entries use depths outside 16, 24 and 32, channel counts outside 1 and 2, and zeros.
    for (const auto& d : { declared (7999, 16, 1, ""), declared (384001, 16, 1, ""), declared (0, 16, 1, ""),
                           declared (48000, 8, 1, ""), declared (48000, 40, 1, ""), declared (48000, 0, 1, ""),
                           declared (48000, 16, 0, ""), declared (48000, 16, 3, "") })
    {
        SCOPED_TRACE (::testing::Message() << d.sampleRate << "/" << d.bitDepth << "/" << d.channels);
        EXPECT_FALSE (validateTakeWav (missing, d.sampleRate, d.bitDepth, d.channels, d.codec));
    }
}

TEST (WavValidation, MissingFileRaisesAFileSystemError)
{
    ScratchFolder scratch;
    // Unlike the previous test, the declared values here are in range, so the file is reached. A
    // missing file is expected to raise rather than return false.
    EXPECT_THROW (validateTakeWav (scratch.file ("missing.wav"), 48000, 16, 1, "pcm_s16le"),
                  std::filesystem::filesystem_error);
}
} // namespace
} // namespace corvale
