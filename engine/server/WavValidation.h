#pragma once

#include <cstdint>
#include <string>

namespace corvale
{
// The only codec text for which IEEE float (format tag 3) is expected.
inline constexpr const char floatTakeCodec[] = "pcm_f32le";

// True when the file is a plain RIFF/WAVE file whose "fmt " chunk matches the
// declared rate, bit depth, channel count and codec, and whose first "data"
// chunk holds a non-empty whole number of frames. Throws
// std::filesystem::filesystem_error when the file's size cannot be read; every
// other problem gives false.
bool validateTakeWav (const std::string& path,
                      std::uint32_t sampleRate,
                      std::uint16_t bitDepth,
                      std::uint16_t channels,
                      const std::string& codec);
} // namespace corvale
