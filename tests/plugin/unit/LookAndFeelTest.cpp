/*
 * Tests CorvaleLookAndFeel by painting onto transparent ARGB images and reading single pixels. A
 * fixture draws only the background of a 120×40 text button, with its style taken from component
 * properties set through setStyleProperties plus an "active" property. The other tests cover how a
 * palette reaches JUCE colour ids and button fonts, icons drawn by name with a ring as fallback,
 * and the toggle switch's place and colours at two widths.
 */
#include "plugin/editor/CorvaleLookAndFeel.h"
#include "plugin/editor/UiHelpers.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{
using CorvaleTheme::Palette;

// A text button drawn alone on a transparent image.
struct ButtonFixture : ::testing::Test
{
    CorvaleLookAndFeel lookAndFeel;
    juce::TextButton button;
    // A reference into lookAndFeel's palette, initialised after lookAndFeel because it is declared
    // after it.
    const Palette& p = lookAndFeel.getPalette();

    ButtonFixture()
    {
        button.setLookAndFeel (&lookAndFeel);
        button.setBounds (0, 0, 120, 40);
    }
    // The button is detached first so it holds no look-and-feel pointer while the members are
    // destroyed.
    ~ButtonFixture() override { button.setLookAndFeel (nullptr); }

    // The image starts fully transparent, so an untouched pixel reads 0. The red passed as the
    // background never appears among the expected pixels; the palette decides the fill. The
    // pressed argument is always false.
    juce::Image draw()
    {
        juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
        juce::Graphics g (image);
        lookAndFeel.drawButtonBackground (g, button, juce::Colours::red, hovered, false);
        return image;
    }

    // Read by draw as the mouse-over flag.
    bool hovered = false;
};

TEST_F (ButtonFixture, StyleChosenByComponentProperties)
{
    struct Case
    {
        const char* style; // nullptr: no property
        bool active, enabled, hover;
        juce::Point<int> at;
        // 0 means the pixel was left transparent.
        juce::uint32 expected;
    };
    const auto control = p.control.getARGB();
    // No style or an unknown style falls back to the control fill, and disabling primary drops it
    // to that fill too. Ghost is transparent unless hovered. An active tab paints accent only on
    // the bottom row, not at x = 4 and not mid-height, so the tab shows as an inset underline.
    const Case cases[] = {
        { nullptr, false, true, false, { 60, 20 }, control },
        { "unheard-of", false, true, false, { 60, 20 }, control },
        { "secondary", false, true, true, { 60, 20 }, p.controlHover.getARGB() },
        { "primary", false, true, false, { 60, 20 }, p.accent.getARGB() },
        { "danger", false, true, false, { 60, 20 }, p.danger.getARGB() },
        { "primary", false, false, false, { 60, 20 }, control },
        { "ghost", false, true, false, { 60, 20 }, 0 },
        { "ghost", false, true, true, { 60, 20 }, p.controlHover.getARGB() },
        { "tab", true, true, false, { 60, 39 }, p.accent.getARGB() },
        { "tab", true, true, false, { 60, 20 }, 0 },
        { "tab", true, true, false, { 4, 39 }, 0 },
        { "tab", false, true, false, { 60, 20 }, 0 },
        { "segment", true, true, false, { 60, 20 }, p.controlHover.getARGB() },
        { "icon", true, true, false, { 60, 20 }, p.accentTint.getARGB() },
        { "icon", false, true, false, { 60, 20 }, 0 },
    };
    for (const auto& c : cases)
    {
        // Cleared each time so a style from an earlier case cannot carry over.
        button.getProperties().clear();
        if (c.style != nullptr)
            setStyleProperties (button, c.style);
        button.getProperties().set ("active", c.active);
        button.setEnabled (c.enabled);
        hovered = c.hover;
        // Translucent fills come back through premultiplied storage: a step of rounding.
        const auto pixel = draw().getPixelAt (c.at.x, c.at.y);
        const juce::Colour expected (c.expected);
        // Alpha must match exactly, while each colour channel may differ by up to 2.
        const bool near = pixel.getAlpha() == expected.getAlpha() && std::abs (pixel.getRed() - expected.getRed()) <= 2
                          && std::abs (pixel.getGreen() - expected.getGreen()) <= 2
                          && std::abs (pixel.getBlue() - expected.getBlue()) <= 2;
        EXPECT_TRUE (near || pixel.getARGB() == c.expected) << std::hex << pixel.getARGB() << " expected " << c.expected << " " << (c.style ? c.style : "(none)") << " active " << c.active
                                                << " enabled " << c.enabled << " hover " << c.hover;
    }
}

TEST_F (ButtonFixture, OutlinesAndFocusRing)
{
    // Secondary: a lineStrong outline over the control fill at the edge.
    const auto secondary = draw();
    // The top-edge pixel differs from the plain control fill, so an outline is drawn over it.
    EXPECT_NE (secondary.getPixelAt (60, 0).getARGB(), p.control.getARGB());

    // Disabled primary: no outline, the edge is the fill.
    setStyleProperties (button, "primary");
    button.setEnabled (false);
    const auto disabled = draw();
    // The edge pixel equals the centre pixel, so no outline is drawn.
    EXPECT_EQ (disabled.getPixelAt (60, 0).getARGB(), disabled.getPixelAt (60, 20).getARGB());
}

TEST (LookAndFeel, PaletteReachesTheWidgetColours)
{
    CorvaleLookAndFeel lookAndFeel;
    lookAndFeel.setPalette (CorvaleTheme::makePalette (AppearanceMode::light, { true }));
    // applyPalette copies the palette into the colour ids that findColour returns below.
    lookAndFeel.applyPalette();
    const auto& p = lookAndFeel.getPalette();
    const std::pair<int, juce::Colour> cases[] = {
        { juce::ResizableWindow::backgroundColourId, p.background },
        { juce::TextButton::textColourOffId, p.text },
        { juce::Slider::textBoxTextColourId, p.textSecondary },
        { juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack },
        { juce::TextEditor::backgroundColourId, p.inset },
        { juce::TextEditor::focusedOutlineColourId, p.accent },
        { juce::CaretComponent::caretColourId, p.accent },
        { juce::ComboBox::outlineColourId, p.lineStrong },
        { juce::PopupMenu::highlightedBackgroundColourId, p.accentTint },
        { juce::PopupMenu::headerTextColourId, p.textTertiary },
        { juce::TooltipWindow::outlineColourId, p.lineStrong },
    };
    for (const auto& [id, colour] : cases)
        EXPECT_EQ (lookAndFeel.findColour (id).getARGB(), colour.getARGB()) << std::hex << id;

    juce::TextButton tab;
    setStyleProperties (tab, "tab");
    // The height argument of 30 does not set the size: tab text is 13.5 and plain text is 14
    // Semibold.
    EXPECT_FLOAT_EQ (lookAndFeel.getTextButtonFont (tab, 30).getHeight(), 13.5f);
    juce::TextButton plain;
    EXPECT_FLOAT_EQ (lookAndFeel.getTextButtonFont (plain, 30).getHeight(), 14.0f);
    EXPECT_EQ (lookAndFeel.getTextButtonFont (plain, 30).getTypefaceStyle(), "Semibold");
}

TEST (LookAndFeel, IconsByName)
{
    // Only alpha is compared below, so the white colour just makes painted pixels opaque.
    auto drawn = [] (const juce::String& name)
    {
        juce::Image image (juce::Image::ARGB, 40, 40, true);
        juce::Graphics g (image);
        CorvaleLookAndFeel::drawIcon (g, name, { 0.0f, 0.0f, 40.0f, 40.0f }, juce::Colours::white);
        return image;
    };
    // Unknown names draw a ring: its edge is painted, its middle is not.
    const auto unknown = drawn ("no-such-icon");
    // (8, 20) lies on the ring's edge and (20, 20) at its centre.
    EXPECT_GT (unknown.getPixelAt (8, 20).getAlpha(), 128);
    EXPECT_EQ (unknown.getPixelAt (20, 20).getAlpha(), 0);
    // "stop" is a filled square.
    EXPECT_EQ (drawn ("stop").getPixelAt (20, 20).getAlpha(), 255);
    // Every named icon draws something different from the fallback ring.
    for (const auto* name : { "connect", "takes", "live", "settings", "remote", "refresh", "play", "drag", "folder", "copy" })
    {
        const auto image = drawn (name);
        bool differs = false;
        // The scan stops at the first pixel whose alpha differs from the fallback ring's.
        for (int y = 0; y < 40 && ! differs; ++y)
            for (int x = 0; x < 40 && ! differs; ++x)
                differs = image.getPixelAt (x, y).getAlpha() != unknown.getPixelAt (x, y).getAlpha();
        EXPECT_TRUE (differs) << name;
    }
}

TEST (LookAndFeel, ToggleSwitchLayout)
{
    CorvaleLookAndFeel lookAndFeel;
    const auto& p = lookAndFeel.getPalette();
    juce::ToggleButton toggle ("Monitor");
    toggle.setLookAndFeel (&lookAndFeel);
    auto drawAt = [&] (int width, bool on)
    {
        toggle.setBounds (0, 0, width, 40);
        toggle.setToggleState (on, juce::dontSendNotification);
        juce::Image image (juce::Image::ARGB, width, 40, true);
        juce::Graphics g (image);
        lookAndFeel.drawToggleButton (g, toggle, false, false);
        return image;
    };
    // On: the track is accent at its left end, the knob white at its right end.
    const auto on = drawAt (200, true);
    // The switch takes the rightmost 38 px. At width 200 its left edge is x = 162, so x = 166 is
    // in the track and x = 188 is in the knob when on.
    EXPECT_EQ (on.getPixelAt (200 - 38 + 4, 20).getARGB(), p.accent.getARGB());
    EXPECT_EQ (on.getPixelAt (200 - 38 + 26, 20).getARGB(), 0xFFFFFFFF);
    // Narrower than 52: no label, but the switch still fits.
    const auto narrow = drawAt (44, false);
    // At width 44 the switch starts at x = 6, and the off knob covers x = 16.
    EXPECT_EQ (narrow.getPixelAt (44 - 38 + 10, 20).getARGB(), 0xFFFFFFFF) << "knob at the left end";
    // x = 2 is left of the switch and stays transparent, so no label is drawn.
    EXPECT_EQ (narrow.getPixelAt (2, 20).getAlpha(), 0);
    // Detached before the locals go, as the fixture's destructor does.
    toggle.setLookAndFeel (nullptr);
}
} // namespace
} // namespace corvale
