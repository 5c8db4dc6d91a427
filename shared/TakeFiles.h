#pragma once

#include <cstddef>

// Names shared by the engine, which writes the take files, and the plug-in,
// which lists and reads them. A take is two files with one stem:
//   <time>_<title>_<rate>Hz_<bits>bit_<stereo|mono>[_<n>]_<uuid>.wav
//   ... .json (the sidecar: the take's metadata, four-space indented)
namespace corvale::takefiles
{
inline constexpr const char wavExtension[] = ".wav";
inline constexpr const char sidecarExtension[] = ".json";

// Every temporary name contains this; listings skip such files.
inline constexpr const char temporaryMarker[] = ".tmp";
// Upload temporary: <uuid> + audioTempSuffix.
inline constexpr const char audioTempSuffix[] = ".audio.tmp";
// Sidecar temporary: <temporary audio path> + sidecarTempSuffix.
inline constexpr const char sidecarTempSuffix[] = ".json.tmp";

inline constexpr char stemSeparator = '_';
// strftime format of the stem's local time, e.g. 2026-01-31_09-05-07.
inline constexpr const char stemTimeFormat[] = "%Y-%m-%d_%H-%M-%S";
inline constexpr const char sampleRateSuffix[] = "Hz";
inline constexpr const char bitDepthSuffix[] = "bit";
inline constexpr const char stereoLayout[] = "stereo";
inline constexpr const char monoLayout[] = "mono";

inline constexpr std::size_t maxTitleBytes = 120;
inline constexpr const char defaultTitle[] = "Unknown_Take";
// What a title that sanitises to nothing becomes.
inline constexpr const char emptyTitleName[] = "take";

inline constexpr std::size_t maxTakeIdBytes = 128;
inline constexpr std::size_t sha256HexLength = 64;

// Sidecar keys.
namespace keys
{
inline constexpr const char takeId[] = "takeId";
inline constexpr const char title[] = "title";
inline constexpr const char sha256[] = "sha256";
inline constexpr const char codec[] = "codec";
inline constexpr const char sampleRate[] = "sampleRate";
inline constexpr const char bitDepth[] = "bitDepth";
inline constexpr const char channels[] = "channels";
inline constexpr const char sizeBytes[] = "sizeBytes";
inline constexpr const char durationMs[] = "durationMs";
inline constexpr const char transferMethod[] = "transferMethod";
inline constexpr const char singerName[] = "singerName";
inline constexpr const char remoteSessionId[] = "remoteSessionId";
inline constexpr const char createdAt[] = "createdAt";
inline constexpr const char musicTiming[] = "musicTiming";
} // namespace keys

// Keys inside the sidecar's musicTiming object. Each anchor is an array:
//   [takeSample, hostPosition, hostRate, _, _, playing, discontinuity, ...]
namespace timingKeys
{
inline constexpr const char alignment[] = "alignment";
inline constexpr const char sampleRate[] = "sampleRate";
inline constexpr const char partStartSample[] = "partStartSample";
inline constexpr const char anchors[] = "anchors";
} // namespace timingKeys

// The only alignment whose anchors are used.
inline constexpr const char measuredAlignment[] = "measured";
inline constexpr const char remoteTransferMethod[] = "remote_p2p";

// Defaults of the numeric keys when a sidecar leaves them out.
inline constexpr int defaultSampleRate = 48000;
inline constexpr int defaultBitDepth = 16;
inline constexpr int defaultChannels = 1;
} // namespace corvale::takefiles
