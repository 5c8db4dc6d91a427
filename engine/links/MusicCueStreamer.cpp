#include "engine/links/MusicCueStreamer.h"

#include "platform/PrivateFiles.h"
#include "platform/SharedFile.h"
#include "shared/CueTapLayout.h"

#include <juce_core/juce_core.h>
#include <opus.h>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <deque>
#include <memory>

namespace corvale
{
namespace
{
using SteadyClock = std::chrono::steady_clock;

constexpr int maxOpusBytes = 1276;
constexpr int converterOutputFrames = 16384;
constexpr std::uint32_t ntpEpochOffset = 2'208'988'800u;

void putBig16 (std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t> (v >> 8);
    p[1] = static_cast<std::uint8_t> (v);
}

void putBig32 (std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t> (v >> (24 - 8 * i));
}

std::int64_t clampedToInt64 (double value)
{
    if (std::isnan (value))
        return 0;
    if (value >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t> (value);
}

std::int64_t saturatingAdd (std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow (a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

std::int64_t wallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::system_clock::now().time_since_epoch()).count();
}

struct EncoderDeleter
{
    void operator() (OpusEncoder* e) const { opus_encoder_destroy (e); }
};

struct ConverterDeleter
{
    void operator() (SRC_STATE* s) const { src_delete (s); }
};

// The current cue file, mapped read/write for the engine's readIndex.
struct CueFile
{
    juce::File file;
    platform::SharedFile mapping;
    void* header() const { return mapping.data(); }
};

// The newest enabled, valid cue file in the folder, or none; `cueFiles` counts every file
// named like one. Only headers are read: mapping every candidate on each scan would cost more
// than the whole idle streamer.
juce::File findNewestEnabledCueFile (const juce::File& folder, int& cueFiles)
{
    juce::File best;
    std::uint64_t bestEnabledAt = 0;
    bool found = false;
    cueFiles = 0;
    for (const auto& candidate : folder.findChildFiles (juce::File::findFiles, false, juce::String (cuetap::fileNamePrefix) + "*"))
    {
        ++cueFiles;
        // A plug-in's own file only: a link, a FIFO or a file of another size is not opened.
        alignas (8) std::uint8_t header[cuetap::headerBytes] {};
        if (! platform::readSharedFileHead (candidate.getFullPathName().toStdString(), cuetap::fileBytes, header, sizeof (header)))
            continue;
        if (! cuetap::isValidCueHeader (header) || cuetap::loadAcquire8 (header, cuetap::enabledOffset) == 0)
            continue;
        const auto enabledAt = cuetap::loadAcquire64 (header, cuetap::enabledAtMsOffset);
        if (! found || enabledAt >= bestEnabledAt)
        {
            best = candidate;
            bestEnabledAt = enabledAt;
            found = true;
        }
    }
    return best;
}
} // namespace

CueSlotInfo readCueSlotInfo (const std::uint8_t* slot)
{
    CueSlotInfo info;
    info.timelineSample = cuetap::readField<std::int64_t> (slot, cuetap::slotTimelineSampleOffset);
    info.ppq = cuetap::readField<double> (slot, cuetap::slotPpqOffset);
    info.bpm = cuetap::readField<double> (slot, cuetap::slotBpmOffset);
    info.sampleRate = cuetap::readField<double> (slot, cuetap::slotSampleRateOffset);
    info.discontinuity = cuetap::readField<std::uint64_t> (slot, cuetap::slotDiscontinuityOffset);
    info.frames = cuetap::readField<std::int32_t> (slot, cuetap::slotFramesOffset);
    info.isPlaying = slot[cuetap::slotIsPlayingOffset] != 0;
    info.hasTimeline = slot[cuetap::slotHasTimelineOffset] != 0;
    return info;
}

bool isUsableCueSlot (const CueSlotInfo& slot)
{
    return slot.frames >= 1 && slot.frames <= static_cast<std::int32_t> (cuetap::maxSlotFrames) && std::isfinite (slot.sampleRate)
           && slot.sampleRate >= 8000.0 && slot.sampleRate <= 192000.0;
}

std::vector<std::uint8_t> buildCueRtpPacket (std::uint16_t sequence, std::uint32_t timestamp, std::int64_t captureTimeMs,
                                             bool marker, const std::uint8_t* opus, std::size_t opusBytes)
{
    std::vector<std::uint8_t> packet (28 + opusBytes, 0);
    packet[0] = 0x90;
    packet[1] = static_cast<std::uint8_t> ((marker ? 0x80 : 0) | cueRtpPayloadType);
    putBig16 (&packet[2], sequence);
    putBig32 (&packet[4], timestamp);
    putBig32 (&packet[8], cueRtpSsrc);
    putBig16 (&packet[12], 0xBEDE);
    putBig16 (&packet[14], 3);
    // One-byte header: the id, then the 8 data bytes' length less one.
    packet[16] = static_cast<std::uint8_t> ((cueCaptureTimeExtensionId << 4) | 7);
    const auto ms = static_cast<std::uint64_t> (std::max<std::int64_t> (captureTimeMs, 0));
    putBig32 (&packet[17], static_cast<std::uint32_t> (ms / 1000 + ntpEpochOffset));
    putBig32 (&packet[21], static_cast<std::uint32_t> (((ms % 1000) << 32) / 1000));
    std::copy (opus, opus + opusBytes, packet.begin() + 28);
    return packet;
}

nlohmann::json makeCueTiming (std::uint32_t rtpTimestamp, std::int64_t captureTimeMs, const CueSlotInfo& anchor,
                              std::int64_t samplesSinceAnchor, const CueSlotInfo& lastSlot, int encoderDelayFrames)
{
    // Host positions come from the cue tap file, which any local process can write: the
    // arithmetic saturates instead of overflowing.
    const double advanced = anchor.isPlaying ? std::nearbyint (static_cast<double> (samplesSinceAnchor) * anchor.sampleRate / cueOpusSampleRate) : 0.0;
    const std::int64_t songSamples = saturatingAdd (anchor.timelineSample, clampedToInt64 (advanced));
    const double ppq = lastSlot.ppq
                       + (anchor.isPlaying
                              ? (static_cast<double> (songSamples) - static_cast<double> (lastSlot.timelineSample)) / anchor.sampleRate
                                    * lastSlot.bpm / 60.0
                              : 0.0);
    return { { "type", "cue_timing" },
             { "rtpTimestamp", rtpTimestamp },
             { "captureTimeMs", captureTimeMs },
             { "generation", anchor.discontinuity },
             { "songSamples", songSamples },
             { "hostSampleRate", anchor.sampleRate },
             { "ppq", ppq },
             { "bpm", lastSlot.bpm },
             { "isPlaying", anchor.isPlaying },
             { "positionValid", anchor.hasTimeline },
             { "encoderDelayFrames", encoderDelayFrames } };
}

//==============================================================================
namespace
{
constexpr auto folderScanInterval = std::chrono::milliseconds (250);
// A block that is not there when the feed's pace says it should be is looked for again this
// soon, as every block was before.
constexpr auto lateBlockRetry = std::chrono::milliseconds (2);
// A feed switched on but silent for this long (the host stopped processing) is looked at
// less often.
constexpr auto feedQuietAfter = std::chrono::milliseconds (100);
constexpr auto quietFeedWait = std::chrono::milliseconds (50);

enum class SlotRead
{
    none,     // nothing new from the writer
    skipped,  // the reader's place was lost, or the slot was unusable
    taken
};

// The reader's side of the cue files: which file it follows, and the slots it takes from it.
class CueFeedReader
{
public:
    explicit CueFeedReader (const juce::File& folderToWatch) : folder (folderToWatch) {}

    // True when the reader moved to another file (or to none).
    bool rescanIfDue (SteadyClock::time_point now)
    {
        if (now < nextScan)
            return false;
        nextScan = now + folderScanInterval;
        const auto best = findNewestEnabledCueFile (folder, cueFilesSeen);
        if (best == current.file)
            return false;

        current = {};
        if (best != juce::File())
        {
            // Opened as it is found (nothing created, no link followed); a newly followed file
            // starts at its writer: its backlog is old audio.
            current.mapping = platform::SharedFile (best.getFullPathName().toStdString(), cuetap::fileBytes);
            const auto opened = current.mapping.mapExisting (false, [] (void* header)
            {
                if (! cuetap::isValidCueHeader (header))
                    return false;
                cuetap::storeRelease64 (header, cuetap::readIndexOffset, cuetap::loadAcquire64 (header, cuetap::writeIndexOffset));
                return true;
            });
            // Otherwise the same file is tried again at the next scan rather than never.
            if (opened == platform::PreparedFile::ready)
                current.file = best;
        }
        return true;
    }

    // Before each pass reads the followed file: a file the plug-in made again, or another
    // process replaced or changed, is let go and the folder looked at again at once. True when
    // the reader let it go. A file cut short in place is let go here too, but a read of the
    // lost part between two of these checks raises SIGBUS and ends the engine: only a process
    // of the user can cut it, and nothing more guards against that.
    bool letGoIfCut()
    {
        if (! current.mapping.isMapped() || current.mapping.isIntact())
            return false;
        current = {};
        scanNow();
        return true;
    }

    SteadyClock::time_point nextScanAt() const { return nextScan; }
    void scanNow() { nextScan = SteadyClock::now(); }
    // With no cue file at all, only a new file in the folder can change what there is to read.
    bool folderHasNoCueFile() const { return cueFilesSeen == 0; }
    const void* header() const { return current.header(); }

    bool isEnabled() const
    {
        const void* h = current.header();
        return h != nullptr && cuetap::loadAcquire8 (h, cuetap::enabledOffset) != 0;
    }

    SlotRead takeSlot (std::vector<std::uint8_t>& slotCopy, CueSlotInfo& slot)
    {
        void* h = current.header();
        const auto r = cuetap::loadAcquire64 (h, cuetap::readIndexOffset);
        const auto w = cuetap::loadAcquire64 (h, cuetap::writeIndexOffset);
        if (r == w)
            return SlotRead::none;
        // A reader ahead of the writer, or further behind than the ring holds, has lost its
        // place: start again at the writer rather than read slots that were never written.
        if (r > w || w - r > cuetap::slotCount)
        {
            cuetap::storeRelease64 (h, cuetap::readIndexOffset, w);
            return SlotRead::skipped;
        }

        // Only the frames the block holds: most blocks fill a fraction of the slot.
        const auto* source = static_cast<const std::uint8_t*> (h) + cuetap::slotOffset (r);
        std::memcpy (slotCopy.data(), source, cuetap::slotSamplesOffset);
        slot = readCueSlotInfo (slotCopy.data());
        const bool usable = isUsableCueSlot (slot);
        if (usable)
            std::memcpy (slotCopy.data() + cuetap::slotSamplesOffset, source + cuetap::slotSamplesOffset,
                         static_cast<std::size_t> (slot.frames) * cueOpusChannels * sizeof (float));
        cuetap::storeRelease64 (h, cuetap::readIndexOffset, r + 1);
        return usable ? SlotRead::taken : SlotRead::skipped;
    }

private:
    juce::File folder;
    CueFile current;
    SteadyClock::time_point nextScan = SteadyClock::now();
    int cueFilesSeen = 0;
};

// The host writes one slot per audio block at a steady pace. The reader sleeps until the block
// that completes the next Opus frame is due instead of polling for every block; a block that
// comes late is polled for as before, and its arrival sets the pace again.
class FeedPace
{
public:
    void slotTaken (const CueSlotInfo& slot, SteadyClock::time_point now)
    {
        blockDuration = std::chrono::duration_cast<SteadyClock::duration> (
            std::chrono::duration<double> (static_cast<double> (slot.frames) / slot.sampleRate));
        blockFrames = slot.frames;
        hostRate = slot.sampleRate;
        if (lookedInVain || nextBlockDue == SteadyClock::time_point {} || now - nextBlockDue > 2 * blockDuration)
            nextBlockDue = now + blockDuration;
        else
            nextBlockDue += blockDuration;
        // Slots of a backlog are already there: the next block is due at most one block from
        // now, or the reader would sleep through as many blocks as it found and send in bursts.
        nextBlockDue = std::min (nextBlockDue, now + blockDuration);
        lookedInVain = false;
        lastSlotAt = now;
    }

    // When to look again, given how many 48 kHz frames the encoder still lacks.
    SteadyClock::time_point nextLook (SteadyClock::time_point now, std::int64_t missingOpusFrames)
    {
        if (now - lastSlotAt >= feedQuietAfter)
            return now + quietFeedWait;
        const auto hostFramesNeeded = static_cast<std::int64_t> (
            std::ceil (static_cast<double> (missingOpusFrames) * hostRate / cueOpusSampleRate));
        const auto blocksNeeded = std::max<std::int64_t> ((hostFramesNeeded + blockFrames - 1) / std::max (blockFrames, 1), 1);
        const auto due = nextBlockDue + (blocksNeeded - 1) * blockDuration;
        if (due > now)
            return due;
        lookedInVain = true;
        return now + lateBlockRetry;
    }

private:
    SteadyClock::time_point nextBlockDue {};
    SteadyClock::time_point lastSlotAt {};
    SteadyClock::duration blockDuration {};
    std::int32_t blockFrames = 1;
    double hostRate = cueOpusSampleRate;
    bool lookedInVain = false;
};

// The host's audio at its rate in, Opus packets of 20 ms at 48 kHz out, with the timing that
// ties each one to the host's timeline.
class CueEncoder
{
public:
    struct Packet
    {
        std::vector<std::uint8_t> rtp;
        nlohmann::json timing;
        std::uint32_t rtpTimestamp = 0;
    };

    CueEncoder()
    {
        int error = 0;
        encoder.reset (opus_encoder_create (cueOpusSampleRate, cueOpusChannels, OPUS_APPLICATION_AUDIO, &error));
        converter.reset (src_new (SRC_SINC_FASTEST, cueOpusChannels, &error));
        if (encoder == nullptr || converter == nullptr)
            return;
        opus_encoder_ctl (encoder.get(), OPUS_SET_BITRATE (cueOpusBitRate));
        opus_encoder_ctl (encoder.get(), OPUS_SET_COMPLEXITY (cueOpusComplexity));
        opus_int32 lookahead = 0;
        opus_encoder_ctl (encoder.get(), OPUS_GET_LOOKAHEAD (&lookahead));
        encoderDelayFrames = static_cast<int> (lookahead);
        fifo.reserve (32768);
    }

    bool isReady() const { return encoder != nullptr && converter != nullptr; }

    // Called when the followed file changes: whatever was buffered belonged to the old one.
    void forgetFeed()
    {
        anchorGeneration = 0;
        fifo.clear();
    }

    const CueSlotInfo& anchorSlot() const { return anchor; }

    // Converts one slot and hands every packet it completes to `emit`.
    template <typename Emit>
    void addSlot (const CueSlotInfo& slot, const std::uint8_t* slotBytes, float level, Emit&& emit)
    {
        if (slot.discontinuity != anchorGeneration)
            startStretch (slot);
        lastSlot = slot;
        if (! convert (slot, slotBytes, level))
            return;
        encodeWholeFrames (emit);
    }

    // How many 48 kHz frames the next packet still lacks.
    std::int64_t missingFrames() const
    {
        const auto buffered = static_cast<std::int64_t> (fifo.size() / cueOpusChannels);
        return std::max<std::int64_t> (cueOpusFrameSize - buffered, 0);
    }

private:
    void startStretch (const CueSlotInfo& slot)
    {
        anchor = slot;
        anchorGeneration = slot.discontinuity;
        fifo.clear();
        src_reset (converter.get());
        opus_encoder_ctl (encoder.get(), OPUS_RESET_STATE);
        samplesSinceAnchor = 0;
    }

    bool convert (const CueSlotInfo& slot, const std::uint8_t* slotBytes, float level)
    {
        SRC_DATA data {};
        data.data_in = reinterpret_cast<const float*> (slotBytes + cuetap::slotSamplesOffset);
        data.input_frames = slot.frames;
        data.data_out = converted.data();
        data.output_frames = converterOutputFrames;
        data.src_ratio = cueOpusSampleRate / slot.sampleRate;
        data.end_of_input = 0;
        if (src_process (converter.get(), &data) != 0 || data.input_frames_used != slot.frames)
            return false;

        const auto generated = static_cast<std::size_t> (data.output_frames_gen) * cueOpusChannels;
        const auto start = fifo.size();
        fifo.resize (start + generated);
        std::transform (converted.begin(), converted.begin() + static_cast<std::ptrdiff_t> (generated), fifo.begin() + static_cast<std::ptrdiff_t> (start),
                        [level] (float sample) { return std::isfinite (sample) ? std::clamp (sample * level, -1.0f, 1.0f) : 0.0f; });
        return true;
    }

    template <typename Emit>
    void encodeWholeFrames (Emit& emit)
    {
        constexpr auto frameSamples = static_cast<std::size_t> (cueOpusFrameSize) * cueOpusChannels;
        std::size_t consumed = 0;
        while (fifo.size() - consumed >= frameSamples)
        {
            const auto bytes = opus_encode_float (encoder.get(), fifo.data() + consumed, cueOpusFrameSize, opusFrame.data(), maxOpusBytes);
            consumed += frameSamples;
            if (bytes < 1)
                continue;

            const std::int64_t captureTimeMs = startWallMs + encodedFrames * 1000 / cueOpusSampleRate;
            Packet packet;
            packet.rtpTimestamp = rtpTimestamp;
            packet.timing = makeCueTiming (rtpTimestamp, captureTimeMs, anchor, samplesSinceAnchor, lastSlot, encoderDelayFrames);
            packet.rtp = buildCueRtpPacket (rtpSequence, rtpTimestamp, captureTimeMs, samplesSinceAnchor == 0, opusFrame.data(),
                                            static_cast<std::size_t> (bytes));
            emit (packet);
            ++rtpSequence;
            rtpTimestamp += cueOpusFrameSize;
            encodedFrames += cueOpusFrameSize;
            samplesSinceAnchor += cueOpusFrameSize;
        }
        fifo.erase (fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t> (consumed));
    }

    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder;
    std::unique_ptr<SRC_STATE, ConverterDeleter> converter;
    int encoderDelayFrames = 0;
    const std::int64_t startWallMs = wallClockMs();

    std::vector<float> fifo;
    std::vector<float> converted = std::vector<float> (static_cast<std::size_t> (converterOutputFrames) * cueOpusChannels);
    std::vector<std::uint8_t> opusFrame = std::vector<std::uint8_t> (maxOpusBytes);

    CueSlotInfo anchor;
    CueSlotInfo lastSlot;
    std::uint64_t anchorGeneration = 0;
    std::int64_t samplesSinceAnchor = 0;
    std::uint32_t rtpTimestamp = 0;
    std::uint16_t rtpSequence = 0;
    std::int64_t encodedFrames = 0;
};
} // namespace

MusicCueStreamer::MusicCueStreamer (Sink s, std::string folder)
    : sink (std::move (s)), ringFolder (std::move (folder)), folderWatch (ringFolder)
{
    thread = std::thread ([this] { run(); });
}

MusicCueStreamer::~MusicCueStreamer()
{
    stopRequested = true;
    folderWatch.wake();
    if (thread.joinable())
        thread.join();
}

nlohmann::json MusicCueStreamer::status() const
{
    StreamState state;
    {
        std::lock_guard<std::mutex> lock (statusMutex);
        state = streamState;
    }
    if (! state.on)
        return { { "state", "off" }, { "route", "direct" } };
    return { { "state", state.sent ? "streaming" : "waiting" },
             { "source", "Plugin input (pre-return)" },
             { "rtpTimestamp", state.rtpTimestamp },
             { "route", "direct" },
             { "droppedBlocks", state.droppedBlocks },
             { "isPlaying", state.isPlaying } };
}

void MusicCueStreamer::setStatus (const StreamState& value)
{
    std::lock_guard<std::mutex> lock (statusMutex);
    streamState = value;
}

bool MusicCueStreamer::waitUntil (SteadyClock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - SteadyClock::now());
    return folderWatch.wait (std::max (left, std::chrono::milliseconds (0)));
}

bool MusicCueStreamer::waitForever()
{
    return folderWatch.wait (std::chrono::milliseconds (-1));
}

void MusicCueStreamer::run()
{
    CueEncoder encoder;
    if (! encoder.isReady())
        return;

    CueFeedReader reader (juce::File { juce::String (ringFolder) });
    std::vector<std::uint8_t> slotCopy (cuetap::slotBytes);
    FeedPace pace;
    bool offNoticeSent = false;

    const auto emit = [&] (const CueEncoder::Packet& packet)
    {
        const bool sent = sink (packet.rtp, packet.timing);
        setStatus ({ true, sent, packet.rtpTimestamp, cuetap::loadAcquire64 (reader.header(), cuetap::droppedBlocksOffset),
                     encoder.anchorSlot().isPlaying });
    };

    while (! stopRequested)
    {
        const auto now = SteadyClock::now();
        if (reader.rescanIfDue (now) || reader.letGoIfCut())
            encoder.forgetFeed();

        if (! reader.isEnabled())
        {
            if (! offNoticeSent)
            {
                sink ({}, { { "type", "cue_status" }, { "streaming", false } });
                offNoticeSent = true;
            }
            setStatus ({});
            // The folder may come after the streamer (the engine makes it with its ring file) or
            // go and come back: until it is watched each pass tries again, and a scan right after
            // the watch starts finds what came in between.
            if (! folderWatch.isWatching() && folderWatch.watch())
            {
                reader.scanNow();
                continue;
            }
            const bool changed = reader.folderHasNoCueFile() && folderWatch.isWatching() ? waitForever()
                                                                                          : waitUntil (reader.nextScanAt());
            if (changed)
                reader.scanNow();
            continue;
        }
        offNoticeSent = false;

        CueSlotInfo slot;
        const auto read = reader.takeSlot (slotCopy, slot);
        if (read == SlotRead::none)
        {
            waitUntil (std::min (pace.nextLook (now, encoder.missingFrames()), reader.nextScanAt()));
            continue;
        }
        if (read == SlotRead::skipped)
            continue;

        pace.slotTaken (slot, now);
        encoder.addSlot (slot, slotCopy.data(), cuetap::loadAcquireFloat (reader.header(), cuetap::levelOffset), emit);
    }
}
} // namespace corvale
