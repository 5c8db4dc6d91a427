#include "engine/links/MusicCueStreamer.h"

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
constexpr int opusFrameSize = 960; // 20 ms at 48 kHz
constexpr int maxOpusBytes = 1276;
constexpr int converterOutputFrames = 16384;
constexpr std::uint32_t ntpEpochOffset = 2'208'988'800u;

nlohmann::json offStatus()
{
    return { { "state", "off" }, { "route", "direct" } };
}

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
    std::unique_ptr<juce::MemoryMappedFile> mapping;
    void* header() const { return mapping != nullptr ? mapping->getData() : nullptr; }
};

// The newest enabled, valid cue file in the folder, or none.
juce::File findNewestEnabledCueFile (const juce::File& folder)
{
    juce::File best;
    std::uint64_t bestEnabledAt = 0;
    bool found = false;
    for (const auto& candidate : folder.findChildFiles (juce::File::findFiles, false, juce::String (cuetap::fileNamePrefix) + "*"))
    {
        if (candidate.getSize() != static_cast<juce::int64> (cuetap::fileBytes))
            continue;
        juce::MemoryMappedFile mapped (candidate, juce::MemoryMappedFile::readOnly);
        const void* header = mapped.getData();
        if (header == nullptr || mapped.getSize() != cuetap::fileBytes || ! cuetap::isValidHeader (header))
            continue;
        if (cuetap::loadAcquire8 (header, cuetap::enabledOffset) == 0)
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
    packet[1] = marker ? 0xEF : 0x6F;
    putBig16 (&packet[2], sequence);
    putBig32 (&packet[4], timestamp);
    packet[8] = 'C';
    packet[9] = 'V';
    packet[10] = 'C';
    packet[11] = 'U';
    putBig16 (&packet[12], 0xBEDE);
    putBig16 (&packet[14], 3);
    packet[16] = 0x17;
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
    const double advanced = anchor.isPlaying ? std::nearbyint (static_cast<double> (samplesSinceAnchor) * anchor.sampleRate / 48000.0) : 0.0;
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

MusicCueStreamer::MusicCueStreamer (Sink s, std::string folder)
    : sink (std::move (s)), ringFolder (std::move (folder)), statusJson (offStatus())
{
    thread = std::thread ([this] { run(); });
}

MusicCueStreamer::~MusicCueStreamer()
{
    stopRequested = true;
    if (thread.joinable())
        thread.join();
}

nlohmann::json MusicCueStreamer::status() const
{
    std::lock_guard<std::mutex> lock (statusMutex);
    return statusJson;
}

void MusicCueStreamer::setStatus (nlohmann::json value)
{
    std::lock_guard<std::mutex> lock (statusMutex);
    statusJson = std::move (value);
}

void MusicCueStreamer::run()
{
    int error = 0;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder (opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error));
    std::unique_ptr<SRC_STATE, ConverterDeleter> converter (src_new (SRC_SINC_FASTEST, 2, &error));
    if (encoder == nullptr || converter == nullptr)
        return;

    opus_encoder_ctl (encoder.get(), OPUS_SET_BITRATE (224000));
    opus_encoder_ctl (encoder.get(), OPUS_SET_COMPLEXITY (8));
    opus_int32 lookahead = 0;
    opus_encoder_ctl (encoder.get(), OPUS_GET_LOOKAHEAD (&lookahead));
    const int encoderDelayFrames = static_cast<int> (lookahead);

    const juce::File folder { juce::String (ringFolder) };
    const std::int64_t startWallMs = wallClockMs();
    auto nextScan = std::chrono::steady_clock::now();

    CueFile current;
    std::vector<float> fifo;
    fifo.reserve (32768);
    std::vector<float> converted (static_cast<std::size_t> (converterOutputFrames) * 2);
    std::vector<std::uint8_t> slotCopy (cuetap::slotBytes);
    std::vector<std::uint8_t> opusFrame (maxOpusBytes);

    CueSlotInfo anchor;
    CueSlotInfo lastSlot;
    std::uint64_t anchorGeneration = 0;
    std::int64_t samplesSinceAnchor = 0;
    std::uint32_t rtpTimestamp = 0;
    std::uint16_t rtpSequence = 0;
    std::int64_t encodedFrames = 0;
    bool offNoticeSent = false;

    while (! stopRequested)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextScan)
        {
            nextScan = now + std::chrono::milliseconds (250);
            const auto best = findNewestEnabledCueFile (folder);
            if (best != current.file)
            {
                current.mapping.reset();
                current.file = best;
                anchorGeneration = 0;
                fifo.clear();
                if (best != juce::File())
                {
                    current.mapping = std::make_unique<juce::MemoryMappedFile> (best, juce::MemoryMappedFile::readWrite);
                    void* header = current.header();
                    if (header != nullptr && current.mapping->getSize() == cuetap::fileBytes && cuetap::isValidHeader (header))
                        cuetap::storeRelease64 (header, cuetap::readIndexOffset, cuetap::loadAcquire64 (header, cuetap::writeIndexOffset));
                    else
                    {
                        // Try the same file again at the next scan rather than never.
                        current.mapping.reset();
                        current.file = juce::File();
                    }
                }
            }
        }

        void* header = current.header();
        if (header == nullptr || cuetap::loadAcquire8 (header, cuetap::enabledOffset) == 0)
        {
            if (! offNoticeSent)
            {
                sink ({}, { { "type", "cue_status" }, { "streaming", false } });
                offNoticeSent = true;
            }
            setStatus (offStatus());
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            continue;
        }

        offNoticeSent = false;
        const auto r = cuetap::loadAcquire64 (header, cuetap::readIndexOffset);
        const auto w = cuetap::loadAcquire64 (header, cuetap::writeIndexOffset);
        if (r == w)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
            continue;
        }
        // A reader ahead of the writer, or further behind than the ring holds, has lost its
        // place: start again at the writer rather than read slots that were never written.
        if (r > w || w - r > cuetap::slotCount)
        {
            cuetap::storeRelease64 (header, cuetap::readIndexOffset, w);
            continue;
        }

        std::memcpy (slotCopy.data(), static_cast<const std::uint8_t*> (header) + cuetap::slotOffset (r), cuetap::slotBytes);
        cuetap::storeRelease64 (header, cuetap::readIndexOffset, r + 1);

        const auto slot = readCueSlotInfo (slotCopy.data());
        if (! isUsableCueSlot (slot))
            continue;

        if (slot.discontinuity != anchorGeneration)
        {
            anchor = slot;
            anchorGeneration = slot.discontinuity;
            fifo.clear();
            src_reset (converter.get());
            opus_encoder_ctl (encoder.get(), OPUS_RESET_STATE);
            samplesSinceAnchor = 0;
        }
        lastSlot = slot;

        SRC_DATA data {};
        data.data_in = reinterpret_cast<const float*> (slotCopy.data() + cuetap::slotSamplesOffset);
        data.input_frames = slot.frames;
        data.data_out = converted.data();
        data.output_frames = converterOutputFrames;
        data.src_ratio = 48000.0 / slot.sampleRate;
        data.end_of_input = 0;
        if (src_process (converter.get(), &data) != 0 || data.input_frames_used != slot.frames)
            continue;

        const float level = cuetap::loadAcquireFloat (header, cuetap::levelOffset);
        for (long i = 0; i < data.output_frames_gen * 2; ++i)
        {
            const float sample = converted[static_cast<std::size_t> (i)];
            fifo.push_back (std::isfinite (sample) ? std::clamp (sample * level, -1.0f, 1.0f) : 0.0f);
        }

        std::size_t consumed = 0;
        while (fifo.size() - consumed >= static_cast<std::size_t> (opusFrameSize) * 2)
        {
            const auto bytes = opus_encode_float (encoder.get(), fifo.data() + consumed, opusFrameSize, opusFrame.data(), maxOpusBytes);
            consumed += static_cast<std::size_t> (opusFrameSize) * 2;
            if (bytes < 1)
                continue;

            const std::int64_t captureTimeMs = startWallMs + encodedFrames / 48;
            const auto timing = makeCueTiming (rtpTimestamp, captureTimeMs, anchor, samplesSinceAnchor, lastSlot, encoderDelayFrames);
            const auto packet = buildCueRtpPacket (rtpSequence, rtpTimestamp, captureTimeMs, samplesSinceAnchor == 0,
                                                   opusFrame.data(), static_cast<std::size_t> (bytes));
            const bool sent = sink (packet, timing);
            setStatus ({ { "state", sent ? "streaming" : "waiting" },
                         { "source", "Plugin input (pre-return)" },
                         { "rtpTimestamp", rtpTimestamp },
                         { "route", "direct" },
                         { "droppedBlocks", cuetap::loadAcquire64 (header, cuetap::droppedBlocksOffset) },
                         { "isPlaying", anchor.isPlaying } });
            ++rtpSequence;
            rtpTimestamp += opusFrameSize;
            encodedFrames += opusFrameSize;
            samplesSinceAnchor += opusFrameSize;
        }
        fifo.erase (fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t> (consumed));
    }
}
} // namespace corvale
