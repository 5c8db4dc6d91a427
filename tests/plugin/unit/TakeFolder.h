/*
 * Gives a test a fresh scratch folder and the .wav and .json paths of a take by its stem.
 * writeTake writes the JSON sidecar and, unless withWav is false, a WAV holding only placeholder
 * text.
 */
#pragma once

#include "tests/TestSupport.h"

#include <juce_core/juce_core.h>

// A temporary recordings folder that tests fill with take files.
struct TakeFolder
{
    corvale::test::ScratchFolder scratch { "corvale-takes" };
    juce::File folder { scratch.path().string() };

    juce::File sidecar (const juce::String& stem) const { return folder.getChildFile (stem + ".json"); }
    juce::File wav (const juce::String& stem) const { return folder.getChildFile (stem + ".wav"); }

    void writeTake (const juce::String& stem, const juce::String& json, bool withWav = true) const
    {
        if (withWav)
            wav (stem).replaceWithText ("RIFF....WAVE");
        sidecar (stem).replaceWithText (json);
    }
};
