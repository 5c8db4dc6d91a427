/*
 * Builds the editor's dark and light colour palettes and the drawing helpers that paint with them.
 * makePalette picks one base palette from the appearance mode and the desktop preference, then
 * adds a derived accent tint. getPalette finds a palette through the component's look-and-feel
 * when that look-and-feel implements PaletteProvider, and otherwise falls back to the thread's
 * current palette. ScopedPalette sets a thread-local pointer for the span of a paint call and
 * restores the previous one afterwards, so the draw helpers, which all read currentPalette(),
 * paint in that component's colours. The logo is decoded once from embedded data, trimmed to its
 * visible content and cached in function statics.
 */
#include "plugin/editor/Theme.h"

#include "CorvaleBinaryData.h"

#include <cmath>

namespace corvale::CorvaleTheme
{
namespace
{
// Base dark colours. accentTint is left at its default here, because makePalette derives it from
// the accent after choosing a base.
Palette darkPalette()
{
    Palette p;
    p.isDark = true;
    p.background = juce::Colour (0xFF0C0D10);
    p.chrome = juce::Colour (0xFF111216);
    p.card = juce::Colour (0xFF16171B);
    p.control = juce::Colour (0xFF202127);
    p.inset = juce::Colour (0xFF0A0A0D);
    p.controlHover = juce::Colour (0xFF27282F);
    p.text = juce::Colour (0xFFEDEDF0);
    p.textSecondary = juce::Colour (0xFFA1A2AA);
    p.textTertiary = juce::Colour (0xFF6E6F78);
    p.line = juce::Colour (0x14FFFFFF);
    p.lineStrong = juce::Colour (0x1FFFFFFF);
    p.accent = juce::Colour (0xFFFF375F);
    p.accentSecondary = juce::Colour (0xFF8B7DFF);
    p.success = juce::Colour (0xFF34D27B);
    p.warning = juce::Colour (0xFFF5B544);
    p.danger = juce::Colour (0xFFFF5A5F);
    return p;
}

Palette lightPalette()
{
    Palette p;
    p.isDark = false;
    p.background = juce::Colour (0xFFF3F3F5);
    p.chrome = juce::Colour (0xFFFBFBFC);
    p.card = juce::Colour (0xFFFFFFFF);
    p.control = juce::Colour (0xFFF4F4F6);
    p.inset = juce::Colour (0xFFF1F1F4);
    p.controlHover = juce::Colour (0xFFE9E9ED);
    p.text = juce::Colour (0xFF1C1C1F);
    p.textSecondary = juce::Colour (0xFF5D5E66);
    p.textTertiary = juce::Colour (0xFF8A8B93);
    p.line = juce::Colour (0x16000000);
    p.lineStrong = juce::Colour (0x24000000);
    p.accent = juce::Colour (0xFFE8294F);
    p.accentSecondary = juce::Colour (0xFF5B4FE0);
    p.success = juce::Colour (0xFF1E9E5A);
    p.warning = juce::Colour (0xFFC98A12);
    p.danger = juce::Colour (0xFFD93A3F);
    return p;
}

// Maps a 0..1 opacity fraction to an 8-bit alpha, rounding to nearest: 0.16 gives lround(40.8) =
// 41, and 0.12 gives lround(30.6) = 31.
juce::uint8 alphaOf (double fraction)
{
    return (juce::uint8) std::lround (255.0 * fraction);
}

// The palette installed by the innermost live ScopedPalette on this thread, or null when none is
// active, in which case currentPalette uses the default below. Being thread_local, paints on
// different threads never see each other's palette.
thread_local const Palette* threadCurrentPalette = nullptr;

// Built lazily once per thread and kept for the thread's lifetime, so the reference that
// currentPalette returns stays valid.
const Palette& threadDefaultPalette()
{
    thread_local const Palette palette = makePalette (AppearanceMode::dark, SystemAppearance { true });
    return palette;
}

// Insets the 1-pixel stroke by half a pixel so the line lies inside the area's pixel grid instead
// of straddling its edge.
void outline (juce::Graphics& g, juce::Rectangle<int> area, float cornerRadius)
{
    g.drawRoundedRectangle (area.toFloat().reduced (0.5f), cornerRadius, 1.0f);
}
} // namespace

// Only an explicit light scheme yields light; every other scheme value counts as preferring dark.
SystemAppearance systemAppearanceFrom (platform::ColourScheme scheme)
{
    return SystemAppearance { scheme != platform::ColourScheme::light };
}

SystemAppearance readSystemAppearance()
{
    return systemAppearanceFrom (platform::desktopColourScheme());
}

Palette makePalette (AppearanceMode mode, SystemAppearance appearance)
{
    // Dark when forced dark, or when following the system and the system prefers dark; every other
    // case yields the light palette.
    const bool dark = mode == AppearanceMode::dark || (mode == AppearanceMode::followSystem && appearance.prefersDark);
    Palette p = dark ? darkPalette() : lightPalette();
    // The tint is the accent at reduced opacity, slightly stronger on dark (alpha 41 of 255) than
    // on light (31).
    p.accentTint = p.accent.withAlpha (alphaOf (dark ? 0.16 : 0.12));
    return p;
}

juce::String appearanceModeToString (AppearanceMode mode)
{
    return appearanceModeText (mode);
}

AppearanceMode appearanceModeFromString (const juce::String& text)
{
    return parseAppearanceMode (text);
}

// The dynamic_cast succeeds only when the component's effective look-and-feel also implements
// PaletteProvider; the returned reference comes from that provider.
const Palette& getPalette (const juce::Component& component)
{
    if (auto* provider = dynamic_cast<const PaletteProvider*> (&component.getLookAndFeel()))
        return provider->getPalette();
    return currentPalette();
}

const Palette& currentPalette()
{
    return threadCurrentPalette != nullptr ? *threadCurrentPalette : threadDefaultPalette();
}

// Saves the pointer it replaces before installing the new one, so nested scopes unwind in order.
// Only the palette's address is stored, so the palette must outlive this object.
ScopedPalette::ScopedPalette (const juce::Component& component) : previous (threadCurrentPalette)
{
    threadCurrentPalette = &getPalette (component);
}

ScopedPalette::~ScopedPalette()
{
    threadCurrentPalette = previous;
}

// Only light palettes get the drop shadow; dark cards rely on fill and outline alone. Shadow, fill
// and outline share the 10-pixel corner radius so their edges line up.
void drawCardBackground (juce::Graphics& g, juce::Rectangle<int> area)
{
    const auto& p = currentPalette();
    const auto bounds = area.toFloat();
    if (! p.isDark)
    {
        juce::Path shape;
        shape.addRoundedRectangle (bounds, 10.0f);
        juce::DropShadow (juce::Colour (0x0F000000), 10, { 0, 2 }).drawForPath (g, shape);
    }
    g.setColour (p.card);
    g.fillRoundedRectangle (bounds, 10.0f);
    g.setColour (p.line);
    outline (g, area, 10.0f);
}

void drawInsetPanel (juce::Graphics& g, juce::Rectangle<int> area, float cornerRadius)
{
    const auto& p = currentPalette();
    g.setColour (p.inset);
    g.fillRoundedRectangle (area.toFloat(), cornerRadius);
    g.setColour (p.line);
    outline (g, area, cornerRadius);
}

// Only the top pixel row of area is filled, so the area's height only positions the line.
void drawDivider (juce::Graphics& g, juce::Rectangle<int> area)
{
    g.setColour (currentPalette().line);
    g.fillRect (area.withHeight (1));
}

void drawSectionLabel (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text)
{
    g.setColour (currentPalette().textTertiary);
    g.setFont (uiFont (11.0f, FontWeight::bold).withExtraKerningFactor (0.06f));
    g.drawText (text.toUpperCase(), area, juce::Justification::centredLeft, false);
}

// The title takes up to 22 pixels from the top and the subtitle up to the next 18. Each band is
// clamped to what is left, so a short area never asks removeFromTop for more than it has.
void drawCardTitle (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& title, const juce::String& subtitle)
{
    const auto& p = currentPalette();
    auto titleBand = area.removeFromTop (std::min (area.getHeight(), 22));
    g.setColour (p.text);
    g.setFont (uiFont (16.0f, FontWeight::bold));
    g.drawFittedText (title, titleBand, juce::Justification::centredLeft, 1);
    if (subtitle.isNotEmpty())
        drawTruncatedText (g, area.removeFromTop (std::min (area.getHeight(), 18)), subtitle, uiFont (13.0f),
                           p.textSecondary, juce::Justification::centredLeft);
}

// The label gets half the width, capped at 150 pixels. A 400-wide row gives 150 to the label and
// 250 to the right-aligned value; a 200-wide row gives 100 to each.
void drawInfoRow (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& label, const juce::String& value,
                  juce::Colour valueColour, bool monospaced)
{
    const auto& p = currentPalette();
    const auto labelArea = area.removeFromLeft (std::min (area.getWidth() / 2, 150));
    drawTruncatedText (g, labelArea, label, uiFont (14.0f), p.textSecondary, juce::Justification::centredLeft);
    drawTruncatedText (g, area, value, monospaced ? monoFont (13.0f) : uiFont (14.0f, FontWeight::semibold),
                       valueColour.getAlpha() == 0 ? p.text : valueColour, juce::Justification::centredRight);
}

// Draws a fully rounded background at low alpha (33 on dark, 28 on light, out of 255), then a
// 7-pixel dot after an 11-pixel side inset, a 7-pixel gap and the label. The label is lightened on
// dark palettes and darkened on light ones.
void drawStatusPill (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text, juce::Colour statusColour)
{
    const auto& p = currentPalette();
    g.setColour (statusColour.withAlpha (p.isDark ? (juce::uint8) 33 : (juce::uint8) 28));
    g.fillRoundedRectangle (area.toFloat(), (float) area.getHeight() / 2.0f);

    auto inner = area.reduced (11, 0);
    auto dotSlot = inner.removeFromLeft (std::min (inner.getWidth(), 7));
    g.setColour (statusColour);
    g.fillEllipse (juce::Rectangle<float> (7.0f, 7.0f).withCentre (dotSlot.toFloat().getCentre()));
    inner.removeFromLeft (std::min (inner.getWidth(), 7));

    g.setColour (p.isDark ? statusColour.brighter (0.15f) : statusColour.darker (0.15f));
    g.setFont (uiFont (12.0f, FontWeight::semibold));
    g.drawFittedText (text, inner, juce::Justification::centredLeft, 1);
}

// Uses the same font as drawStatusPill, so the measured text matches what is drawn. The label's
// width is rounded up, and 34 pixels are added for the padding and dot.
int statusPillWidth (const juce::String& text)
{
    return (int) std::ceil (uiFont (12.0f, FontWeight::semibold).getStringWidthFloat (text)) + 34;
}

// Text that fits is returned unchanged. Otherwise prefix lengths are tried from longest down, each
// measured with "..." appended, and the first that fits wins. If no prefix of length 2 or more
// fits, one character is kept even though it may overflow. Trailing spaces are trimmed before the
// ellipsis.
juce::String truncateText (const juce::String& text, const juce::Font& font, int width)
{
    if ((int) std::ceil (font.getStringWidthFloat (text)) <= width)
        return text;
    int n = 1;
    for (int length = text.length(); length >= 2; --length)
        if (font.getStringWidthFloat (text.substring (0, length) + "...") <= (float) width)
        {
            n = length;
            break;
        }
    return text.substring (0, n).trimEnd() + "...";
}

void drawTruncatedText (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text, const juce::Font& font,
                        juce::Colour colour, juce::Justification justification)
{
    g.setColour (colour);
    g.setFont (font);
    g.drawText (truncateText (text, font, area.getWidth()), area, justification, false);
}

// A pixel counts as content when its alpha exceeds 16 and at least one colour channel is below
// 245. right stays -1 when no pixel qualifies. The bounds are inclusive, hence the +1 on width and
// height.
juce::Rectangle<int> logoContentBounds (const juce::Image& image)
{
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    int left = image.getWidth(), top = image.getHeight(), right = -1, bottom = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = pixels.getPixelColour (x, y);
            if (c.getAlpha() > 16 && (c.getRed() < 245 || c.getGreen() < 245 || c.getBlue() < 245))
            {
                left = std::min (left, x);
                right = std::max (right, x);
                top = std::min (top, y);
                bottom = std::max (bottom, y);
            }
        }
    if (right < 0)
        return image.getBounds();
    return { left, top, right - left + 1, bottom - top + 1 };
}

// Decoded once, on the first call, from the embedded PNG data. A failed decode leaves an invalid
// image, which drawLogo checks for.
const juce::Image& logoImage()
{
    static const juce::Image image = juce::ImageFileFormat::loadFrom (CorvaleBinaryData::CorvaleLogo_png,
                                                                      (size_t) CorvaleBinaryData::CorvaleLogo_pngSize);
    return image;
}

// Crops once to the visible content; an invalid logo becomes an empty image instead of being
// clipped.
const juce::Image& trimmedLogoImage()
{
    static const juce::Image image = [] {
        const auto& logo = logoImage();
        return logo.isValid() ? logo.getClippedImage (logoContentBounds (logo)) : juce::Image();
    }();
    return image;
}

// Draws nothing when the logo did not load. Otherwise it draws a white rounded tile with the logo
// stretched inside an inset of 14% of the width on every side. A 50-pixel square gives a 7-pixel
// inset and a 36-pixel logo; negative inner sizes are clamped to zero.
void drawLogo (juce::Graphics& g, juce::Rectangle<int> area, float cornerRadius)
{
    const auto& logo = trimmedLogoImage();
    if (! logo.isValid())
        return;
    g.setColour (juce::Colours::white);
    g.fillRoundedRectangle (area.toFloat(), cornerRadius);
    const float inset = (float) area.getWidth() * 0.14f;
    const auto bounds = area.toFloat();
    const juce::Rectangle<float> inner (bounds.getX() + inset, bounds.getY() + inset,
                                        std::max (0.0f, bounds.getWidth() - 2.0f * inset),
                                        std::max (0.0f, bounds.getHeight() - 2.0f * inset));
    g.drawImage (logo, inner, juce::RectanglePlacement::stretchToFit);
}
} // namespace corvale::CorvaleTheme
