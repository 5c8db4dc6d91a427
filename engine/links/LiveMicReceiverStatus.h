/*
 * Plain values describing the receiver's live-mic session at one moment: its state and who started
 * or stopped it, millisecond and nanosecond timestamps, the audio format, packet, byte and frame
 * counters, buffer fills and targets, and how the mapped ring file compares with the layout the
 * engine expects. The defaults describe an idle session at 48 kHz, mono, 16-bit, with silent
 * levels.
 */
#pragma once

#include "shared/LiveMicLatencyModes.h"
#include "shared/LiveMicRingLayout.h"

#include <cstdint>
#include <string>

namespace corvale
{
// Snapshot of the live session; the live status route sends every field under its own name.
struct LiveMicReceiverStatus
{
    bool isStreaming = false;
    bool active = false;
    std::string state = "idle";
    std::string startedBy;
    std::string stoppedBy;
    std::string stopReason;
    std::uint64_t updatedAtMs = 0;
    std::uint64_t lastPacketAtMs = 0;
    std::uint64_t lastHeartbeatMs = 0;
    std::uint64_t lastReadAgeMs = 0;
    std::int32_t sampleRate = 48000;
    std::int32_t channels = 1;
    std::int32_t bitDepth = 16;
    // Starts at the shared fallback mode, so a snapshot taken before any mode is chosen still
    // names one.
    std::string latencyMode { fallbackLatencyMode };
    // Both levels start at -100 dB, the value before any audio is measured.
    float currentLevelDb = -100.0f;
    std::int32_t packetsReceived = 0;
    std::int32_t packetsLost = 0;
    float packetLossPercent = 0.0f; // a fraction of 1
    std::int32_t jitterMs = 0;
    std::int32_t estimatedLatencyMs = 0;
    std::int32_t ringBufferFillMs = 0;
    std::int32_t jitterBufferFillMs = 0;
    std::int32_t sharedMemoryFillMs = 0;
    std::int32_t packetDurationMs = 20;
    // The default 80 ms target lies inside the default 50 to 150 ms bounds.
    std::int32_t jitterBufferTargetMs = 80;
    std::int32_t jitterBufferMinMs = 50;
    std::int32_t jitterBufferMaxMs = 150;
    std::int32_t pluginBufferFillMs = 0;
    std::int32_t sharedMemoryTargetMs = 20;
    std::int32_t pluginSafetyBufferMs = 20;
    std::int32_t lastPacketAgeMs = 0;
    std::int32_t udpPort = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t framesWritten = 0;
    std::uint64_t framesRead = 0;
    std::uint64_t underrunCount = 0;
    std::uint64_t overrunCount = 0;
    std::uint64_t lateBufferDropCount = 0;
    std::uint64_t packetReceivedTimestampNs = 0;
    std::uint64_t sharedMemoryWriteTimestampNs = 0;
    std::uint64_t androidCaptureTimestampNs = 0;
    std::uint64_t androidPacketCreatedTimestampNs = 0;
    std::uint64_t androidPacketSentTimestampNs = 0;
    std::uint64_t generation = 0;
    float currentRmsDb = -100.0f;
    std::string activeRoute = "unknown";
    std::string sessionId;
    bool ipcValid = false;
    std::uint32_t ipcVersion = 0;
    // The expected version and size default to the shared layout's constants, for comparison with
    // the ipcVersion and ipcFileSize found in the mapped file.
    std::uint32_t ipcExpectedVersion = liveMicRing::version;
    std::uint64_t ipcFileSize = 0;
    std::uint64_t ipcExpectedSize = liveMicRing::fileSize;
    bool pluginReadActive = false;
};
} // namespace corvale
