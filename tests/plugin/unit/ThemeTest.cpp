/*
 * Checks the editor's theme. It covers the colours in each palette and how the appearance mode and
 * the desktop's colour scheme choose dark or light. It also covers the text form of the mode, how
 * components find their palette, the embedded fonts, text truncation and logo trimming. Each test
 * calls the theme functions directly and compares them against fixed values. The desktop test
 * forces a colour scheme and clears the override at its end. The palette lookup test relies on
 * ScopedPalette making a palette current for the thread and restoring the previous one as each
 * scope closes.
 */
#include "plugin/editor/CorvaleLookAndFeel.h"
#include "plugin/editor/Theme.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{
using namespace CorvaleTheme;

TEST (Theme, PalettesHoldTheirColours)
{
    // The second argument is the system appearance. The mode test below shows that a fixed dark or
    // light mode wins over it, so `{ true }` does not change these two palettes.
    const auto dark = makePalette (AppearanceMode::dark, { true });
    const auto light = makePalette (AppearanceMode::light, { true });
    EXPECT_TRUE (dark.isDark);
    EXPECT_FALSE (light.isDark);

    // Each row names a Palette member through a pointer to member, so one loop checks both
    // variants. The name is streamed into the failure message to show which colour differs.
    struct Row { const char* name; juce::Colour Palette::*member; juce::uint32 dark, light; };
    const Row rows[] = {
        { "background", &Palette::background, 0xFF0C0D10, 0xFFF3F3F5 },
        { "chrome", &Palette::chrome, 0xFF111216, 0xFFFBFBFC },
        { "card", &Palette::card, 0xFF16171B, 0xFFFFFFFF },
        { "control", &Palette::control, 0xFF202127, 0xFFF4F4F6 },
        { "inset", &Palette::inset, 0xFF0A0A0D, 0xFFF1F1F4 },
        { "controlHover", &Palette::controlHover, 0xFF27282F, 0xFFE9E9ED },
        { "text", &Palette::text, 0xFFEDEDF0, 0xFF1C1C1F },
        { "textSecondary", &Palette::textSecondary, 0xFFA1A2AA, 0xFF5D5E66 },
        { "textTertiary", &Palette::textTertiary, 0xFF6E6F78, 0xFF8A8B93 },
        { "line", &Palette::line, 0x14FFFFFF, 0x16000000 },
        { "lineStrong", &Palette::lineStrong, 0x1FFFFFFF, 0x24000000 },
        { "accent", &Palette::accent, 0xFFFF375F, 0xFFE8294F },
        { "accentTint", &Palette::accentTint, 0x29FF375F, 0x1FE8294F },
        { "accentSecondary", &Palette::accentSecondary, 0xFF8B7DFF, 0xFF5B4FE0 },
        { "success", &Palette::success, 0xFF34D27B, 0xFF1E9E5A },
        { "warning", &Palette::warning, 0xFFF5B544, 0xFFC98A12 },
        { "danger", &Palette::danger, 0xFFFF5A5F, 0xFFD93A3F },
    };
    for (const auto& row : rows)
    {
        // getARGB includes the alpha byte, so the translucent members are checked with their alpha
        // as well as their colour.
        EXPECT_EQ ((dark.*row.member).getARGB(), row.dark) << row.name;
        EXPECT_EQ ((light.*row.member).getARGB(), row.light) << row.name;
    }
}

// followSystem takes the desktop's preference, and an unreadable preference counts as dark. A
// fixed mode ignores the desktop.
TEST (Theme, ModeAndDesktopPreferenceChooseTheVariant)
{
    using platform::ColourScheme;
    struct Case { AppearanceMode mode; ColourScheme desktop; bool dark; };
    const Case cases[] = {
        { AppearanceMode::followSystem, ColourScheme::dark, true },
        { AppearanceMode::followSystem, ColourScheme::unknown, true }, // nothing readable: dark
        { AppearanceMode::followSystem, ColourScheme::light, false },
        { AppearanceMode::light, ColourScheme::dark, false },
        { AppearanceMode::light, ColourScheme::unknown, false },
        { AppearanceMode::dark, ColourScheme::light, true },
    };
    // Each case goes through systemAppearanceFrom first, so the test covers the mapping from
    // scheme to appearance together with makePalette. The enums are cast to int to print in
    // failure messages.
    for (const auto& c : cases)
        EXPECT_EQ (makePalette (c.mode, systemAppearanceFrom (c.desktop)).isDark, c.dark)
            << (int) c.mode << " " << (int) c.desktop;
}

// The portal's integer maps 1 to dark and 2 to light, and any other value to unknown. Of the GNOME
// strings, only the two prefer- values are recognised.
TEST (Theme, DesktopSettingValues)
{
    using platform::ColourScheme;
    EXPECT_EQ (platform::colourSchemeFromPortalValue (0), ColourScheme::unknown);
    EXPECT_EQ (platform::colourSchemeFromPortalValue (1), ColourScheme::dark);
    EXPECT_EQ (platform::colourSchemeFromPortalValue (2), ColourScheme::light);
    EXPECT_EQ (platform::colourSchemeFromPortalValue (7), ColourScheme::unknown);
    EXPECT_EQ (platform::colourSchemeFromGnomeValue ("prefer-dark"), ColourScheme::dark);
    EXPECT_EQ (platform::colourSchemeFromGnomeValue ("prefer-light"), ColourScheme::light);
    EXPECT_EQ (platform::colourSchemeFromGnomeValue ("default"), ColourScheme::unknown);
    EXPECT_EQ (platform::colourSchemeFromGnomeValue (""), ColourScheme::unknown);

    // The override replaces what readSystemAppearance reads from the desktop. Clearing it with
    // nullopt at the end keeps later tests from inheriting a forced scheme.
    platform::overrideDesktopColourScheme (ColourScheme::light);
    EXPECT_FALSE (readSystemAppearance().prefersDark);
    platform::overrideDesktopColourScheme (ColourScheme::dark);
    EXPECT_TRUE (readSystemAppearance().prefersDark);
    platform::overrideDesktopColourScheme (std::nullopt);
}

TEST (Theme, AppearanceModeText)
{
    // Parsing trims spaces and ignores case. Any other text, empty included, falls back to
    // followSystem, and followSystem is written back as "auto".
    const std::pair<const char*, AppearanceMode> cases[] = {
        { " Dark ", AppearanceMode::dark }, { "LIGHT", AppearanceMode::light }, { "dusk", AppearanceMode::followSystem },
        { "", AppearanceMode::followSystem }, { "auto", AppearanceMode::followSystem },
    };
    for (const auto& [text, mode] : cases)
        EXPECT_EQ (appearanceModeFromString (text), mode) << text;
    EXPECT_EQ (appearanceModeToString (AppearanceMode::followSystem), "auto");
    EXPECT_EQ (appearanceModeToString (AppearanceMode::light), "light");
    EXPECT_EQ (appearanceModeToString (AppearanceMode::dark), "dark");
}

TEST (Theme, ComponentsFindThePaletteOfTheirLookAndFeel)
{
    CorvaleLookAndFeel themed;
    themed.setPalette (makePalette (AppearanceMode::light, { true }));

    // child gets no look and feel of its own, so its lookup walks up to editor. plain has neither
    // a parent nor a look and feel.
    juce::Component editor, child, plain;
    editor.setLookAndFeel (&themed);
    editor.addChildComponent (child);
    EXPECT_FALSE (getPalette (child).isDark) << "inherited from the parent";

    // Outside any ScopedPalette, a component with no provider gets the thread's default, which is
    // dark here.
    EXPECT_TRUE (getPalette (plain).isDark) << "no provider: this thread's default";
    {
        // Makes the editor's light palette current on this thread until the scope ends.
        const ScopedPalette scoped (editor);
        EXPECT_FALSE (getPalette (plain).isDark) << "no provider: the current palette";
        EXPECT_FALSE (currentPalette().isDark);
        {
            // A nested scope over a component with no provider leaves the light palette current.
            const ScopedPalette nested (plain);
            EXPECT_FALSE (currentPalette().isDark);
        }
    }
    // With both scopes closed, the thread is back to its dark default.
    EXPECT_TRUE (currentPalette().isDark);
    editor.setLookAndFeel (nullptr);
}

TEST (Theme, FontsAreTheEmbeddedOnes)
{
    struct Case { juce::Font font; const char* family; const char* style; };
    const Case cases[] = {
        { uiFont (14.0f), "Open Sans", "Regular" },
        { uiFont (14.0f, FontWeight::semibold), "Open Sans", "Semibold" },
        { uiFont (16.0f, FontWeight::bold), "Open Sans", "Bold" },
        { monoFont (13.0f), "DejaVu Sans Mono", "Book" },
    };
    for (const auto& c : cases)
    {
        // Resolving the typeface shows whether the embedded font was actually loaded, because the
        // family and style come from the loaded face.
        const auto typeface = c.font.getTypefacePtr();
        ASSERT_NE (typeface, nullptr);
        EXPECT_EQ (typeface->getName(), c.family);
        EXPECT_EQ (typeface->getStyle(), c.style);
        // A real measured width shows that the glyphs lay out, not only that the name matches.
        EXPECT_GT (c.font.getStringWidthFloat ("Corvale"), 10.0f);
    }
    EXPECT_FLOAT_EQ (uiFont (13.5f).getHeight(), 13.5f);
    // Monospaced: every character the same width.
    EXPECT_FLOAT_EQ (monoFont (13.0f).getStringWidthFloat ("iiii"), monoFont (13.0f).getStringWidthFloat ("WWWW"));
    // Semibold must measure wider than regular for the same text, or the weight was not applied.
    EXPECT_GT (uiFont (12.0f, FontWeight::semibold).getStringWidthFloat ("Engine"), uiFont (12.0f).getStringWidthFloat ("Engine"));
    // The pill width is the semibold 12-point label width, rounded up, plus 34.
    EXPECT_EQ (statusPillWidth ("Engine"), (int) std::ceil (uiFont (12.0f, FontWeight::semibold).getStringWidthFloat ("Engine")) + 34);
}

TEST (Theme, TruncatedText)
{
    const auto font = uiFont (14.0f);
    const juce::String text = "Recordings folder";
    // The exact width, rounded up, is the narrowest limit that still fits the whole text.
    const int full = (int) std::ceil (font.getStringWidthFloat (text));
    EXPECT_EQ (truncateText (text, font, full), text);

    // One unit narrower forces an ellipsis. The result must fit, and the part kept before the dots
    // must be a prefix of the text.
    const auto shortened = truncateText (text, font, full - 1);
    EXPECT_TRUE (shortened.endsWith ("...")) << shortened;
    EXPECT_LE (font.getStringWidthFloat (shortened), (float) (full - 1));
    EXPECT_TRUE (text.startsWith (shortened.dropLastCharacters (3)));

    // Even when nothing fits, one character is kept before the ellipsis.
    EXPECT_EQ (truncateText (text, font, 2), "R...") << "narrower than anything: one character";
    // White space before the ellipsis goes.
    const int upToSpace = (int) std::ceil (font.getStringWidthFloat ("Recordings ..."));
    // The limit is measured with the space kept, yet the result drops that space before the dots.
    EXPECT_EQ (truncateText (text, font, upToSpace), "Recordings...");
}

TEST (Theme, LogoTrimming)
{
    // An 8x8 transparent image with its left half white. Transparent and pure white pixels are not
    // content, so with nothing else the whole image is returned.
    juce::Image blank (juce::Image::ARGB, 8, 8, true);
    blank.clear ({ 0, 0, 4, 8 }, juce::Colours::white);
    EXPECT_EQ (logoContentBounds (blank), blank.getBounds()) << "transparent and white only: the whole image";

    // A faint pixel with alpha 17 still counts as content, which gives a 1x1 box at (5,2).
    blank.setPixelAt (5, 2, juce::Colour (0xFF375F).withAlpha ((juce::uint8) 17));
    EXPECT_EQ (logoContentBounds (blank), juce::Rectangle<int> (5, 2, 1, 1));
    // An opaque near-white pixel at (1,6) counts too. The box then spans columns 1 to 5 and rows 2
    // to 6, which is (1, 2, 5, 5).
    blank.setPixelAt (1, 6, juce::Colour (0xFFF0F0F0));
    EXPECT_EQ (logoContentBounds (blank), juce::Rectangle<int> (1, 2, 5, 5));

    ASSERT_TRUE (logoImage().isValid());
    EXPECT_EQ (logoImage().getWidth(), 512);
    EXPECT_EQ (logoImage().getHeight(), 512);
    // The 512 square logo is cropped to its mark, so the result is narrower and its left edge
    // halfway down is opaque.
    const auto trimmed = trimmedLogoImage();
    EXPECT_LT (trimmed.getWidth(), 512);
    EXPECT_EQ (trimmed.getPixelAt (0, trimmed.getHeight() / 2).getAlpha(), 255) << "cut to the mark";
}
} // namespace
} // namespace corvale
