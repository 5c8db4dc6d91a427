#pragma once

#include "plugin/editor/UiHelpers.h"
#include "plugin/editor/WaveformComponent.h"

#include <functional>

namespace corvale
{
class CorvalePluginAudioProcessor;

// List card width for a tab `tabWidth` wide.
int takesListCardWidth (int tabWidth);

// The list row's second line: rate, format, creation time and singer or route.
juce::String takeRowDetails (const TakeInfo& take);

// The "Takes" tab: the take list, the selected take's card with waveform, Play and Stop
// for the preview, Reveal File, rescan, and the drag of the WAV onto a DAW track.
class TakesTab : public AccessibleTab, public juce::ListBoxModel
{
public:
    explicit TakesTab (CorvalePluginAudioProcessor& processor);
    ~TakesTab() override;

    std::function<void()> onPlay, onStop, onReveal, onRescan;

    void setTakes (const std::vector<TakeInfo>& list);
    void setSelectedTake (const TakeInfo& take);
    void setPlayheadSeconds (double seconds);
    const TakeInfo& getSelectedTake() const { return selectedTake; }

    // What a drag hands to the DAW: exactly the selected take's WAV, or nothing when it
    // cannot be dragged.
    juce::StringArray filesToDrag() const;

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;
    void selectedRowsChanged (int lastRowSelected) override;

    void mouseDrag (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    // For tests: the controls as the producer sees them.
    juce::TextButton& getPlayButton() { return playButton; }
    juce::TextButton& getStopButton() { return stopButton; }
    juce::TextButton& getDragButton() { return dragButton; }
    juce::TextButton& getRevealButton() { return revealButton; }
    juce::ListBox& getTakeList() { return takeList; }
    WaveformComponent& getWaveform() { return waveform; }
    juce::Rectangle<int> getListCard() const { return listCard; }

private:
    void updateButtons();

    CorvalePluginAudioProcessor& processor;
    WaveformComponent waveform;
    TakeInfo selectedTake;
    std::vector<TakeInfo> takeRows;
    juce::int32 selectionGeneration = 0;
    double timeLabelSeconds = 0.0;
    juce::TextButton playButton, stopButton, dragButton, revealButton, rescanButton;
    juce::ListBox takeList;
    juce::Rectangle<int> listCard, detailCard, listHeader, detailHeader, buttonRow, timeLabelArea;
    bool selectingFromProcessor = false;
};
} // namespace corvale
