#pragma once

#include <juce_core/juce_core.h>

namespace corvale
{
class LiveMicMonitorSource;

// The editor's record of the live-microphone state: the engine's live status reply,
// completed with what the plug-in reads from its own mapping of the ring file.
struct LiveMicStatus
{
    bool engineConnected = false;
    bool isStreaming = false;
    bool active = false;
    juce::String state { "idle" };
    juce::String stoppedBy;
    juce::String stopReason;
    float currentLevelDb = -100.0f;
    float currentRmsDb = -100.0f;
    juce::int32 packetsReceived = 0;
    juce::int32 packetsLost = 0;
    float packetLossPercent = 0.0f; // a fraction of 1, as the engine sends it
    juce::int32 jitterMs = 0;
    juce::int32 estimatedLatencyMs = 0;
    juce::int32 ringBufferFillMs = 0;
    juce::int32 jitterBufferFillMs = 0;
    juce::int32 sharedMemoryFillMs = 0;
    juce::int32 pluginBufferFillMs = 0;
    juce::int32 packetDurationMs = 20;
    juce::int32 jitterBufferTargetMs = 80;
    juce::int32 lastPacketAgeMs = 0;
    juce::int64 bytesReceived = 0;
    juce::int64 framesWritten = 0;
    juce::int64 framesRead = 0;
    juce::int64 underrunCount = 0;
    juce::int64 overrunCount = 0;
    juce::int64 lateBufferDropCount = 0;
    juce::int64 generation = 0;
    juce::int32 hostBlockSize = 0;
    juce::int32 hostSampleRate = 0;
    bool ipcValid = false;
    juce::int32 ipcVersion = 0;
    juce::int32 ipcExpectedVersion = 0;
    juce::int64 ipcFileSize = 0;
    juce::int64 ipcExpectedSize = 0;
    bool pluginReadActive = false;
    juce::int64 lastReadAgeMs = 0;
    juce::int32 sampleRate = 48000;
    juce::int32 channels = 1;
    juce::String latencyMode { "balanced" };
    juce::String activeRoute { "unknown" };
};

// What the plug-in itself knows of the ring, read once per record.
struct LiveRingFacts
{
    bool mapped = false;
    bool headerValid = false; // mapped, "CVLM", version 3, 48 kHz
    juce::int64 pluginBufferFillMs = 0;
    juce::int64 lateDropCount = 0;
    juce::int64 hostBlockSize = 0;  // the header's, or the monitor's preparation when unmapped
    juce::int64 hostSampleRate = 0; // likewise, whole Hz
    juce::int64 version = 0;
    juce::int64 fileSize = 0; // on disk; 0 when the file is missing

    static LiveRingFacts from (const LiveMicMonitorSource& source);
};

// Reads the reply key by key in a fixed order; a value of the wrong type (or a reply that
// is not a JSON object) stops the reading there and leaves the rest at the defaults.
// Numbers beyond a field's range are clamped.
LiveMicStatus buildLiveMicStatus (const juce::String& reply, bool engineConnected, const LiveRingFacts& ring);
} // namespace corvale
