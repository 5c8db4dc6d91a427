#pragma once

#include "plugin/core/TakeInfo.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <vector>

namespace corvale
{
// Bar layout across a view of `width` pixels.
struct WaveformBarLayout
{
    int count = 1;
    float span = 2.0f;
    float left = 14.0f;
};
WaveformBarLayout waveformBarLayout (int width);

// Ruler step in seconds for a take of `lengthSeconds` across `span` pixels.
double waveformRulerStep (double lengthSeconds, float span);

// "0:00", "1:30", "0:02.5".
juce::String waveformRulerLabel (double seconds);

// One tick of the time ruler and where its label goes.
struct WaveformRulerMark
{
    double seconds = 0.0;
    float tickX = 0.0f;
    juce::String text;
    juce::Rectangle<float> label;
    juce::Justification justification = juce::Justification::centredLeft;
};

// The ruler of a take of `lengthSeconds` in a view of `width` x `height` pixels, labels in
// `font`: every tick keeps its label, left-aligned just right of the tick, or right-aligned
// to the view's right edge when its text would cross it.
std::vector<WaveformRulerMark> waveformRulerMarks (double lengthSeconds, int width, int height, const juce::Font& font);

// Bar heights (0..1) from each bar's peak: noise gate, gain up to 8, power curve, smoothing.
std::vector<float> waveformBinsFromPeaks (std::vector<float> peaks);

// The selected take as thin bars, the played part in the accent colour, and a time ruler.
class WaveformComponent : public juce::Component, private juce::ChangeListener, private juce::Timer
{
public:
    explicit WaveformComponent (juce::AudioFormatManager& formats);
    ~WaveformComponent() override;

    void setTake (const TakeInfo& newTake);
    void setPlayheadSeconds (double seconds);
    double getPlayheadSeconds() const { return playheadSeconds; }

    // The state message shown instead of bars, or empty while bars are drawn.
    juce::String stateTitle() const;
    // For tests: the bars' fade-in after a new take has ended.
    bool isFadedIn() const { return fadeAlpha >= 1.0f; }

    void paint (juce::Graphics& g) override;
    void resized() override {}

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;
    void computeBins (int count);

    juce::AudioThumbnailCache thumbnailCache { 5 };
    juce::AudioThumbnail thumbnail;
    TakeInfo take;
    double playheadSeconds = 0.0;
    std::vector<float> bins;
    bool binsDirty = true;
    float fadeAlpha = 1.0f;
};
} // namespace corvale
