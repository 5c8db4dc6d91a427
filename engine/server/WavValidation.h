#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvale
{
// The only codec text for which IEEE float (format tag 3) is expected.
inline constexpr const char floatTakeCodec[] = "pcm_f32le";

// Bounds of what a take may carry besides its audio: readers of the file parse these
// chunks, some recursively, some by looping over every chunk.
inline constexpr std::size_t maxWavChunks = 256;          // list entries included
inline constexpr std::uint64_t maxXmlChunkBytes = 16'384; // an "iXML" or "axml" body

// True when the file is a plain RIFF/WAVE file whose one "fmt " chunk matches the
// declared rate, bit depth, channel count and codec, whose first "data" chunk holds a
// non-empty whole number of frames, and whose every chunk (list entries included) lies
// inside the file within the bounds above. Throws
// std::filesystem::filesystem_error when the file's size cannot be read; every
// other problem gives false.
bool validateTakeWav (const std::string& path,
                      std::uint32_t sampleRate,
                      std::uint16_t bitDepth,
                      std::uint16_t channels,
                      const std::string& codec);
} // namespace corvale
