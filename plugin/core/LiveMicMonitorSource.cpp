// Reading the live-mic ring on the audio thread: resync, drift correction, gain ramp, safe
// limit and meters; a watcher thread maps the ring file and maps it again when it changes.
#include "plugin/core/LiveMicMonitorSource.h"

#include "platform/MonotonicClock.h"
#include "platform/TextRules.h"
#include "platform/ThreadName.h"
#include "plugin/core/PluginSettings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvale
{
namespace ring = liveMicRing;

juce::File getLiveMicRingBufferFile()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    // Without an application-data folder there is no ring to find; the monitor treats it as missing.
    if (folder.getFullPathName().isEmpty())
        return {};
    return folder.getChildFile (ring::relativePath);
}

namespace
{
bool headerIsValid (const ring::Header* h)
{
    return h != nullptr && std::memcmp (h->magic, ring::magic, sizeof (ring::magic)) == 0
           && ring::load (h->version) == ring::version && ring::load (h->sampleRate) == ring::sampleRate;
}

float toDb (float linear)
{
    return linear > 0.0f ? std::max (LiveMicMonitorSource::floorDb, 20.0f * std::log10 (linear)) : LiveMicMonitorSource::floorDb;
}

bool isRingFile (const juce::File& file)
{
    return file.getFullPathName().isNotEmpty() && file.existsAsFile();
}

// The engine writes only -1..1, but any local process can write the ring: NaN and infinity
// become silence, and larger finite values full scale, which the resampler cannot overflow.
// Silence first: the vector clip would make NaN full scale.
void limitRingSamples (float* samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (! std::isfinite (samples[i]))
            samples[i] = 0.0f;
    juce::FloatVectorOperations::clip (samples, samples, -1.0f, 1.0f, static_cast<int> (count));
}
} // namespace

juce::String readHeaderText (const volatile char* field, std::size_t fieldSize)
{
    // Copied once (the writer may change it meanwhile), up to the first NUL, at most
    // fieldSize - 1 bytes; anything that is not valid UTF-8 is no text at all.
    char text[256] {};
    const std::size_t limit = std::min (fieldSize > 0 ? fieldSize - 1 : 0, sizeof (text) - 1);
    std::size_t length = 0;
    for (; length < limit; ++length)
    {
        text[length] = field[length];
        if (text[length] == 0)
            break;
    }
    if (! platform::isWellFormedUtf8 ({ text, length }))
        return {};
    return juce::String (juce::CharPointer_UTF8 (text), length);
}

juce::String routeTypeText (const volatile char* field)
{
    const auto text = readHeaderText (field, ring::routeTypeSize);
    return text.isEmpty() ? juce::String ("unknown") : text;
}

LiveMicMonitorSource::LiveMicMonitorSource (juce::File file, Clock c)
    : ringFile (std::move (file)),
      clock (c != nullptr ? c : &platform::monotonicNanoseconds),
      mapping (ringFile.getFullPathName().toStdString(), ring::fileSize)
{
    watcherThread = std::thread ([this]
    {
        platform::nameCurrentThread ("CorvaleMicWatch");
        watchLoop();
    });
}

LiveMicMonitorSource::~LiveMicMonitorSource()
{
    {
        const std::lock_guard<std::mutex> lock (watcherMutex);
        stopWatcher = true;
    }
    watcherCondition.notify_all();
    if (watcherThread.joinable())
        watcherThread.join();

    header = nullptr;
    inputScratch = {};
    outputScratch = {};
    mapping.unmapAll();
}

void LiveMicMonitorSource::watchLoop()
{
    std::unique_lock<std::mutex> lock (watcherMutex);
    while (! stopWatcher)
    {
        lock.unlock();
        refreshMapping();
        lock.lock();
        watcherCondition.wait_for (lock, std::chrono::milliseconds (watcherPeriodMs), [this] { return stopWatcher || wakeRequested; });
        wakeRequested = false;
    }
}

void LiveMicMonitorSource::wakeWatcher()
{
    {
        const std::lock_guard<std::mutex> lock (watcherMutex);
        wakeRequested = true;
    }
    watcherCondition.notify_all();
}

// Runs on the watcher thread only (and from tests that stand in for it).
void LiveMicMonitorSource::refreshMapping()
{
    mapping.dropExpired();

    // Before anything here reads the view: its file must still be the one mapped, as the
    // engine made it. Another process of the user may have put another file or a link in its
    // place, or changed the file's size or mode; the engine makes it again and a later pass
    // maps that. A file cut short in place is let go here too, but only here: a block of the
    // audio thread (or a read of the message thread) that touches the lost part first raises
    // SIGBUS and ends the DAW. Only a process of the user can cut the file, and such a process
    // can end the DAW in other ways; nothing more guards against it.
    if (mapping.isMapped() && ! mapping.isIntact())
    {
        header.store (nullptr, std::memory_order_release);
        mapping.detachAndRetire();
    }

    if (isIpcValid())
        return;
    // Only the engine's own file, opened as it is found: nothing is created, no link followed.
    // The audio thread may still read the view it replaces: that one stays mapped for a while.
    const auto result = mapping.mapExisting (false, [] (void* base)
    {
        const auto* view = ring::headerAt (base);
        return std::memcmp (view->magic, ring::magic, sizeof (ring::magic)) == 0 && ring::load (view->version) == ring::version;
    });
    if (result == platform::PreparedFile::ready)
        header.store (ring::headerAt (mapping.data()), std::memory_order_release);
}

void LiveMicMonitorSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    // A host that reports no usable rate is taken as running at the ring's own rate.
    if (! std::isfinite (sampleRate) || sampleRate <= 0.0)
        sampleRate = ring::sampleRate;

    hostSampleRate = sampleRate;
    hostBlockSize = samplesPerBlockExpected;
    preparedBlockSize = samplesPerBlockExpected;
    preparedSampleRate = sampleRate;
    rampLength = static_cast<int> (std::floor (gainRampSeconds * sampleRate));
    rampSamplesLeft = 0;
    currentGain = targetGain;
    speedRatio = ring::sampleRate / std::max (sampleRate, 8000.0);

    const int c = std::max (samplesPerBlockExpected, minScratchFrames);
    inputScratch.assign (static_cast<std::size_t> (std::ceil (c * speedRatio * scratchSpeedHeadroom)) + 16, 0.0f);
    outputScratch.assign (static_cast<std::size_t> (c), 0.0f);
    interpolator.reset();
    wakeWatcher();
    resyncRequested = true;
    peakDb = floorDb;
    rmsDb = floorDb;
}

void LiveMicMonitorSource::releaseResources() {}

void LiveMicMonitorSource::setGainDb (float dB)
{
    dB = livemic::clampGainDb (dB); // not finite: the default gain; else the stored range
    gainDb = dB;
    gainLinear = dB > -100.0f ? std::pow (10.0f, dB / 20.0f) : 0.0f;
}

void LiveMicMonitorSource::requestResync()
{
    resyncRequested = true;
    peakDb = floorDb;
    rmsDb = floorDb;
}

bool LiveMicMonitorSource::headerPassesGate (const ring::Header* h)
{
    return headerIsValid (h) && ring::load (h->liveFlag) != 0;
}

void LiveMicMonitorSource::resynchronise (ring::Header& h, std::uint64_t generation, std::uint64_t w, std::uint64_t f, int n,
                                          std::uint64_t nowNs)
{
    lastGeneration = generation;
    rebuffering = true;
    const auto behind = std::min<std::uint64_t> (f, maxTargetFrames);
    readPosition = w > behind ? w - behind : w;
    driftCorrection = 1.0;
    lastOutputSample = 0.0f;
    interpolator.reset();
    currentGain = 0.0f;
    targetGain = 0.0f;
    rampSamplesLeft = 0;
    if (monitorEnabled.load())
        stampIfFirstToRunDry (h, 0, n, nowNs);
}

void LiveMicMonitorSource::advanceRamp (int samples)
{
    if (samples >= rampSamplesLeft)
    {
        rampSamplesLeft = 0;
        currentGain = targetGain;
    }
    else
    {
        rampSamplesLeft -= samples;
        currentGain += rampStep * static_cast<float> (samples);
    }
}

float LiveMicMonitorSource::nextRampGain()
{
    if (rampSamplesLeft > 0)
    {
        --rampSamplesLeft;
        currentGain = rampSamplesLeft == 0 ? targetGain : currentGain + rampStep;
    }
    else
        currentGain = targetGain;
    return currentGain;
}

void LiveMicMonitorSource::fade (const juce::AudioSourceChannelInfo& block)
{
    const int n = block.numSamples;
    auto& buffer = *block.buffer;
    const float from = lastOutputSample;
    if (from != 0.0f)
        for (int i = 0; i < n; ++i)
        {
            const float value = (1.0f - static_cast<float> (i + 1) / static_cast<float> (n)) * from;
            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                buffer.setSample (channel, block.startSample + i, value);
        }
    lastOutputSample = 0.0f;
    advanceRamp (n);
    peakDb = std::max (floorDb, peakDb - meterFallDb);
    rmsDb = std::max (floorDb, rmsDb - meterFallDb);
}

void LiveMicMonitorSource::followGainSwitches()
{
    float target = 0.0f;
    if (monitorEnabled.load() && ! muted.load())
    {
        target = gainLinear.load();
        if (safeMonitoring.load())
            target = std::min (target, 1.0f);
    }
    if (target == targetGain)
        return;

    targetGain = target;
    if (rampLength > 0)
    {
        rampSamplesLeft = rampLength;
        rampStep = (target - currentGain) / static_cast<float> (rampLength);
    }
    else
        currentGain = target;
}

std::uint64_t LiveMicMonitorSource::framesNeededFor (int samples) const
{
    return static_cast<std::uint64_t> (std::ceil (samples * speedRatio * maxReadSpeedUp)) + liveMicRing::readerExtraFrames;
}

std::uint64_t LiveMicMonitorSource::targetFill (const liveMicRing::Header& h, std::uint64_t targetLatency, std::uint64_t need)
{
    const std::uint64_t safety = ring::load (h.safetyFrames);
    return std::max (std::min (std::max ({ targetLatency, safety, need }), maxTargetFrames), need);
}

std::uint64_t LiveMicMonitorSource::dropLateBacklog (liveMicRing::Header& h, std::uint64_t w, std::uint64_t fill, int samples, bool monitoring)
{
    const auto backlog = std::min<std::uint64_t> (w - readPosition, ringFrames);
    // Signed: a block of more than 24,000 frames leaves no room below the ring's size; never
    // jump when the backlog is only the target itself.
    const auto limit = std::max<std::int64_t> (std::min<std::int64_t> (static_cast<std::int64_t> (2 * fill) + samples,
                                                                        static_cast<std::int64_t> (ringFrames) - 2 * samples),
                                               static_cast<std::int64_t> (fill));
    if (static_cast<std::int64_t> (backlog) <= limit)
        return backlog;

    readPosition = w - fill;
    if (monitoring)
        ring::add (h.lateDropCount, 1);
    return fill;
}

// While a missing packet holds the engine's writer back, the backlog drains by design and
// comes back at once when the gap is closed: that is not clock drift, and a pull on it would
// run the reader fast afterwards and leave the fill above its target.
bool LiveMicMonitorSource::writerIsHeld (const liveMicRing::Header& h, std::uint64_t nowNs, int samples) const
{
    const auto lastWrite = ring::load (h.lastWriteNs);
    if (lastWrite == 0 || nowNs <= lastWrite)
        return false;
    const double heldAfterNs = ring::load (h.packetDurationMs) * 1e6 + samples * 1e9 / hostSampleRate;
    return static_cast<double> (nowNs - lastWrite) > heldAfterNs;
}

void LiveMicMonitorSource::correctDrift (std::uint64_t backlog, std::uint64_t fill)
{
    const double fillError = (static_cast<double> (backlog) - static_cast<double> (fill)) / static_cast<double> (fill);
    const double error = juce::jlimit (-maxDriftError, maxDriftError, fillError * driftPerFillError);
    driftCorrection = (1.0 + error) * driftSmoothing + driftCorrection * (1.0 - driftSmoothing);
}

void LiveMicMonitorSource::readRing (liveMicRing::Header& h, std::uint64_t frames)
{
    // The ring's samples were stored before the writeIndex just read, so they are complete.
    const float* samples = ring::samplesAt (&h);
    const auto first = ring::slotOf (readPosition);
    const auto firstPart = std::min<std::size_t> (frames, ringFrames - first);
    std::memcpy (inputScratch.data(), samples + first, firstPart * sizeof (float));
    std::memcpy (inputScratch.data() + firstPart, samples, (frames - firstPart) * sizeof (float));
    limitRingSamples (inputScratch.data(), frames);
}

void LiveMicMonitorSource::meter (const float* out, int n)
{
    for (int i = 0; i < scopeSize; ++i)
        scope[i] = out[std::min (i * n / scopeSize, n - 1)];

    const auto range = juce::FloatVectorOperations::findMinAndMax (out, n);
    const float peak = std::max (std::abs (range.getStart()), std::abs (range.getEnd()));
    float sums[4] {};
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k)
            sums[k] += out[i + k] * out[i + k];
    for (; i < n; ++i)
        sums[0] += out[i] * out[i];
    const double sum = static_cast<double> (sums[0] + sums[1] + sums[2] + sums[3]);

    peakDb = toDb (peak);
    rmsDb = sum > 0.0 ? toDb (static_cast<float> (std::sqrt (sum / n))) : floorDb;
}

void LiveMicMonitorSource::applyGain (float* out, int n)
{
    // Sample by sample while a ramp runs, then one constant gain for the rest.
    int done = 0;
    for (; done < n && rampSamplesLeft > 0; ++done)
        out[done] = juce::jlimit (-1.0f, 1.0f, nextRampGain() * out[done]);
    if (done < n)
    {
        currentGain = targetGain;
        juce::FloatVectorOperations::multiply (out + done, currentGain, n - done);
        juce::FloatVectorOperations::clip (out + done, out + done, -1.0f, 1.0f, n - done);
    }
}

void LiveMicMonitorSource::publishReaderState (liveMicRing::Header& h, std::uint64_t w, int consumed, int n, std::uint64_t nowNs)
{
    ring::add (h.framesRead, static_cast<std::uint64_t> (consumed));
    const auto fill = w > readPosition ? (w - readPosition) * 1000 / ring::sampleRate : 0;
    stampIfFirstToRunDry (h, static_cast<std::uint32_t> (fill), n, nowNs);
}

// Several instances (hosts of their own, tracks on several threads) read one ring, and the
// engine follows the one stamp the header holds: it must be the instance that runs dry first.
void LiveMicMonitorSource::stampIfFirstToRunDry (liveMicRing::Header& h, std::uint32_t fillMs, int n, std::uint64_t nowNs)
{
    LiveMicReaderStamp mine;
    mine.readIndex = readPosition;
    mine.heartbeatMs = nowNs / 1'000'000;
    mine.blockSize = static_cast<std::uint32_t> (n);
    mine.sampleRate = static_cast<std::uint32_t> (hostSampleRate);
    mine.fillMs = fillMs;
    const auto current = loadReaderStamp (h);
    if (! shouldStoreReaderStamp (mine, current, hasStamped ? &lastStamp : nullptr, ring::load (h.writeIndex), nowNs))
        return;
    storeReaderStamp (h, mine);
    lastStamp = mine;
    hasStamped = true;
}

void LiveMicMonitorSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& block)
{
    if (block.buffer == nullptr || block.numSamples <= 0)
        return;
    const int n = block.numSamples;
    auto& buffer = *block.buffer;
    buffer.clear (block.startSample, n);
    followGainSwitches();

    auto* h = header.load (std::memory_order_acquire);
    if (! headerPassesGate (h))
    {
        rebuffering = true;
        fade (block);
        return;
    }

    const auto nowNs = clock();
    const auto generation = ring::load (h->generation);
    const auto w = ring::load (h->writeIndex);
    const std::uint64_t targetLatency = ring::load (h->targetLatencyFrames);
    if (generation != lastGeneration || w < readPosition)
        resynchronise (*h, generation, w, targetLatency, n, nowNs);
    if (resyncRequested.exchange (false))
        resynchronise (*h, generation, w, targetLatency, n, nowNs);

    const auto need = framesNeededFor (n);
    if (inputScratch.size() < need || outputScratch.size() < static_cast<std::size_t> (n))
    {
        fade (block);
        return;
    }

    const bool monitoring = monitorEnabled.load();
    const auto fill = targetFill (*h, targetLatency, need);
    const auto backlog = dropLateBacklog (*h, w, fill, n, monitoring);

    if (rebuffering)
    {
        if (backlog < fill)
        {
            // Still filling up to the target, but reading: without a stamp the engine would
            // trim the backlog it is waiting for and count a drop nothing caused. The whole
            // stamp, as after a played block: a fresh heartbeat beside an older position would
            // make this reader look further from running dry than it is.
            if (monitoring)
                stampIfFirstToRunDry (*h, static_cast<std::uint32_t> (backlog * 1000 / ring::sampleRate), n, nowNs);
            fade (block);
            return;
        }
        rebuffering = false;
    }

    if (backlog < need)
    {
        // Dry now: the header should say so at once, for a missing packet to be concealed.
        if (monitoring)
        {
            ring::add (h->underrunCount, 1);
            stampIfFirstToRunDry (*h, static_cast<std::uint32_t> (backlog * 1000 / ring::sampleRate), n, nowNs);
        }
        rebuffering = true;
        fade (block);
        return;
    }

    if (! writerIsHeld (*h, nowNs, n))
        correctDrift (backlog, fill);
    readRing (*h, need);
    float* const out = outputScratch.data();
    const int consumed = interpolator.process (driftCorrection * speedRatio, inputScratch.data(), out, n);
    readPosition += static_cast<std::uint64_t> (consumed);

    // Meters on the incoming signal, before gain.
    meter (out, n);
    applyGain (out, n);
    lastOutputSample = out[n - 1];
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        juce::FloatVectorOperations::copy (buffer.getWritePointer (channel, block.startSample), out, n);

    if (monitoring)
        publishReaderState (*h, w, consumed, n, nowNs);
}

bool LiveMicMonitorSource::isIpcValid() const
{
    return headerIsValid (header.load (std::memory_order_acquire));
}

juce::String LiveMicMonitorSource::getIpcStatusText() const
{
    if (! isRingFile (ringFile))
        return "IPC missing";
    if (ringFile.getSize() != static_cast<juce::int64> (ring::fileSize) || ! ringFile.hasReadAccess())
        return "IPC size mismatch";
    const auto* h = header.load (std::memory_order_acquire);
    if (h == nullptr)
        return "IPC unmapped";
    if (std::memcmp (h->magic, ring::magic, sizeof (ring::magic)) != 0)
        return "IPC magic mismatch";
    if (ring::load (h->version) != ring::version)
        return "IPC version mismatch";
    if (ring::load (h->sampleRate) != ring::sampleRate)
        return "IPC sample-rate mismatch";
    return "IPC ready";
}

std::array<float, LiveMicMonitorSource::scopeSize> LiveMicMonitorSource::getScopeSnapshot() const
{
    std::array<float, scopeSize> snapshot {};
    const auto* h = header.load (std::memory_order_acquire);
    if (h != nullptr && ring::load (h->liveFlag) != 0)
        std::copy (std::begin (scope), std::end (scope), snapshot.begin());
    return snapshot;
}

bool LiveMicMonitorSource::isEngineStreaming() const
{
    const auto* h = header.load (std::memory_order_acquire);
    return h != nullptr && ring::load (h->liveFlag) != 0;
}

template <typename Field, typename Result>
Result LiveMicMonitorSource::headerField (Field liveMicRing::Header::* field, Result fallback) const
{
    const auto* h = header.load (std::memory_order_acquire);
    return h != nullptr ? static_cast<Result> (ring::load (h->*field)) : fallback;
}

std::uint64_t LiveMicMonitorSource::getGeneration() const
{
    return headerField (&ring::Header::generation, std::uint64_t { 0 });
}

std::uint64_t LiveMicMonitorSource::getWriteIndex() const
{
    return headerField (&ring::Header::writeIndex, std::uint64_t { 0 });
}

std::uint64_t LiveMicMonitorSource::getReadIndex() const
{
    return headerField (&ring::Header::readIndex, std::uint64_t { 0 });
}

std::uint64_t LiveMicMonitorSource::getOverrunCount() const
{
    return headerField (&ring::Header::overrunCount, std::uint64_t { 0 });
}

std::uint64_t LiveMicMonitorSource::getUnderrunCount() const
{
    return headerField (&ring::Header::underrunCount, std::uint64_t { 0 });
}

std::uint64_t LiveMicMonitorSource::getLateDropCount() const
{
    return headerField (&ring::Header::lateDropCount, std::uint64_t { 0 });
}

std::uint32_t LiveMicMonitorSource::getPluginBufferFillMs() const
{
    return headerField (&ring::Header::pluginBufferFillMs, std::uint32_t { 0 });
}

float LiveMicMonitorSource::getSharedRmsDb() const
{
    return headerField (&ring::Header::rmsDb, floorDb);
}

std::uint32_t LiveMicMonitorSource::getIpcVersion() const
{
    return headerField (&ring::Header::version, std::uint32_t { 0 });
}

int LiveMicMonitorSource::getReportedBlockSize() const
{
    return headerField (&ring::Header::hostBlockSize, hostBlockSize);
}

int LiveMicMonitorSource::getReportedSampleRate() const
{
    return headerField (&ring::Header::hostSampleRate, static_cast<int> (hostSampleRate));
}

std::uint64_t LiveMicMonitorSource::getFramesAvailable() const
{
    const auto* h = header.load (std::memory_order_acquire);
    if (h == nullptr)
        return 0;
    const auto w = ring::load (h->writeIndex);
    const auto r = ring::load (h->readIndex);
    return w > r ? std::min<std::uint64_t> (w - r, ringFrames) : 0;
}

juce::String LiveMicMonitorSource::getRouteType() const
{
    const auto* h = header.load (std::memory_order_acquire);
    if (h == nullptr)
        return "unknown";
    return routeTypeText (h->routeType);
}

juce::int64 LiveMicMonitorSource::getIpcFileSize() const
{
    return isRingFile (ringFile) ? ringFile.getSize() : 0;
}
} // namespace corvale
