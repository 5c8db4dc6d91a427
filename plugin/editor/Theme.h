#pragma once

#include "plugin/core/PluginSettings.h"
#include "platform/DesktopAppearance.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace corvale::CorvaleTheme
{
using corvale::AppearanceMode;

struct SystemAppearance
{
    bool prefersDark = true;

    bool operator== (const SystemAppearance& other) const { return prefersDark == other.prefersDark; }
    bool operator!= (const SystemAppearance& other) const { return ! (*this == other); }
};

struct Palette
{
    bool isDark = true;
    juce::Colour background, chrome, card, control, inset, controlHover;
    juce::Colour text, textSecondary, textTertiary;
    juce::Colour line, lineStrong;
    juce::Colour accent, accentTint, accentSecondary;
    juce::Colour success, warning, danger;
};

// Implemented by the look-and-feel, so paint code can find the palette it draws with.
class PaletteProvider
{
public:
    virtual ~PaletteProvider() = default;
    virtual const Palette& getPalette() const = 0;
};

// An unknown desktop preference counts as dark.
SystemAppearance readSystemAppearance();
SystemAppearance systemAppearanceFrom (platform::ColourScheme scheme);

Palette makePalette (AppearanceMode mode, SystemAppearance appearance);

juce::String appearanceModeToString (AppearanceMode mode);
AppearanceMode appearanceModeFromString (const juce::String& text);

// The palette of the component's effective look-and-feel, else this thread's palette.
const Palette& getPalette (const juce::Component& component);
const Palette& currentPalette();

// Makes the component's palette this thread's current one for one paint.
class ScopedPalette
{
public:
    explicit ScopedPalette (const juce::Component& component);
    ~ScopedPalette();

private:
    const Palette* previous;
    JUCE_DECLARE_NON_COPYABLE (ScopedPalette)
};

enum class FontWeight
{
    regular,
    semibold,
    bold
};

// "Segoe UI" and "Consolas" in the weights the editor uses, mapped onto the embedded
// open fonts (see Fonts.cpp).
juce::Font uiFont (float height, FontWeight weight = FontWeight::regular);
juce::Font monoFont (float height);

void drawCardBackground (juce::Graphics& g, juce::Rectangle<int> area);
void drawInsetPanel (juce::Graphics& g, juce::Rectangle<int> area, float cornerRadius);
void drawDivider (juce::Graphics& g, juce::Rectangle<int> area);
void drawSectionLabel (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text);
void drawCardTitle (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& title, const juce::String& subtitle);
// A value colour with alpha 0 means the palette's text colour.
void drawInfoRow (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& label, const juce::String& value,
                  juce::Colour valueColour = juce::Colours::transparentBlack, bool monospaced = false);
void drawStatusPill (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text, juce::Colour statusColour);
int statusPillWidth (const juce::String& text);
void drawTruncatedText (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text, const juce::Font& font,
                        juce::Colour colour, juce::Justification justification);
// What drawTruncatedText draws: the text itself when it fits, else a prefix and "...".
juce::String truncateText (const juce::String& text, const juce::Font& font, int width);

const juce::Image& logoImage();
const juce::Image& trimmedLogoImage();
// Smallest rectangle holding every element that is neither transparent nor near-white;
// the whole image when there is none.
juce::Rectangle<int> logoContentBounds (const juce::Image& image);
void drawLogo (juce::Graphics& g, juce::Rectangle<int> area, float cornerRadius);
} // namespace corvale::CorvaleTheme
