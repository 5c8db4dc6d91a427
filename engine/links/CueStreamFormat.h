// The music cue's stream format: what the streamer encodes and packs, the session's music
// track announces and the answer checks require of the phone.
#pragma once

#include <cstdint>

namespace corvale
{
// The cue's Opus stream: 20 ms frames of 48 kHz stereo.
inline constexpr int cueOpusSampleRate = 48000;
inline constexpr int cueOpusChannels = 2;
inline constexpr int cueOpusFrameSize = 960;
inline constexpr int cueOpusBitRate = 224000;
inline constexpr int cueOpusComplexity = 8;

// The cue's RTP stream, as its packets carry it and the session's music track announces it.
inline constexpr int cueRtpPayloadType = 111;
inline constexpr std::uint32_t cueRtpSsrc = 0x43564355; // "CVCU"
inline constexpr int cueCaptureTimeExtensionId = 1;
} // namespace corvale
