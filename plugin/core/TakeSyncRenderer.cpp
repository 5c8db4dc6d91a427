/*
 * Plays a received take in step with the host's song position, split between a renderer thread and
 * the audio thread. setTake hands a take over under takeLock; run picks it up, opens the WAV
 * reader, and publishes a PreparedTake through an atomic pointer. Withdrawn takes stay in
 * retiredTakes for a while before they are freed. The renderer thread then keeps the 16-slot block
 * cache filled around playFrame. process maps host time to a take frame, reports that frame back
 * through playFrame, and interpolates from cached blocks. Each slot moves through free, filling,
 * ready and held, using compare-exchange so the two threads never write one slot at once.
 */
#include "plugin/core/TakeSyncRenderer.h"

#include "plugin/core/TakeAudioFile.h"

#include <cmath>

namespace corvale
{
namespace
{
// A withdrawn prepared take is freed once more than this many milliseconds have passed since it
// was withdrawn.
constexpr juce::uint32 retiredLifetimeMs = 3000;
} // namespace

// Each playing anchor at or before hostSeconds projects a frame, which is kept only when it falls
// between that anchor's takeFrame and the next anchor's takeFrame (or totalFrames for the last
// anchor). Example at 48000 Hz: with A{frame 0, 10 s} and B{frame 48000, 12 s}, host 10.5 s gives
// 24000 from A. At 12.5 s, A's 120000 is out of its stretch and B gives 72000.
std::optional<double> mapHostSecondsToTakeFrame (const std::vector<TakeAnchor>& anchors, double hostSeconds,
                                                 double takeSampleRate, juce::int64 totalFrames)
{
    std::optional<double> position;
    for (std::size_t i = 0; i < anchors.size(); ++i)
    {
        const auto& anchor = anchors[i];
        if (! anchor.playing || anchor.hostSeconds > hostSeconds)
            continue;
        const double candidate = static_cast<double> (anchor.takeFrame) + (hostSeconds - anchor.hostSeconds) * takeSampleRate;
        const double upper = i + 1 < anchors.size() ? static_cast<double> (anchors[i + 1].takeFrame) : static_cast<double> (totalFrames);
        if (static_cast<double> (anchor.takeFrame) <= candidate && candidate < upper)
            position = candidate;
    }
    // The next anchor's takeFrame can lie beyond totalFrames, and a non-finite rate yields NaN, so
    // the result is checked against the take as a whole.
    if (position && (! std::isfinite (*position) || *position < 0.0 || *position >= static_cast<double> (totalFrames)))
        return std::nullopt;
    return position;
}

// The thread starts at once; with no take prepared it spends its time in rest.
TakeSyncRenderer::TakeSyncRenderer() : juce::Thread ("CorvaleTakeSync")
{
    startThread();
}

// Posting after the exit signal lets a waiting thread see the request. retiredTakes is only
// touched by the renderer thread, so it is cleared after stopThread has waited for that thread
// without a time limit.
TakeSyncRenderer::~TakeSyncRenderer()
{
    signalThreadShouldExit();
    wakeSignal.post();
    stopThread (-1);
    preparedTake.store (nullptr);
    retiredTakes.clear();
}

// Only the latest call before the thread wakes is loaded; an earlier pending take is overwritten.
void TakeSyncRenderer::setTake (const TakeInfo& take, double hostSeconds)
{
    {
        const juce::ScopedLock lock (takeLock);
        pendingTake = take;
        hostSecondsAtLoad = hostSeconds;
        newTakePending = true;
    }
    wakeSignal.post();
}

void TakeSyncRenderer::prepareNewTake (std::unique_ptr<juce::AudioFormatReader>& reader)
{
    // Called under takeLock.
    preparedTake.store (nullptr);

    // Only the last retired entry can be the take just withdrawn, so it alone gets its stamp reset
    // to the withdrawal time. Unsigned subtraction keeps the age right across counter wraparound.
    const auto now = juce::Time::getMillisecondCounter();
    if (! retiredTakes.empty())
        retiredTakes.back().first = now;
    // The audio thread may still read a withdrawn take for the rest of its block; keep each
    // for a while before it is freed.
    retiredTakes.erase (std::remove_if (retiredTakes.begin(), retiredTakes.end(),
                                        [now] (const auto& entry) { return now - entry.first > retiredLifetimeMs; }),
                        retiredTakes.end());

    // Assigning replaces the reader owned by run and destroys the previous one. On failure nothing
    // is published and preparedTake stays null.
    reader = openTakeAudioReader (pendingTake.wavFile);

    if (reader != nullptr)
    {
        auto prepared = std::make_unique<PreparedTake>();
        prepared->sampleRate = reader->sampleRate;
        prepared->totalFrames = reader->lengthInSamples;
        // The generation tags cache slots, so blocks read for an earlier take are never played for
        // this one.
        prepared->generation = nextGeneration++;
        prepared->anchors = pendingTake.anchors;
        // A take without measured timing starts where the host stood when it was loaded.
        if (prepared->anchors.empty())
            prepared->anchors.push_back ({ 0, hostSecondsAtLoad, reader->sampleRate, 0, true });
        auto* published = prepared.get();
        // The new take is owned by retiredTakes from the start; only the atomic pointer publishes
        // it to the audio thread.
        retiredTakes.emplace_back (now, std::move (prepared));
        preparedTake.store (published, std::memory_order_release);
    }
    newTakePending = false;
    // -1 keeps fillCache idle until process reports a position inside the new take.
    playFrame.store (-1);
}

void TakeSyncRenderer::fillCache (juce::AudioFormatReader& reader, const PreparedTake& prepared, juce::int64 frame)
{
    // Example: frame 10000 rounds down to base 8192; slots are kept from 4096 up to 40960.
    const juce::int64 base = frame - frame % blockFrames;

    for (auto& slot : blockCache)
    {
        int expected = CachedBlock::ready;
        if (slot.state.load (std::memory_order_acquire) != CachedBlock::ready)
            continue;
        if (slot.generation != prepared.generation || slot.startFrame < base - blockFrames || slot.startFrame > base + prefetchFrames)
            slot.state.compare_exchange_strong (expected, CachedBlock::free);
    }

    // At most prefetchFrames/blockFrames = 8 blocks are wanted, and none that start past the end
    // of the take.
    for (juce::int64 start = base; start < base + prefetchFrames && start < prepared.totalFrames; start += blockFrames)
    {
        bool cached = false;
        for (auto& slot : blockCache)
        {
            const int state = slot.state.load (std::memory_order_acquire);
            if ((state == CachedBlock::ready || state == CachedBlock::held) && slot.generation == prepared.generation
                && slot.startFrame == start)
                cached = true;
        }
        if (cached)
            continue;

        CachedBlock* claimed = nullptr;
        for (auto& slot : blockCache)
        {
            int expected = CachedBlock::free;
            // Only this thread moves slots out of free, and filling is never read by process. When
            // no slot is free, the rest waits for a later pass.
            if (slot.state.compare_exchange_strong (expected, CachedBlock::filling))
            {
                claimed = &slot;
                break;
            }
        }
        if (claimed == nullptr)
            return;

        claimed->startFrame = start;
        claimed->generation = prepared.generation;
        float* channels[2] = { claimed->samples[0].data(), claimed->samples[1].data() };
        std::fill (claimed->samples[0].begin(), claimed->samples[0].end(), 0.0f);
        std::fill (claimed->samples[1].begin(), claimed->samples[1].end(), 0.0f);
        const bool stereo = reader.numChannels > 1;
        // One frame more than the block is read, so interpolation at the block's last index has
        // its right neighbour. Zeroing first leaves silence wherever nothing is read.
        const bool read = reader.read (channels, stereo ? 2 : 1, start, blockFrames + 1);
        if (! stereo)
            claimed->samples[1] = claimed->samples[0];
        // The release store makes the samples visible to process's acquire; a failed read hands
        // the slot back as free.
        claimed->state.store (read ? CachedBlock::ready : CachedBlock::free, std::memory_order_release);
    }
}

void TakeSyncRenderer::run()
{
    std::unique_ptr<juce::AudioFormatReader> reader;

    while (! threadShouldExit())
    {
        {
            const juce::ScopedLock lock (takeLock);
            if (newTakePending)
                prepareNewTake (reader);
        }

        const auto* prepared = preparedTake.load (std::memory_order_acquire);
        const auto frame = playFrame.load();
        if (reader != nullptr && prepared != nullptr && frame >= 0 && frame < prepared->totalFrames)
            fillCache (*reader, *prepared, frame);

        const auto now = juce::Time::getMillisecondCounter();
        if (frame != lastFrame)
        {
            lastFrame = frame;
            lastMovedAtMs = now;
        }
        // While the position moved within restAfterStillMs, the thread polls every
        // playingFillPeriodMs. It rests when disabled, when no take is prepared, or when the
        // position stands still.
        if (enabled.load() && prepared != nullptr && now - lastMovedAtMs < restAfterStillMs)
            wakeSignal.waitFor (playingFillPeriodMs);
        else
            rest (lastFrame);
    }
}

void TakeSyncRenderer::rest (juce::int64 frameSeen)
{
    // The audio thread wakes a resting renderer with the first block it plays; looking at the
    // play position after raising the flag closes the gap where that wake would be missed.
    resting.store (true);
    if (playFrame.load() == frameSeen && ! threadShouldExit())
        wakeSignal.waitFor (restPeriodMs);
    resting.store (false);
}

void TakeSyncRenderer::process (juce::AudioBuffer<float>& buffer, double hostSampleRate, juce::int64 timeInSamples, bool isPlaying)
{
    const auto* prepared = preparedTake.load (std::memory_order_acquire);
    // Nothing is added when disabled, stopped, before zero, without a take, or at an implausible
    // host rate.
    if (! enabled.load() || prepared == nullptr || ! isPlaying || timeInSamples < 0)
        return;
    if (! std::isfinite (hostSampleRate) || hostSampleRate < 8000.0 || hostSampleRate > 192000.0)
        return;

    const double hostSeconds = static_cast<double> (timeInSamples) / hostSampleRate;
    const auto position = mapHostSecondsToTakeFrame (prepared->anchors, hostSeconds, prepared->sampleRate, prepared->totalFrames);
    if (! position)
        return;
    playFrame.store (static_cast<juce::int64> (*position));
    // The plain load avoids a read-modify-write each block; the exchange lets only one block post
    // per rest.
    if (resting.load() && resting.exchange (false))
        wakeSignal.post();

    // Take frames per host sample, e.g. 48000 / 44100 ≈ 1.088.
    const double step = prepared->sampleRate / hostSampleRate;
    CachedBlock* heldSlot = nullptr;
    const auto releaseHeld = [&heldSlot]
    {
        if (heldSlot != nullptr)
            heldSlot->state.store (CachedBlock::ready, std::memory_order_release);
        heldSlot = nullptr;
    };

    const int samples = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    for (int j = 0; j < samples; ++j)
    {
        const double p = *position + j * step;
        if (heldSlot == nullptr || p < static_cast<double> (heldSlot->startFrame)
            || p >= static_cast<double> (heldSlot->startFrame + blockFrames))
        {
            releaseHeld();
            for (auto& slot : blockCache)
            {
                int expected = CachedBlock::ready;
                // Claiming ready as held keeps fillCache from freeing the slot mid-read; slots
                // that do not match are put back to ready.
                if (! slot.state.compare_exchange_strong (expected, CachedBlock::held, std::memory_order_acquire))
                    continue;
                if (slot.generation == prepared->generation && p >= static_cast<double> (slot.startFrame)
                    && p < static_cast<double> (slot.startFrame + blockFrames))
                {
                    heldSlot = &slot;
                    break;
                }
                slot.state.store (CachedBlock::ready, std::memory_order_release);
            }
            // With no cached block, this sample adds nothing and the next sample searches again.
            if (heldSlot == nullptr)
                continue;
        }
        if (p >= static_cast<double> (prepared->totalFrames))
            continue;

        const double whole = std::floor (p);
        // Since p is below startFrame + blockFrames, i is at most 4095 and i + 1 stays inside the
        // blockFrames + 1 samples.
        const auto i = static_cast<std::size_t> (static_cast<juce::int64> (whole) - heldSlot->startFrame);
        const auto t = static_cast<float> (p - whole);
        for (int c = 0; c < channels; ++c)
        {
            // Channel 0 reads the left source and every later channel the right. addSample mixes
            // onto what the buffer already holds.
            const auto& source = heldSlot->samples[static_cast<std::size_t> (std::min (c, 1))];
            buffer.addSample (c, j, source[i] + (source[i + 1] - source[i]) * t);
        }
    }
    // The last held slot goes back to ready so fillCache can recycle it.
    releaseHeld();
}
} // namespace corvale
