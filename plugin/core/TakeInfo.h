// The plug-in's record of one take and how it is read from the take's sidecar.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace corvale
{
// One alignment point between a take's audio and the host timeline.
struct TakeAnchor
{
    juce::int64 takeFrame = 0;
    double hostSeconds = 0.0;
    double sampleRate = 0.0;
    juce::int64 discontinuity = 0;
    bool playing = false;
};

// The plug-in's view of one stored take, read from its sidecar.
struct TakeInfo
{
    juce::String takeId;
    juce::String title;
    juce::File wavFile;
    juce::File jsonFile;
    juce::int32 sampleRate = 0;
    juce::int32 bitDepth = 0;
    juce::int32 channels = 0;
    juce::int32 durationMs = 0;
    juce::int32 sizeBytes = 0;
    juce::String sha256;
    juce::int64 createdAtMs = 0;
    juce::int64 jsonCreatedMs = 0;
    juce::String transferMethod;
    juce::String singerName;
    std::vector<TakeAnchor> anchors;
    juce::int64 jsonModifiedMs = 0;
    bool missing = false;
    bool unreadable = false;
};

inline constexpr std::size_t maxTakeAnchors = 128;
// Larger sidecars are not read: no real take's metadata comes near this.
inline constexpr juce::int64 maxSidecarBytes = 1024 * 1024;

// Sidecar text nested deeper than this many arrays/objects is treated as text that does not parse.
inline constexpr int maxSidecarNesting = 64;

// A sidecar number, whatever JSON type holds it, as an integer clamped to lo..hi
// (0 when it is not a number).
juce::int64 sidecarInteger (const juce::var& value, juce::int64 lo, juce::int64 hi);

// Builds the record of one sidecar file (read from disk; see parseTakeInfo).
TakeInfo loadTakeInfo (const juce::File& sidecar);

// Builds the record from a sidecar's text; `sidecarText` empty or unparsable gives a take
// named after its WAV file with zero numbers.
TakeInfo parseTakeInfo (const juce::File& sidecar, const juce::String& sidecarText);

void destroyTakeList (std::vector<TakeInfo>& takes);
} // namespace corvale
