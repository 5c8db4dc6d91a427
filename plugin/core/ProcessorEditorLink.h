#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace corvale
{
class CorvalePluginAudioProcessor;

// What the processor pushes to its open editor, on the message thread. The editor
// implements it, so the processor needs nothing of the editor's code.
class ProcessorEditorLink
{
public:
    virtual ~ProcessorEditorLink() = default;

    // The take list or the loaded take changed.
    virtual void refreshTakes() = 0;
    // Restored or changed monitor settings reach the editor's controls.
    virtual void syncControlsFromProcessor (float gainDb, bool monitor, bool muted, bool safe) = 0;
};

// Made by the editor's code; the processor's createEditor returns it.
juce::AudioProcessorEditor* createCorvaleEditor (CorvalePluginAudioProcessor& processor);
} // namespace corvale
