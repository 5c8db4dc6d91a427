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

    // Focus rings mark focus the keyboard gave. Buttons take no focus when clicked, so the
    // first click into the window leaves the first tab button focused while the producer
    // selects another: that focus draws no ring. The look-and-feel moves the focus for the
    // Tab key within the component it watches (the editor) and marks where it went; a mouse
    // press there ends the mark until the next Tab.
    void watchFocusWithin (juce::Component& root);
    void stopWatchingFocusWithin (juce::Component& root);
    // The component (or, with `orChild`, one of its children) holds the focus the Tab key gave.
    bool showsFocusOutline (const juce::Component& component, bool orChild = false) const;

private:
    struct FocusWatch : juce::MouseListener, juce::KeyListener
    {
        explicit FocusWatch (CorvaleLookAndFeel& lookAndFeel) : owner (lookAndFeel) {}
        void mouseDown (const juce::MouseEvent&) override { owner.markKeyboardFocus (nullptr); }
        bool keyPressed (const juce::KeyPress&, juce::Component*) override;
        CorvaleLookAndFeel& owner;
    };

    void markKeyboardFocus (juce::Component* component);

    CorvaleTheme::Palette palette;
    juce::Component::SafePointer<juce::Component> keyboardFocus;
    FocusWatch focusWatch { *this };
};
} // namespace corvale
