#pragma once

// What a kept snapshot of the editor must show before it is saved: the tab it names on show
// and fully faded in, no button still drawn pressed by the test's own clicks, and that tab's
// first card painted in the card colour at a point inside it. The margin around the tabs is
// the background whether the tab is drawn or not, so it proves nothing.
#include "../PluginTestSupport.h"
#include "plugin/editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvale::test
{
inline juce::Rectangle<int> firstCardOf (CorvalePluginAudioProcessorEditor& editor, int tab)
{
    using Editor = CorvalePluginAudioProcessorEditor;
    switch (tab)
    {
        case Editor::connectTabIndex:
        {
            const auto& connect = editor.getConnectTab();
            return connect.isEngineConnected() ? connect.getLeftCard() : connect.getEngineCard();
        }
        case Editor::takesTabIndex: return dynamic_cast<TakesTab&> (editor.getTab (tab)).getListCard();
        case Editor::liveMicTabIndex: return editor.getLiveMicTab().getLiveCard();
        case Editor::settingsTabIndex: return editor.getSettingsTab().getEngineCard();
        default: return editor.getRemoteSessionTab().getMainCard();
    }
}

inline const juce::Button* buttonDrawnDown (const juce::Component& component)
{
    if (auto* button = dynamic_cast<const juce::Button*> (&component); button != nullptr && button->getState() == juce::Button::buttonDown)
        return button;
    for (auto* child : component.getChildren())
        if (auto* down = buttonDrawnDown (*child))
            return down;
    return nullptr;
}

// The snapshot of `editor` in `image` once it shows `tab` as the producer would see it.
inline ::testing::AssertionResult snapshotShowing (CorvalePluginAudioProcessorEditor& editor, int tab, juce::Image& image)
{
    if (editor.getActiveTab() != tab)
        return ::testing::AssertionFailure() << "tab " << editor.getActiveTab() << " on show, not " << tab;
    // JUCE ends a click's flash only after the button was painted: on screen within a frame,
    // off screen never. What the screen shows by now is the released button.
    if (buttonDrawnDown (editor) != nullptr)
    {
        editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
        while (auto* down = const_cast<juce::Button*> (buttonDrawnDown (editor)))
            down->setState (juce::Button::buttonNormal);
    }
    editor.resized(); // ends the tab's fade-in
    const auto& shown = editor.getTab (tab);
    if (! shown.isVisible() || shown.getAlpha() < 1.0f)
        return ::testing::AssertionFailure() << "tab " << tab << " at alpha " << shown.getAlpha();

    image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    const auto card = firstCardOf (editor, tab);
    const auto probe = shown.getPosition() + card.getPosition() + juce::Point<int> (12, 12);
    const auto got = image.getPixelAt (probe.x, probe.y);
    const auto want = editor.getThemePalette().card;
    if (card.getWidth() < 24 || card.getHeight() < 24 || std::abs (got.getRed() - want.getRed()) > 1
        || std::abs (got.getGreen() - want.getGreen()) > 1 || std::abs (got.getBlue() - want.getBlue()) > 1)
        return ::testing::AssertionFailure() << "the card at " << probe.toString() << " is " << got.toDisplayString (true)
                                             << ", not the card colour " << want.toDisplayString (true);
    return ::testing::AssertionSuccess();
}

// Writes `image` as a PNG to `file`.
inline ::testing::AssertionResult savePng (const juce::Image& image, const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (! out.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, out))
        return ::testing::AssertionFailure() << "could not write " << file.getFullPathName();
    return ::testing::AssertionSuccess();
}
} // namespace corvale::test
