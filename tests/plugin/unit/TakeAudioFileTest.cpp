/*
 * Tests the take WAV helpers. readTakeWavLayout parses a RIFF header from a stream and refuses one
 * that does not fit its file. openTakeAudioStream opens a view of the file that ends with the data
 * chunk, and openTakeAudioReader reads audio through that view. The cases build files by hand from
 * the HostileWav chunk helpers, or with JUCE's own WAV writer, whose output the view must read
 * sample for sample.
 */
#include "HostileWav.h"
#include "TakeFolder.h"
#include "plugin/core/TakeAudioFile.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvale
{
namespace
{
using namespace test;

// Writes the bytes as stem.wav, replacing any file already there.
juce::File writeBytes (const TakeFolder& dir, const juce::String& stem, const std::string& bytes)
{
    const auto file = dir.wav (stem);
    file.replaceWithData (bytes.data(), bytes.size());
    return file;
}

std::optional<TakeWavLayout> layoutOf (const std::string& bytes)
{
    // The stream points at the caller's bytes without copying them; they outlive it within this
    // function.
    juce::MemoryInputStream in (bytes.data(), bytes.size(), false);
    return readTakeWavLayout (in);
}

TEST (TakeAudioFile, HostileTailsAfterTheDataAreNeverShownToTheReader)
{
    TakeFolder dir;
    for (const auto& [name, tail] : hostileTails())
    {
        SCOPED_TRACE (name);
        const auto started = std::chrono::steady_clock::now();
        const auto file = writeBytes (dir, "t", eightFrameWav (tail));
        auto stream = openTakeAudioStream (file);
        ASSERT_NE (stream, nullptr);
        // This is 44 header bytes plus 16 bytes of data, the eight frames of one 16-bit channel.
        // Whatever the tail holds, it adds nothing to the length.
        EXPECT_EQ (stream->getTotalLength(), 44 + 16);

        auto reader = openTakeAudioReader (file);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, 8);
        EXPECT_EQ (reader->numChannels, 1u);
        EXPECT_EQ (reader->sampleRate, 48000.0);
        int samples[8] {};
        int* channels[] = { samples, nullptr };
        ASSERT_TRUE (reader->read (channels, 1, 0, 8, false));
        // The reader left-justifies samples in 32-bit ints, so shifting right by 16 recovers each
        // 16-bit value: 1000 for frame 0, 8000 for frame 7.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ (samples[i] >> 16, 1000 * (i + 1));
        // No tail may make opening and reading take two seconds or more.
        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (2));
    }
}

TEST (TakeAudioFile, HeadersThatDoNotFitTheFileAreUnreadable)
{
    const auto fmt = chunk ("fmt ", 16, formatFields (1, 1, 48000, 16));
    const auto data = chunk ("data", 4, std::string (4, '\0'));
    std::string manyChunks;
    // Runs maxTakeChunksBeforeData + 1 times, which puts one empty chunk past the limit.
    for (int i = 0; i <= maxTakeChunksBeforeData; ++i)
        manyChunks += chunk ("junk", 0);
    // 0xFFFE is the extensible format tag. The 22 extra bytes hold 24 valid bits, channel mask 3
    // and a 16-byte sub-format, so the fmt chunk is 16 + 22 = 40 bytes, as declared below.
    std::string extensible = formatFields (0xFFFE, 2, 48000, 24);
    put16 (extensible, 22);
    put16 (extensible, 24);
    put32 (extensible, 3);
    extensible += std::string ("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);

    // These are refused: sizes larger than the file, a second fmt, too many chunks, or a format
    // outside the accepted set. A data chunk shorter than declared is read as far as it goes, and
    // an odd-sized chunk is skipped along with its pad byte.
    const struct
    {
        const char* name;
        std::string bytes;
        bool readable;
    } cases[] = {
        { "not RIFF", "RIFX" + eightFrameWav().substr (4), false },
        { "forged chunk before the data", riff (fmt + chunk ("LIST", 0x7FFFFFF0, "adtl") + data), false },
        { "4 GiB chunk before the data", riff (fmt + chunk ("smpl", 0xFFFFFFF0) + data), false },
        { "second fmt before the data", riff (fmt + fmt + data), false },
        { "0x8001 channels", riff (chunk ("fmt ", 16, formatFields (1, 0x8001, 48000, 16)) + data), false },
        { "no fmt", riff (data), false },
        { "short fmt", riff (chunk ("fmt ", 14, formatFields (1, 1, 48000, 16).substr (0, 14)) + data), false },
        { "zero rate", riff (chunk ("fmt ", 16, formatFields (1, 1, 0, 16)) + data), false },
        { "12-bit", riff (chunk ("fmt ", 16, formatFields (1, 1, 48000, 12)) + data), false },
        { "64-bit float", riff (chunk ("fmt ", 16, formatFields (3, 1, 48000, 64)) + chunk ("data", 8, std::string (8, '\0'))), false },
        { "A-law", riff (chunk ("fmt ", 16, formatFields (6, 1, 8000, 8)) + data), false },
        { "empty data", riff (fmt + chunk ("data", 0)), false },
        { "too many chunks", riff (fmt + manyChunks + data), false },
        { "no data at all", riff (fmt), false },
        { "truncated data plays what is there", riff (fmt + chunk ("data", 4000, std::string (6, '\0'))), true },
        { "odd chunk padded", riff (fmt + chunk ("note", 3, std::string ("abc\0", 4)) + data), true },
        { "float", riff (chunk ("fmt ", 16, formatFields (3, 2, 44100, 32)) + chunk ("data", 8, std::string (8, '\0'))), true },
        { "extensible 24-bit", riff (chunk ("fmt ", 40, extensible) + chunk ("data", 6, std::string (6, '\0'))), true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto layout = layoutOf (c.bytes);
        EXPECT_EQ (layout.has_value(), c.readable);
        if (layout)
        {
            // Only whole frames count. The truncated case keeps 6 bytes, three mono 16-bit frames,
            // and the extensible case keeps 6 bytes, one stereo 24-bit frame.
            EXPECT_EQ (layout->dataBytes % layout->frameBytes(), 0);
        }
    }
}

TEST (TakeAudioFile, ValidTakesReadSampleIdenticalThroughTheView)
{
    TakeFolder dir;
    struct Format
    {
        int bits, channels;
        double rate;
    };
    for (const auto& f : { Format { 16, 1, 48000.0 }, Format { 24, 2, 44100.0 }, Format { 32, 2, 96000.0 } })
    {
        SCOPED_TRACE (f.bits);
        const auto file = dir.wav ("v" + juce::String (f.bits));
        const int frames = 5000;
        juce::AudioBuffer<float> audio (f.channels, frames);
        // Seeded by bit depth, each sample lies in [-0.8, 0.8).
        juce::Random random (f.bits);
        for (int c = 0; c < f.channels; ++c)
            for (int k = 0; k < frames; ++k)
                audio.setSample (c, k, random.nextFloat() * 1.6f - 0.8f);
        {
            // JUCE's writer adds its own metadata chunks ahead of the audio.
            juce::StringPairArray meta;
            meta.set (juce::WavAudioFormat::bwavDescription, "take");
            juce::WavAudioFormat format;
            std::unique_ptr<juce::FileOutputStream> out (file.createOutputStream());
            std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (out.get(), f.rate, (unsigned) f.channels, f.bits, meta, 0));
            // Once created, the writer owns the stream, so the pointer gives it up. Leaving the
            // block deletes the writer, which finishes the file before it is read.
            out.release();
            writer->writeFromAudioSampleBuffer (audio, 0, frames);
        }

        juce::WavAudioFormat format;
        // With true, the stream is deleted if opening fails; otherwise the reader owns it.
        std::unique_ptr<juce::AudioFormatReader> direct (format.createReaderFor (file.createInputStream().release(), true));
        auto viewed = openTakeAudioReader (file);
        ASSERT_NE (direct, nullptr);
        ASSERT_NE (viewed, nullptr);
        EXPECT_EQ (viewed->lengthInSamples, direct->lengthInSamples);
        EXPECT_EQ (viewed->sampleRate, direct->sampleRate);
        EXPECT_EQ (viewed->numChannels, direct->numChannels);
        juce::AudioBuffer<float> a (f.channels, frames), b (f.channels, frames);
        direct->read (&a, 0, frames, 0, true, true);
        viewed->read (&b, 0, frames, 0, true, true);
        // The floats must match exactly, not within a tolerance.
        for (int c = 0; c < f.channels; ++c)
            for (int k = 0; k < frames; ++k)
                ASSERT_EQ (a.getSample (c, k), b.getSample (c, k)) << c << " " << k;
    }
}

TEST (TakeAudioFile, ViewSeeksAndReadsAcrossTheHeaderBoundary)
{
    TakeFolder dir;
    // The view hides the forged LIST and junk chunks: reads here match a 44-byte header followed
    // by 16 data bytes, 60 in all.
    const auto file = writeBytes (dir, "s", eightFrameWav (chunk ("LIST", 0x7FFFFFF0, "adtl"), chunk ("junk", 2, "zz")));
    auto stream = openTakeAudioStream (file);
    ASSERT_NE (stream, nullptr);
    char bytes[64] {};
    ASSERT_TRUE (stream->setPosition (40));
    // From offset 40 only 20 of the 64 bytes remain: the four-byte data size, then the data. So
    // bytes + 4 is offset 44, the first sample in little-endian order.
    EXPECT_EQ (stream->read (bytes, 64), 20);
    EXPECT_TRUE (stream->isExhausted());
    EXPECT_EQ (std::string (bytes + 4, 2), std::string ("\xe8\x03", 2)); // the first sample, 1000
    EXPECT_EQ (stream->read (bytes, 64), 0);
    // Seeking back to the header still works after the stream ran out.
    ASSERT_TRUE (stream->setPosition (0));
    EXPECT_EQ (stream->read (bytes, 4), 4);
    EXPECT_EQ (std::string (bytes, 4), "RIFF");
}
} // namespace
} // namespace corvale
