/*
 * Runs the plug-in instance. Each host block goes first to the music cue tap and the take-sync
 * renderer, and then the take preview and the live-mic monitor are mixed onto the output. Those
 * two are mixed through scratch buffers that prepareToPlay sizes, so the audio thread never
 * allocates. On the message thread, takes are loaded into a preview transport that reads on a
 * background thread. A change in the take library, or restored state, runs handleAsyncUpdate,
 * which picks the remembered or newest take and refreshes an open editor. State shared between
 * threads is kept in atomics or behind stateLock.
 */
#include "plugin/core/PluginProcessor.h"

#include "plugin/core/TakeAudioFile.h"
#include "plugin/core/ProcessorEditorLink.h"

namespace corvale
{
namespace
{
bool isMonoOrStereo (const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}

// Reallocates and clears only when the channel count or length changes, so a repeated
// prepareToPlay with the same sizes leaves the buffer as it was.
void resizeScratch (juce::AudioBuffer<float>& scratch, int channels, int frames)
{
    if (scratch.getNumChannels() != channels || scratch.getNumSamples() != frames)
    {
        scratch.setSize (channels, frames, false, true, false);
        scratch.clear();
    }
}
} // namespace

// The lambda defers the lookup of the process-wide supervisor until supervisor() is first called.
CorvalePluginAudioProcessor::CorvalePluginAudioProcessor()
    : CorvalePluginAudioProcessor ([]() -> EngineSupervisor& { return EngineSupervisor::getInstance(); })
{
}

// The live-mic monitor and the cue tap are built first (member order), ahead of the take
// library; the take-sync renderer joins between them and the library with its own feature.
CorvalePluginAudioProcessor::CorvalePluginAudioProcessor (SupervisorSource supervisorSource)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      supervisor (std::move (supervisorSource))
{
    formatManager.registerBasicFormats();
    previewTransport.addChangeListener (this);
    takeLibrary.addChangeListener (this);
    // The preview transport does its buffered reads of the take on this thread, and the destructor
    // stops it.
    previewReaderThread.startThread();
}

CorvalePluginAudioProcessor::~CorvalePluginAudioProcessor()
{
    // Drops a queued handleAsyncUpdate so it cannot run against a processor that is being torn
    // down.
    cancelPendingUpdate();

    // The exchange pairs with requestEngine's compare-exchange, so removeClient runs only if
    // addClient ran, and at most once.
    if (engineRequested.exchange (false))
        supervisor().removeClient();

    previewTransport.removeChangeListener (this);
    takeLibrary.removeChangeListener (this);
    // The transport lets go of the reader source before the source is destroyed.
    previewTransport.setSource (nullptr);
    previewReaderSource.reset();
    previewReaderThread.stopThread (-1); // idle by now; a thread killed on a time-out would abort the host
}

const juce::String CorvalePluginAudioProcessor::getName() const { return "Corvale"; }
double CorvalePluginAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool CorvalePluginAudioProcessor::acceptsMidi() const { return false; }
bool CorvalePluginAudioProcessor::producesMidi() const { return false; }
bool CorvalePluginAudioProcessor::isMidiEffect() const { return false; }
int CorvalePluginAudioProcessor::getNumPrograms() { return 1; }
int CorvalePluginAudioProcessor::getCurrentProgram() { return 0; }
void CorvalePluginAudioProcessor::setCurrentProgram (int) {}
const juce::String CorvalePluginAudioProcessor::getProgramName (int) { return {}; }
void CorvalePluginAudioProcessor::changeProgramName (int, const juce::String&) {}

bool CorvalePluginAudioProcessor::hasEditor() const { return true; }

juce::AudioProcessorEditor* CorvalePluginAudioProcessor::createEditor()
{
    // Opening an editor asks for the engine at once: it adds the client if none was added yet, and
    // otherwise asks for a restart.
    requestEngine (true);
    return createCorvaleEditor (*this);
}

bool CorvalePluginAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    const auto input = layouts.getMainInputChannelSet();
    // The output must be mono or stereo. The input may be disabled or be mono or stereo.
    return isMonoOrStereo (output) && (input.isDisabled() || isMonoOrStereo (input));
}

void CorvalePluginAudioProcessor::requestEngine (bool immediate)
{
    bool expected = false;
    // Only the first call adds the client. For example, prepareToPlay calls with false and adds
    // it, and a later createEditor call with true only asks for a restart.
    if (engineRequested.compare_exchange_strong (expected, true))
        supervisor().addClient (immediate);
    else if (immediate)
        supervisor().requestRestart();
}

void CorvalePluginAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    requestEngine (false);

    const juce::ScopedLock lock (stateLock);
    // Prepared for the largest block the scratch buffers take, so a host that sends a
    // longer block than it announced never makes the transport allocate on the audio thread.
    previewTransport.prepareToPlay (std::max (samplesPerBlock, minScratchFrames), sampleRate);
    monitorSource.prepareToPlay (samplesPerBlock, sampleRate);

    // At least two channels, even for a mono layout, and never fewer than either bus carries.
    const int channels = std::max ({ 2, getTotalNumInputChannels(), getTotalNumOutputChannels() });
    const int frames = std::max (samplesPerBlock, minScratchFrames);
    resizeScratch (previewScratch, channels, frames);
    resizeScratch (monitorScratch, channels, frames);
    // The buffers now fit this block size, so an earlier overflow no longer applies.
    realtimeBufferOverflow = false;
}

void CorvalePluginAudioProcessor::releaseResources()
{
    const juce::ScopedLock lock (stateLock);
    previewTransport.releaseResources();
    monitorSource.releaseResources();
    // With empty scratch buffers, any block that would mix fails the size check in processBlock
    // and returns without touching the buffers.
    previewScratch.setSize (0, 0);
    monitorScratch.setSize (0, 0);
}

void CorvalePluginAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();

    // Output channels that have no matching input hold no host audio, so they are cleared before
    // anything reads or adds to them.
    for (int channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, numSamples);

    juce::Optional<juce::AudioPlayHead::PositionInfo> position;
    if (auto* playHead = getPlayHead())
        position = playHead->getPosition();

    // The cue tap sees the host's audio before anything is added. Only the channels the host
    // fed carry its audio: a mono input with a stereo output is tapped as mono, not as a
    // stereo cue with a silent right channel. Without any input the cue is the cleared
    // buffer, so the singer still gets the host's timeline.
    const int inputs = getTotalNumInputChannels();
    musicCueTap.process (buffer, getSampleRate(), position, inputs > 0 ? inputs : -1);

    // The preview counts only when the message thread started it, the transport is running, and
    // the audio thread has not seen the take's end.
    const bool previewActive = previewPlaying.load() && previewTransport.isPlaying() && ! previewEnded.load();

    if (position.hasValue())
    {
        if (const auto samples = position->getTimeInSamples())
        {
            const double sampleRate = getSampleRate();
            // A zero sample rate leaves lastHostSeconds at its previous value instead of dividing
            // by zero.
            if (sampleRate > 0.0)
                lastHostSeconds = static_cast<double> (*samples) / sampleRate;
            // While the preview plays, the take-sync renderer is not given the block.
            if (! previewActive)
                takeSync.process (buffer, sampleRate, *samples, position->getIsPlaying());
        }
    }

    const bool liveNow = monitorSource.isEngineStreaming();
    // Each "was active" flag keeps a source mixed for one more block after it stops. For the
    // preview, that block fades out to silence.
    const bool previewMix = previewActive || previewWasActive;
    const bool monitorMix = liveNow || liveWasActive;
    previewWasActive = previewActive;
    liveWasActive = liveNow;

    if (! previewMix && ! monitorMix)
        return;

    // A block larger than the scratch buffers is left unmixed and flagged, so nothing is allocated
    // on the audio thread.
    if (buffer.getNumChannels() > previewScratch.getNumChannels() || numSamples > previewScratch.getNumSamples()
        || buffer.getNumChannels() > monitorScratch.getNumChannels() || numSamples > monitorScratch.getNumSamples())
    {
        realtimeBufferOverflow = true;
        return;
    }

    // Only channels that exist in both the buffer and the output bus receive the mix.
    const int n = std::min (buffer.getNumChannels(), getTotalNumOutputChannels());

    if (previewMix)
    {
        previewScratch.clear (0, numSamples);
        const juce::AudioSourceChannelInfo block (&previewScratch, 0, numSamples);
        previewTransport.getNextAudioBlock (block);
        // The block after the preview stops is ramped from full level down to silence. For a
        // 512-sample block, sample 0 keeps its level and the last sample is silent, which avoids a
        // click.
        if (! previewActive)
            for (int channel = 0; channel < previewScratch.getNumChannels(); ++channel)
                previewScratch.applyGainRamp (channel, 0, numSamples, 1.0f, 0.0f);
        // The transport never sees the end of its source; the end is noticed here, so
        // nothing is broadcast from the audio thread.
        else if (previewTransport.getCurrentPosition() >= previewLengthSeconds.load())
            previewEnded = true;
        // The preview is added on top of the host audio; it does not replace it.
        for (int channel = 0; channel < n; ++channel)
            buffer.addFrom (channel, 0, previewScratch, channel, 0, numSamples);
    }

    if (monitorMix)
    {
        monitorScratch.clear (0, numSamples);
        // The monitor is pulled only while the engine streams, plus the one block after it stops.
        monitorSource.getNextAudioBlock (juce::AudioSourceChannelInfo (&monitorScratch, 0, numSamples));
        for (int channel = 0; channel < n; ++channel)
            buffer.addFrom (channel, 0, monitorScratch, channel, 0, numSamples);
    }
}

void CorvalePluginAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    SettingsValues values;
    values.autoLoad = autoLoad.load();
    values.takeSyncPlayback = takeSync.isEnabled();
    values.appearanceMode = appearanceMode.load();
    {
        const juce::ScopedLock lock (stateLock);
        // A restored take that has not been found yet is saved as the last take, so saving before
        // the library scan completes does not lose it.
        values.lastTakeId = pendingTakeId.isNotEmpty() ? pendingTakeId : currentTake.takeId;
    }
    values.liveMicGainDb = monitorSource.getGainDb();
    values.liveMicMuted = monitorSource.muted.load();
    values.liveMicMonitor = monitorSource.monitorEnabled.load();
    values.liveMicSafe = monitorSource.safeMonitoring.load();
    values.editorWidth = editorWidth.load();
    values.editorHeight = editorHeight.load();

    copyXmlToBinary (*settingsToXml (values), destData);
}

void CorvalePluginAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary (data, sizeInBytes);
    const auto values = settingsFromXml (xml.get());
    // State that is missing, malformed or carries another element name leaves every setting as it
    // was.
    if (! values)
        return;

    autoLoad = values->autoLoad;
    takeSync.setEnabled (values->takeSyncPlayback);
    appearanceMode = values->appearanceMode;
    monitorSource.setGainDb (values->liveMicGainDb);
    monitorSource.muted = values->liveMicMuted;
    monitorSource.monitorEnabled = values->liveMicMonitor;
    monitorSource.safeMonitoring = values->liveMicSafe;
    editorWidth = values->editorWidth;
    editorHeight = values->editorHeight;
    {
        const juce::ScopedLock lock (stateLock);
        pendingTakeId = values->lastTakeId;
    }

    // A rescan plus an async update lets handleAsyncUpdate load the remembered take once the
    // library lists it.
    takeLibrary.requestRescan();
    triggerAsyncUpdate();
}

TakeInfo CorvalePluginAudioProcessor::getCurrentTake() const
{
    const juce::ScopedLock lock (stateLock);
    return currentTake;
}

juce::String CorvalePluginAudioProcessor::getPendingTakeId() const
{
    const juce::ScopedLock lock (stateLock);
    return pendingTakeId;
}

void CorvalePluginAudioProcessor::loadTake (const TakeInfo& take)
{
    // Take-sync gets the new take along with the last host position the audio thread recorded.
    takeSync.setTake (take, lastHostSeconds.load());

    // The preview stops and its source is dropped before the new one is built. The restart request
    // makes the next startPreview begin at zero.
    previewPlaying = false;
    previewRestartRequested = true;
    previewTransport.setSource (nullptr);
    previewReaderSource.reset();
    previewLengthSeconds = 0.0;
    previewEnded = false;

    auto copy = take;
    // A take that is missing, has no file or whose file is gone gets no preview source, but it
    // still becomes the current take.
    if (! copy.missing && copy.wavFile != juce::File() && copy.wavFile.existsAsFile())
    {
        // JUCE's reader only ever sees the take's validated header and its audio.
        if (auto reader = openTakeAudioReader (copy.wavFile))
        {
            previewReaderSource = std::make_unique<PreviewSource> (std::move (reader));
            previewLengthSeconds = previewReaderSource->getRealLengthSeconds();
            // Reads 65536 samples ahead on the reader thread. The source's own rate is passed so
            // the transport resamples to the device rate.
            previewTransport.setSource (previewReaderSource.get(), 65536, &previewReaderThread,
                                        previewReaderSource->getSourceSampleRate());
        }
        else
        {
            // The unreadable mark goes on the copy that is stored as the current take.
            copy.unreadable = true;
        }
    }

    {
        const juce::ScopedLock lock (stateLock);
        currentTake = copy;
        // The take is now loaded, so no remembered id is waiting any more.
        pendingTakeId = {};
    }
    if (auto* link = dynamic_cast<ProcessorEditorLink*> (getActiveEditor()))
        link->refreshTakes();
}

void CorvalePluginAudioProcessor::startPreview()
{
    if (previewReaderSource == nullptr)
        return;

    const double length = previewLengthSeconds.load();
    // Rewinds after a load or stop, after the end, or within 10 ms of the end. For example, with a
    // 30 s take at 29.995 s, 29.995 ≥ 29.99, so playback restarts at 0.
    if (previewRestartRequested.exchange (false) || previewEnded.load()
        || (length > 0.0 && previewTransport.getCurrentPosition() >= length - 0.01))
        previewTransport.setPosition (0.0);
    // Cleared once the position is back, or the audio thread would see the old end again.
    previewEnded = false;
    previewTransport.start();
    previewPlaying = true;
}

void CorvalePluginAudioProcessor::stopPreview()
{
    // Only the flags change here. processBlock fades the next block out and then stops pulling
    // from the transport, and the next startPreview rewinds to the start.
    previewPlaying = false;
    previewRestartRequested = true;
}

bool CorvalePluginAudioProcessor::isPreviewPlaying() const
{
    return previewPlaying.load() && previewTransport.isPlaying() && ! previewEnded.load();
}

double CorvalePluginAudioProcessor::getPreviewPositionSeconds() const
{
    return previewTransport.getCurrentPosition();
}

void CorvalePluginAudioProcessor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &previewTransport)
    {
        // A transport that has stopped clears the playing flag, so isPreviewPlaying and the editor
        // agree.
        if (! previewTransport.isPlaying())
            previewPlaying = false;
        if (auto* editor = getActiveEditor())
            editor->repaint();
    }
    else if (source == &takeLibrary)
    {
        // Library changes are coalesced into one handleAsyncUpdate.
        triggerAsyncUpdate();
    }
}

void CorvalePluginAudioProcessor::handleAsyncUpdate()
{
    const auto takes = takeLibrary.getTakes();
    juce::String pending;
    {
        // The id is copied under the lock, and the lock is released before loadTake takes it
        // again.
        const juce::ScopedLock lock (stateLock);
        pending = pendingTakeId;
    }

    // A remembered id is loaded as soon as it appears. It is forgotten only once a full scan has
    // missed it.
    if (pending.isNotEmpty())
    {
        const auto remembered = std::find_if (takes.begin(), takes.end(), [&] (const TakeInfo& t) { return t.takeId == pending; });
        if (remembered != takes.end())
        {
            loadTake (*remembered);
        }
        else if (takeLibrary.firstScanDone.load())
        {
            // A complete scan did not find the remembered take: forget it.
            {
                const juce::ScopedLock lock (stateLock);
                pendingTakeId = {};
            }
            // With auto-load on, a forgotten take falls back to the newest one, which is at the
            // front of the list.
            if (autoLoad.load() && ! takes.empty())
                loadTake (takes.front());
        }
    }
    else if (! takes.empty() && takes.front().takeId != newestSeenTakeId)
    {
        // A new take at the front is loaded only with auto-load on and only if it is not already
        // current. For example, if the front changes from A to B, B loads; if B is at the front
        // again on the next update, nothing happens.
        if (autoLoad.load() && getCurrentTake().takeId != takes.front().takeId)
            loadTake (takes.front());
    }

    // Remembering the front id means only a new arrival triggers an auto-load, not every library
    // change.
    if (! takes.empty())
        newestSeenTakeId = takes.front().takeId;

    // Restored settings reach an open editor: its monitor controls and its theme.
    auto* editor = getActiveEditor();
    if (auto* link = dynamic_cast<ProcessorEditorLink*> (editor))
    {
        // Pushes the live-mic settings, which may just have been restored, into the editor's
        // controls.
        link->syncControlsFromProcessor (monitorSource.getGainDb(), monitorSource.monitorEnabled.load(),
                                         monitorSource.muted.load(), monitorSource.safeMonitoring.load());
        editor->repaint();
    }
}
} // namespace corvale

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // Entry point the host calls to create each plug-in instance.
    return new corvale::CorvalePluginAudioProcessor();
}
