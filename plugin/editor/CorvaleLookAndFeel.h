#pragma once

#include "plugin/editor/Theme.h"

namespace corvale
{
// The theme's look for every standard widget of the editor. Buttons pick their look
// through component properties: "style" (primary, secondary, danger, ghost, icon, tab,
// segment), "active", "icon" (a vector icon by name) and, on toggles, "description".
class CorvaleLookAndFeel : public juce::LookAndFeel_V4, public CorvaleTheme::PaletteProvider
{
public:
    CorvaleLookAndFeel();

    void drawScrollbar (juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool isScrollbarVertical,
                        int thumbStartPosition, int thumbSize, bool isMouseOver, bool isMouseDown) override;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted,
                         bool shouldDrawButtonAsDown) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted,
                           bool shouldDrawButtonAsDown) override;

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                           float maxSliderPos, const juce::Slider::SliderStyle, juce::Slider&) override;
    juce::Label* createSliderTextBox (juce::Slider&) override;

    juce::Font getPopupMenuFont() override;

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW,
                       int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    const CorvaleTheme::Palette& getPalette() const override { return palette; }

    // The editor replaces the palette and then calls applyPalette.
    void setPalette (const CorvaleTheme::Palette& newPalette) { palette = newPalette; }
    void applyPalette();

    static bool isActive (const juce::Component&);
    static juce::String getStyle (const juce::Component&);

    static void drawIcon (juce::Graphics&, const juce::String& iconName, juce::Rectangle<float> area, juce::Colour colour);

private:
    CorvaleTheme::Palette palette;
};
} // namespace corvale
