#include "plugin/core/MusicCueTap.h"

#include "platform/PrivateFiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvale
{
namespace
{
juce::String newCueFileName()
{
    // juce::Uuid is a random version-4 UUID; toString gives its 16 bytes as 32 lowercase hex digits.
    return juce::String (cuetap::fileNamePrefix) + juce::Uuid().toString().toLowerCase();
}

void initialiseFile (void* base)
{
    using namespace cuetap;
    storeRelease64 (base, readIndexOffset, 0);
    storeRelease64 (base, writeIndexOffset, 0);
    storeRelease64 (base, droppedBlocksOffset, 0);
    storeRelease64 (base, enabledAtMsOffset, 0);
    storeRelease8 (base, enabledOffset, 0);
    storeReleaseFloat (base, levelOffset, 1.0f);
    std::memset (static_cast<char*> (base) + headerBytes, 0, fileBytes - headerBytes);
    for (std::uint64_t k = 0; k < slotCount; ++k)
    {
        auto* slot = static_cast<char*> (base) + slotOffset (k);
        writeField<std::int64_t> (slot, slotTimelineSampleOffset, -1);
        writeField<double> (slot, slotPpqOffset, 0.0);
        writeField<double> (slot, slotBpmOffset, 120.0);
        writeField<double> (slot, slotSampleRateOffset, 48000.0);
    }
    // The engine takes the file as valid once it sees the magic: version first, magic last.
    writeField<std::uint32_t> (base, versionOffset, version);
    __atomic_thread_fence (__ATOMIC_RELEASE);
    std::memcpy (static_cast<char*> (base) + magicOffset, magic, sizeof (magic));
}
} // namespace

MusicCueTap::MusicCueTap (const juce::File& ringFolder)
    : juce::Thread ("CorvaleCueIPC"),
      // Without an application-data folder there is nowhere to put the file: the tap stays inactive.
      cueFile (ringFolder.getFullPathName().isNotEmpty() ? ringFolder.getChildFile (newCueFileName()) : juce::File()),
      mapping (cueFile.getFullPathName().toStdString(), cuetap::fileBytes)
{
    startThread();
}

MusicCueTap::~MusicCueTap()
{
    stopThread (-1);
    header = nullptr;
    mapping.unmapAll();
    // Only the file this tap made, never one put in its place.
    mapping.removeMadeFile();
}

void MusicCueTap::setEnabled (bool shouldStream)
{
    if (shouldStream)
    {
        enabledAtMs = static_cast<std::uint64_t> (juce::Time::currentTimeMillis());
        createRequested = true;
    }
    enabled = shouldStream;
    notify();
}

void MusicCueTap::setLevel (float gain)
{
    level.store (gain);
    notify();
}

bool MusicCueTap::createAndMap()
{
    if (cueFile == juce::File())
        return false;
    // The host's audio is the user's alone: owner-only folder (whoever makes it first) and file.
    // The file is made aside and initialised before it takes the tap's name, so the engine
    // never finds it half made, and whatever was at the name (a link, a file cut short) is
    // replaced, never followed. Every byte takes disk space before the audio thread may store
    // into it: on a disk that is full by then a store would raise SIGBUS in the DAW.
    if (! platform::createPrivateFolder (cueFile.getParentDirectory().getFullPathName().toStdString()))
        return false;
    if (mapping.makeInPlace (initialiseFile) != platform::PreparedFile::ready)
        return false;
    header.store (mapping.data());
    return true;
}

// The audio thread stops at its next block; until then it may still store into the view.
void MusicCueTap::letFileGo()
{
    header.store (nullptr);
    mapping.detachAndRetire();
}

// The fields this tap writes, put back wherever another process changed them: the magic and
// version (last, so the engine takes the header as valid only with the rest right) and the
// live settings.
void MusicCueTap::publish (void* base)
{
    using namespace cuetap;
    const auto gain = level.load();
    if (loadAcquireFloat (base, levelOffset) != gain || std::isnan (gain))
        storeReleaseFloat (base, levelOffset, gain);
    if (loadAcquire64 (base, enabledAtMsOffset) != enabledAtMs.load())
        storeRelease64 (base, enabledAtMsOffset, enabledAtMs.load());
    const std::uint8_t on = enabled.load() ? 1 : 0;
    if (loadAcquire8 (base, enabledOffset) != on)
        storeRelease8 (base, enabledOffset, on);
    if (! isValidCueHeader (base))
    {
        writeField<std::uint32_t> (base, versionOffset, version);
        __atomic_thread_fence (__ATOMIC_RELEASE);
        std::memcpy (static_cast<char*> (base) + magicOffset, magic, sizeof (magic));
    }
}

void MusicCueTap::run()
{
    std::uint32_t nextTryMs = 0;
    while (! threadShouldExit())
    {
        const auto now = juce::Time::getMillisecondCounter();
        mapping.dropExpired();
        // Another process of the user put another file or a link at the tap's name, or cut the
        // file short or changed its mode: the tap makes its own again at once. A cut in place
        // is caught only here: a block of the audio thread that stores into the lost part first
        // raises SIGBUS and ends the DAW. Only a process of the user can cut the file, and such
        // a process can end the DAW in other ways; nothing more guards against it.
        if (mapping.isMapped() && ! mapping.isIntact())
            letFileGo();
        // A file that could not be made (a full disk) is tried again every second, and at once
        // when the feed is switched on.
        if (! mapping.isMapped() && cueFile != juce::File()
            && (createRequested.exchange (false) || static_cast<std::int32_t> (now - nextTryMs) >= 0)
            && ! createAndMap())
            nextTryMs = now + retryMs;

        if (void* base = header.load())
            publish (base);

        int waitMs = publishPeriodMs;
        if (! mapping.isMapped())
            waitMs = cueFile != juce::File() ? retryMs : mapping.hasRetiredViews() ? static_cast<int> (platform::SharedFile::keepMs) : -1;
        wait (waitMs);
    }
    if (void* base = header.load())
        cuetap::storeRelease8 (base, cuetap::enabledOffset, 0);
}

void MusicCueTap::process (const juce::AudioBuffer<float>& buffer, double r,
                           const juce::Optional<juce::AudioPlayHead::PositionInfo>& position, int hostChannels)
{
    using namespace cuetap;
    void* base = header.load (std::memory_order_acquire);
    const int channels = hostChannels < 0 ? buffer.getNumChannels() : std::min (hostChannels, buffer.getNumChannels());
    // Written so that a rate that is not a number is refused too.
    if (! enabled.load() || base == nullptr || channels <= 0 || ! (r >= 8000.0 && r <= 192000.0))
        return;

    const int n = buffer.getNumSamples();
    std::int64_t t = -1;
    bool playing = false;
    double hostBpm = 120.0;
    bool hasBpm = false;
    double hostPpq = 0.0;
    if (position.hasValue())
    {
        if (const auto samples = position->getTimeInSamples())
            t = std::max<std::int64_t> (*samples, -1);
        playing = position->getIsPlaying();
        if (const auto bpm = position->getBpm())
        {
            hostBpm = *bpm;
            hasBpm = true;
        }
        if (const auto ppq = position->getPpqPosition())
            hostPpq = *ppq;
    }
    const double bpm = hasBpm && std::isfinite (hostBpm) ? juce::jlimit (1.0, 1000.0, hostBpm) : 120.0;

    const auto switchedOnAt = enabledAtMs.load();
    if (playing != lastPlaying || (t >= 0 && expectedTimeline >= 0 && t != expectedTimeline) || r != lastSampleRate
        || std::isnan (lastSampleRate) || switchedOnAt != lastEnabledAtMs)
        ++discontinuity;

    lastSampleRate = r;
    lastEnabledAtMs = switchedOnAt;
    lastPlaying = playing;
    expectedTimeline = t < 0 ? -1 : t + (playing ? n : 0);

    const float* left = buffer.getReadPointer (0);
    const float* right = buffer.getReadPointer (channels > 1 ? 1 : 0);
    for (int i = 0; i < n; i += static_cast<int> (maxSlotFrames))
    {
        const auto w = loadAcquire64 (base, writeIndexOffset);
        const auto consumed = loadAcquire64 (base, readIndexOffset);
        // A readIndex ahead of the writer is the reader's fault, not a full ring.
        const auto fill = w > consumed ? w - consumed : 0;
        if (fill >= slotCount)
        {
            fetchAdd64 (base, droppedBlocksOffset, 1);
            ++discontinuity;
            continue;
        }

        auto* slot = static_cast<char*> (base) + slotOffset (w);
        const int frames = std::min (n - i, static_cast<int> (maxSlotFrames));
        double ppq = hostPpq + (playing ? i / r * bpm / 60.0 : 0.0);
        if (! std::isfinite (ppq))
            ppq = 0.0;
        writeField<double> (slot, slotSampleRateOffset, r);
        writeField<std::int32_t> (slot, slotFramesOffset, frames);
        writeField<std::int64_t> (slot, slotTimelineSampleOffset, t < 0 ? -1 : t + (playing ? i : 0));
        writeField<std::uint8_t> (slot, slotIsPlayingOffset, playing ? 1 : 0);
        writeField<std::uint8_t> (slot, slotHasTimelineOffset, t >= 0 ? 1 : 0);
        writeField<std::uint64_t> (slot, slotDiscontinuityOffset, discontinuity);
        writeField<double> (slot, slotBpmOffset, bpm);
        writeField<double> (slot, slotPpqOffset, ppq);
        auto* samples = reinterpret_cast<float*> (slot + slotSamplesOffset);
        for (int j = 0; j < frames; ++j)
        {
            samples[2 * j] = left[i + j];
            samples[2 * j + 1] = right[i + j];
        }
        storeRelease64 (base, writeIndexOffset, w + 1);
    }
}
} // namespace corvale
