/*
 * Draws a take's waveform as rounded vertical bars on an inset panel, with a time ruler beneath
 * and the part up to the playhead in the accent colour. A juce::AudioThumbnail, fed by a
 * TakeAudioInputSource and backed by its own cache, reads the file in the background. Its change
 * notifications mark the bins dirty, and paint recomputes them from approximate min/max peaks when
 * they are dirty or a resize changes the bar count. The free functions do the layout arithmetic
 * and peak shaping without needing a component. setTake resets the playhead and starts a 16 ms
 * timer that fades the bars in.
 */
#include "plugin/editor/WaveformComponent.h"

#include "plugin/core/TakeAudioFile.h"
#include "plugin/editor/Theme.h"

#include <cmath>

namespace corvale
{
namespace
{
// Peaks at or below 3/256 of full scale are zeroed before normalising, so near-silence is not
// boosted into visible bars.
constexpr float noiseFloor = 3.0f / 256.0f;
// Candidate ruler intervals in seconds, tried from smallest to largest.
constexpr double rulerSteps[] = { 0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600 };
// The pixel gap between a tick and its label, and the widest box a label gets.
constexpr float labelGap = 3.0f, labelWidth = 60.0f;
} // namespace

// Bars are 2 pixels wide on a 4-pixel pitch, within the width less a 14-pixel margin on each side,
// and centred in what remains. A width of 100 gives 72 usable pixels, a count of 1 + 70/4 = 18, a
// span of 17*4+2 = 70 and a left edge of 14 + 1 = 15. Fewer than 2 usable pixels give a single
// bar.
WaveformBarLayout waveformBarLayout (int width)
{
    const int usable = width > 28 ? width - 28 : 0;
    WaveformBarLayout layout;
    layout.count = std::max (1, 1 + (usable - 2) / 4);
    if (usable < 2)
        layout.count = 1;
    layout.span = static_cast<float> ((layout.count - 1) * 4 + 2);
    layout.left = 14.0f + (static_cast<float> (usable) - layout.span) / 2.0f;
    return layout;
}

// Allows one interval per 70 pixels of span, with at least two, and returns the smallest step that
// stays within that count. A span of 350 allows 5, so a 12-second take skips 2 s (6 intervals) and
// gets 5 s. Longer takes fall back to 600.
double waveformRulerStep (double lengthSeconds, float span)
{
    const double allowed = std::max (2.0, std::floor (span / 70.0));
    for (const double step : rulerSteps)
        if (lengthSeconds / step <= allowed)
            return step;
    return 600.0;
}

// Prints minutes and seconds, adding a tenth only when the second is not whole: 75 gives 1:15 and
// 90.5 gives 1:30.5. The padding to four characters turns 0.5 into 0:00.5.
juce::String waveformRulerLabel (double seconds)
{
    const auto minutes = static_cast<int> (std::floor (seconds / 60.0));
    const double rest = seconds - 60.0 * minutes;
    if (std::abs (rest - std::round (rest)) <= 0.000001)
        return juce::String (minutes) + ":" + juce::String (static_cast<int> (std::round (rest))).paddedLeft ('0', 2);
    return juce::String (minutes) + ":" + juce::String (rest, 1).paddedLeft ('0', 4);
}

// Places a tick every step from 0 to the length on the same span as the bars; the small tolerance
// keeps the last tick when the length is an exact multiple. A label sits to the right of its tick
// when it fits before the right edge; otherwise it is right-aligned in a box ending at that edge.
// Zero, negative or NaN lengths give no marks.
std::vector<WaveformRulerMark> waveformRulerMarks (double lengthSeconds, int width, int height, const juce::Font& font)
{
    std::vector<WaveformRulerMark> marks;
    if (! (lengthSeconds > 0.0))
        return marks;
    const auto layout = waveformBarLayout (width);
    const double step = waveformRulerStep (lengthSeconds, layout.span);
    const int rulerHeight = std::min (height, 22);
    // Labels start 3 pixels below the ruler line and fill the rest of the ruler's height.
    const auto top = static_cast<float> (height - rulerHeight + 3);
    const auto labelHeight = static_cast<float> (std::max (0, rulerHeight - 3));
    // Labels keep the tick's gap from the right edge too.
    const float right = std::max (0.0f, static_cast<float> (width) - labelGap);
    for (int i = 0;; ++i)
    {
        const double t = i * step;
        if (t > lengthSeconds + 0.000001)
            break;
        WaveformRulerMark mark;
        mark.seconds = t;
        mark.tickX = layout.left + static_cast<float> (t / lengthSeconds) * layout.span;
        mark.text = waveformRulerLabel (t);
        const float left = mark.tickX + labelGap;
        if (left + font.getStringWidthFloat (mark.text) <= right)
        {
            mark.label = { left, top, std::min (labelWidth, right - left), labelHeight };
        }
        else
        {
            const float start = std::max (0.0f, right - labelWidth);
            mark.label = { start, top, right - start, labelHeight };
            mark.justification = juce::Justification::centredRight;
        }
        marks.push_back (mark);
    }
    return marks;
}

// Gates noise and finds the loudest peak. It then scales so the loudest reaches 1, but by no more
// than 8x, clamps, and applies a 0.8 power that lifts quieter bars. Last, a 0.2/0.6/0.2 blend
// reads the unsmoothed copy and leaves both end bins as they were. Peaks of 0.05 and 0.1 get gain
// 8, not 10, becoming 0.4 and 0.8 before the curve.
std::vector<float> waveformBinsFromPeaks (std::vector<float> values)
{
    float loudest = 0.0f;
    for (auto& v : values)
    {
        if (v <= noiseFloor)
            v = 0.0f;
        loudest = std::max (loudest, v);
    }
    const float gain = loudest > 0.0f ? std::min (8.0f, 1.0f / loudest) : 1.0f;
    for (auto& v : values)
        v = std::pow (juce::jlimit (0.0f, 1.0f, gain * v), 0.8f);

    auto smoothed = values;
    for (std::size_t i = 1; i + 1 < values.size(); ++i)
        smoothed[i] = 0.2f * values[i - 1] + 0.6f * values[i] + 0.2f * values[i + 1];
    return smoothed;
}

// The thumbnail keeps one thumbnail sample per 512 source samples and reads through the given
// format manager; the component listens for its changes.
WaveformComponent::WaveformComponent (juce::AudioFormatManager& formats) : thumbnail (512, formats, thumbnailCache)
{
    thumbnail.addChangeListener (this);
}

WaveformComponent::~WaveformComponent()
{
    thumbnail.removeChangeListener (this);
    // The cache's own destructor gives its low-priority reader 2 s and then kills it, which
    // aborts the host; on a busy machine it may need longer to come round.
    thumbnailCache.getTimeSliceThread().stopThread (-1);
}

// An empty path, a file that no longer exists, or a take flagged unreadable clears the thumbnail.
// Otherwise the thumbnail takes ownership of the new source and starts reading. Every call resets
// the playhead, marks the bins for recomputation and restarts the fade from transparent.
void WaveformComponent::setTake (const TakeInfo& newTake)
{
    take = newTake;
    if (take.wavFile == juce::File() || ! take.wavFile.existsAsFile() || take.unreadable)
        thumbnail.clear();
    else
        thumbnail.setSource (new TakeAudioInputSource (take.wavFile));
    playheadSeconds = 0.0;
    binsDirty = true;
    fadeAlpha = 0.0f;
    startTimer (16);
    repaint();
}

// Repaints only when the value changes, so repeated identical position updates cost nothing.
void WaveformComponent::setPlayheadSeconds (double seconds)
{
    if (seconds != playheadSeconds)
    {
        playheadSeconds = seconds;
        repaint();
    }
}

// Fires as the thumbnail reads more of the file; the bins are rebuilt on the next paint, not here.
void WaveformComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    binsDirty = true;
    repaint();
}

// Adds 0.05 on each 16 ms tick, so full opacity arrives after 20 ticks, about a third of a second,
// and then the timer stops.
void WaveformComponent::timerCallback()
{
    fadeAlpha += 0.05f;
    if (fadeAlpha >= 1.0f)
    {
        fadeAlpha = 1.0f;
        stopTimer();
    }
    repaint();
}

// Returns a title for each state that shows a message instead of bars, checked in priority order.
// An empty result means the bars can be drawn; a thumbnail with no channels yet counts as loading.
juce::String WaveformComponent::stateTitle() const
{
    if (take.takeId.isEmpty())
        return "No take loaded";
    if (take.missing)
        return "File missing";
    if (take.unreadable)
        return "Unreadable audio file";
    if (thumbnail.getNumChannels() == 0)
        return "Loading waveform...";
    return {};
}

// Splits the thumbnail's length into count equal time slices and keeps, for each slice, the
// largest absolute min or max across all channels. With no length yet, every peak stays 0.
void WaveformComponent::computeBins (int count)
{
    const double length = thumbnail.getTotalLength();
    std::vector<float> peaks (static_cast<std::size_t> (count), 0.0f);
    if (length > 0.0)
    {
        for (int i = 0; i < count; ++i)
        {
            const double start = i * length / count;
            const double end = (i + 1) * length / count;
            float peak = 0.0f;
            for (int channel = 0; channel < thumbnail.getNumChannels(); ++channel)
            {
                float low = 0.0f, high = 0.0f;
                thumbnail.getApproximateMinMax (start, end, channel, low, high);
                peak = std::max ({ peak, std::abs (low), std::abs (high) });
            }
            peaks[static_cast<std::size_t> (i)] = peak;
        }
    }
    bins = waveformBinsFromPeaks (std::move (peaks));
    binsDirty = false;
}

void WaveformComponent::paint (juce::Graphics& g)
{
    const CorvaleTheme::ScopedPalette scoped (*this);
    const auto& p = CorvaleTheme::currentPalette();
    const int width = getWidth();
    const int height = getHeight();

    CorvaleTheme::drawInsetPanel (g, getLocalBounds(), 8.0f);

    // In a message state, a title and a two-line explanation are centred in a block at most 420
    // wide, and no bars or ruler are drawn.
    const auto title = stateTitle();
    if (title.isNotEmpty())
    {
        const char* text = "Preparing a preview of the received take.";
        auto colour = p.textSecondary;
        if (take.takeId.isEmpty())
        {
            text = "Select a take from the list to see its waveform.";
            colour = p.text;
        }
        else if (take.missing)
        {
            text = "The take's metadata exists, but its WAV file is no longer on disk.";
            colour = p.danger;
        }
        else if (take.unreadable)
        {
            text = "Corvale can't decode this file.";
            colour = p.danger;
        }
        const int blockWidth = std::min (width - 40, 420);
        const int x = (width - blockWidth) / 2;
        const int top = (height - 48) / 2;
        g.setColour (colour);
        g.setFont (CorvaleTheme::uiFont (14.0f, CorvaleTheme::FontWeight::semibold));
        g.drawText (title, x, top, blockWidth, 22, juce::Justification::centred, true);
        g.setColour (p.textSecondary);
        g.setFont (CorvaleTheme::uiFont (13.0f));
        g.drawFittedText (text, x, top + 22, blockWidth, 26, juce::Justification::centred, 2);
        return;
    }

    // Bars leave 20 pixels above and below within the plot. A height of 142 gives a 22-pixel
    // ruler, a 120-pixel plot, an 80-pixel maximum bar and a midline at 60.
    const int rulerHeight = std::min (height, 22);
    const int plotHeight = height - rulerHeight;
    const double length = thumbnail.getTotalLength();
    const auto layout = waveformBarLayout (width);
    const float maxBar = plotHeight > 40 ? static_cast<float> (plotHeight - 40) : 0.0f;
    const float centre = 20.0f + maxBar / 2.0f;

    // Recomputes when the thumbnail has changed or a resize has changed the bar count.
    if (binsDirty || static_cast<int> (bins.size()) != layout.count)
        computeBins (layout.count);

    const auto neutral = p.isDark ? juce::Colours::white : juce::Colours::black;
    // Draws the midline and each bar at least 6 pixels tall, both scaled by the fade; quieter bins
    // leave only the midline.
    const auto drawBars = [&] (juce::Colour colour, float lineAlpha, float barAlpha)
    {
        g.setColour (colour.withAlpha (fadeAlpha * lineAlpha));
        g.fillRect (layout.left, centre - 0.5f, layout.span, 1.0f);
        g.setColour (colour.withAlpha (fadeAlpha * barAlpha));
        for (std::size_t i = 0; i < bins.size(); ++i)
        {
            const float h = maxBar * bins[i];
            if (h >= 6.0f)
                g.fillRoundedRectangle (layout.left + 4.0f * static_cast<float> (i), centre - h / 2.0f, 2.0f, h, 1.0f);
        }
    };
    drawBars (neutral, 0.16f, p.isDark ? 0.5f : 0.38f);

    // The played part is the same bars redrawn in the accent colour and clipped to the left of the
    // playhead, with a 2-pixel playhead line on top. The fraction is clamped so a position past
    // the end stays at the right edge.
    if (playheadSeconds > 0.0 && length > 0.0)
    {
        const float fraction = static_cast<float> (juce::jlimit (0.0, 1.0, playheadSeconds / length));
        const float x = layout.left + fraction * layout.span;
        {
            juce::Graphics::ScopedSaveState save (g);
            g.reduceClipRegion (juce::Rectangle<float> (layout.left, 0.0f, x - layout.left, static_cast<float> (height)).toNearestInt());
            drawBars (p.accent, 0.5f, 1.0f);
        }
        g.setColour (p.text);
        g.fillRoundedRectangle (x - 1.0f, 8.0f, 2.0f, static_cast<float> (plotHeight - 8), 1.0f);
    }

    const int rulerTop = height - rulerHeight;
    g.setColour (p.line);
    g.fillRect (1, rulerTop, std::max (0, width - 2), 1);

    const auto font = CorvaleTheme::monoFont (10.0f);
    g.setFont (font);
    // Marks are recomputed on each paint from the current width, using the same font that draws
    // the labels, so the label fit matches the drawn text.
    for (const auto& mark : waveformRulerMarks (length, width, height, font))
    {
        g.setColour (p.lineStrong);
        g.fillRect (mark.tickX, static_cast<float> (rulerTop), 1.0f, 5.0f);
        g.setColour (p.textTertiary);
        g.drawText (mark.text, mark.label, mark.justification, false);
    }
}
} // namespace corvale
