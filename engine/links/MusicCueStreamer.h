// The music cue's streamer and its parts: reading a tap slot's transport data, packing the
// cue's RTP packet and writing its timing message.
#pragma once

#include "engine/links/CueStreamFormat.h"
#include "platform/FolderWatch.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvale
{
// One slot's transport data, as the plug-in wrote it.
struct CueSlotInfo
{
    std::int64_t timelineSample = -1;
    double ppq = 0.0;
    double bpm = 120.0;
    double sampleRate = 48000.0;
    std::uint64_t discontinuity = 0;
    std::int32_t frames = 0;
    bool isPlaying = false;
    bool hasTimeline = false;
};

CueSlotInfo readCueSlotInfo (const std::uint8_t* slot);

// A slot the streamer can use: 1..2048 frames at a finite rate of 8..192 kHz.
bool isUsableCueSlot (const CueSlotInfo& slot);

// RTP packet of one 20 ms Opus frame: version 2, cueRtpPayloadType, cueRtpSsrc and the
// one-byte absolute-capture-time extension (cueCaptureTimeExtensionId).
std::vector<std::uint8_t> buildCueRtpPacket (std::uint16_t sequence, std::uint32_t timestamp, std::int64_t captureTimeMs,
                                             bool marker, const std::uint8_t* opus, std::size_t opusBytes);

// The "cue_timing" message that ties one packet to the host's timeline.
nlohmann::json makeCueTiming (std::uint32_t rtpTimestamp, std::int64_t captureTimeMs, const CueSlotInfo& anchor,
                              std::int64_t samplesSinceAnchor, const CueSlotInfo& lastSlot, int encoderDelayFrames);

// Streams the newest enabled cue tap file as Opus RTP to the remote session's sink.
class MusicCueStreamer
{
public:
    // Given the packet (empty for a status message) and its JSON; true when the packet went
    // out on the music track.
    using Sink = std::function<bool (const std::vector<std::uint8_t>&, const nlohmann::json&)>;

    MusicCueStreamer (Sink sink, std::string ringFolder);
    ~MusicCueStreamer();

    MusicCueStreamer (const MusicCueStreamer&) = delete;
    MusicCueStreamer& operator= (const MusicCueStreamer&) = delete;

    nlohmann::json status() const;

private:
    void run();
    // What status() reports; kept as plain fields because it changes with every packet and
    // is read far less often.
    struct StreamState
    {
        bool on = false;
        bool sent = false;
        std::uint32_t rtpTimestamp = 0;
        std::uint64_t droppedBlocks = 0;
        bool isPlaying = false;
    };

    void setStatus (const StreamState& value);
    // Sleep until the deadline, a change of the folder's entries or the streamer's end; true
    // when the folder changed.
    bool waitUntil (std::chrono::steady_clock::time_point deadline);
    bool waitForever();

    Sink sink;
    std::string ringFolder;
    std::atomic<bool> stopRequested { false };
    mutable std::mutex statusMutex;
    StreamState streamState;
    platform::FolderWatch folderWatch;
    std::thread thread;
};
} // namespace corvale
