#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace corvale
{
// The preview's source: a take reader that reports itself far longer than it is (silence
// past the end), so the transport never reaches its own end of stream, where it would
// broadcast a change from the audio thread. processBlock notices the real end itself.
class PreviewSource : public juce::PositionableAudioSource
{
public:
    explicit PreviewSource (std::unique_ptr<juce::AudioFormatReader> reader)
        : frames (reader->lengthInSamples), rate (reader->sampleRate), source (reader.release(), true)
    {
    }

    juce::int64 getRealLength() const { return frames; }
    double getRealLengthSeconds() const { return rate > 0.0 ? static_cast<double> (frames) / rate : 0.0; }
    double getSourceSampleRate() const { return rate; }

    void prepareToPlay (int samplesPerBlock, double sampleRate) override { source.prepareToPlay (samplesPerBlock, sampleRate); }
    void releaseResources() override { source.releaseResources(); }
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& block) override { source.getNextAudioBlock (block); }
    void setNextReadPosition (juce::int64 position) override { source.setNextReadPosition (position); }
    juce::int64 getNextReadPosition() const override { return source.getNextReadPosition(); }
    juce::int64 getTotalLength() const override { return frames + silentTailFrames; }
    bool isLooping() const override { return false; }

    // Far more than any block can advance, at any rate ratio.
    static constexpr juce::int64 silentTailFrames = juce::int64 (1) << 40;

private:
    juce::int64 frames;
    double rate;
    juce::AudioFormatReaderSource source;
};
} // namespace corvale
