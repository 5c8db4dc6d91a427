#include "plugin/core/PluginProcessor.h"

namespace corvale
{
namespace
{
bool isMonoOrStereo (const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}

void resizeScratch (juce::AudioBuffer<float>& scratch, int channels, int frames)
{
    if (scratch.getNumChannels() != channels || scratch.getNumSamples() != frames)
    {
        scratch.setSize (channels, frames, false, true, false);
        scratch.clear();
    }
}
} // namespace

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
    previewReaderThread.startThread();
}

CorvalePluginAudioProcessor::~CorvalePluginAudioProcessor()
{
    cancelPendingUpdate();

    if (engineRequested.exchange (false))
        supervisor().removeClient();

    previewTransport.removeChangeListener (this);
    takeLibrary.removeChangeListener (this);
    previewTransport.setSource (nullptr);
    previewReaderSource.reset();
    previewReaderThread.stopThread (2000);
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

// The editor arrives with its own feature; until then hosts are told there is none.
bool CorvalePluginAudioProcessor::hasEditor() const { return false; }

juce::AudioProcessorEditor* CorvalePluginAudioProcessor::createEditor()
{
    requestEngine (true);
    return nullptr;
}

bool CorvalePluginAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    const auto input = layouts.getMainInputChannelSet();
    return isMonoOrStereo (output) && (input.isDisabled() || isMonoOrStereo (input));
}

void CorvalePluginAudioProcessor::requestEngine (bool immediate)
{
    bool expected = false;
    if (engineRequested.compare_exchange_strong (expected, true))
        supervisor().addClient (immediate);
    else if (immediate)
        supervisor().requestRestart();
}

void CorvalePluginAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    requestEngine (false);

    const juce::ScopedLock lock (stateLock);
    previewTransport.prepareToPlay (samplesPerBlock, sampleRate);
    monitorSource.prepareToPlay (samplesPerBlock, sampleRate);

    const int channels = std::max ({ 2, getTotalNumInputChannels(), getTotalNumOutputChannels() });
    const int frames = std::max (samplesPerBlock, minScratchFrames);
    resizeScratch (previewScratch, channels, frames);
    resizeScratch (monitorScratch, channels, frames);
    realtimeBufferOverflow = false;
}

void CorvalePluginAudioProcessor::releaseResources()
{
    const juce::ScopedLock lock (stateLock);
    previewTransport.releaseResources();
    monitorSource.releaseResources();
    previewScratch.setSize (0, 0);
    monitorScratch.setSize (0, 0);
}

void CorvalePluginAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();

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

    const bool previewActive = previewPlaying.load() && previewTransport.isPlaying();

    if (position.hasValue())
    {
        if (const auto samples = position->getTimeInSamples())
        {
            const double sampleRate = getSampleRate();
            if (sampleRate > 0.0)
                lastHostSeconds = static_cast<double> (*samples) / sampleRate;
            // Take sync renders here while no preview plays.
        }
    }

    const bool liveNow = monitorSource.isEngineStreaming();
    const bool previewMix = previewActive || previewWasActive;
    const bool monitorMix = liveNow || liveWasActive;
    previewWasActive = previewActive;
    liveWasActive = liveNow;

    if (! previewMix && ! monitorMix)
        return;

    if (buffer.getNumChannels() > previewScratch.getNumChannels() || numSamples > previewScratch.getNumSamples()
        || buffer.getNumChannels() > monitorScratch.getNumChannels() || numSamples > monitorScratch.getNumSamples())
    {
        realtimeBufferOverflow = true;
        return;
    }

    const int n = std::min (buffer.getNumChannels(), getTotalNumOutputChannels());

    if (previewMix)
    {
        previewScratch.clear (0, numSamples);
        const juce::AudioSourceChannelInfo block (&previewScratch, 0, numSamples);
        previewTransport.getNextAudioBlock (block);
        if (! previewActive)
            for (int channel = 0; channel < previewScratch.getNumChannels(); ++channel)
                previewScratch.applyGainRamp (channel, 0, numSamples, 1.0f, 0.0f);
        for (int channel = 0; channel < n; ++channel)
            buffer.addFrom (channel, 0, previewScratch, channel, 0, numSamples);
    }

    if (monitorMix)
    {
        monitorScratch.clear (0, numSamples);
        monitorSource.getNextAudioBlock (juce::AudioSourceChannelInfo (&monitorScratch, 0, numSamples));
        for (int channel = 0; channel < n; ++channel)
            buffer.addFrom (channel, 0, monitorScratch, channel, 0, numSamples);
    }
}

void CorvalePluginAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    SettingsValues values;
    values.autoLoad = autoLoad.load();
    values.takeSyncPlayback = heldSettings.takeSyncPlayback.load();
    values.appearanceMode = appearanceMode.load();
    {
        const juce::ScopedLock lock (stateLock);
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
    if (! values)
        return;

    autoLoad = values->autoLoad;
    heldSettings.takeSyncPlayback = values->takeSyncPlayback;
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

// Loading the newest or the remembered take into the preview arrives with the take
// workflow; until then library and transport changes need no answer.
void CorvalePluginAudioProcessor::changeListenerCallback (juce::ChangeBroadcaster*) {}
void CorvalePluginAudioProcessor::handleAsyncUpdate() {}
} // namespace corvale

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new corvale::CorvalePluginAudioProcessor();
}
