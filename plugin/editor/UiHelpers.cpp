/*
 * Provides small shared editor helpers: chips painted with the current palette, card content
 * layout, and display text for engine values such as routes, sample rates, durations and replies.
 * It also renders QR codes with qrcodegen and gives every tab a plain group accessibility role.
 * Most functions are pure string or rectangle transforms. drawChip instead shrinks the area it is
 * given, so successive calls lay chips out from left to right.
 */
#include "plugin/editor/UiHelpers.h"
#include "platform/TextRules.h"
#include "shared/TakeFiles.h"

#include <qrcodegen.hpp>

#include <cmath>

namespace corvale
{
using CorvaleTheme::FontWeight;

// Chip width is the text width rounded up plus 16 pixels. The slot and the 6-pixel gap are clamped
// to what area still holds, so a full row shrinks area to zero, yet the chip is still drawn at
// full width and 22 high, centred on its slot. An alpha-0 colour gives the neutral control fill
// and secondary text; any other colour fills at alpha 0x24 and draws the text in the colour
// itself.
void drawChip (juce::Graphics& g, juce::Rectangle<int>& area, const juce::String& text, juce::Colour colour)
{
    const auto& p = CorvaleTheme::currentPalette();
    const auto font = CorvaleTheme::uiFont (12.0f, FontWeight::semibold);
    const int w = (int) std::ceil (font.getStringWidthFloat (text)) + 16;

    const auto slot = area.removeFromLeft (std::min (area.getWidth(), w));
    area.removeFromLeft (std::min (area.getWidth(), 6));

    const auto chip = juce::Rectangle<int> (w, 22).withCentre (slot.getCentre()).toFloat();
    const bool coloured = colour.getAlpha() != 0;
    g.setColour (coloured ? colour.withAlpha ((juce::uint8) 0x24) : p.control);
    g.fillRoundedRectangle (chip, 6.0f);
    g.setColour (coloured ? colour : p.textSecondary);
    g.setFont (font);
    g.drawText (text, chip, juce::Justification::centred, false);
}

// Insets the card by 20 on each side, clamps negative sizes, then takes a 40-pixel title band and
// a 16-pixel gap. A 300x200 card gives a 260x40 title band and a 260x104 content area.
juce::Rectangle<int> cardContentArea (juce::Rectangle<int> card, juce::Rectangle<int>* titleArea)
{
    auto inner = card.reduced (20);
    inner.setSize (std::max (0, inner.getWidth()), std::max (0, inner.getHeight()));
    const auto title = inner.removeFromTop (std::min (inner.getHeight(), 40));
    if (titleArea != nullptr)
        *titleArea = title;
    inner.removeFromTop (std::min (inner.getHeight(), 16));
    return inner;
}

std::pair<juce::String, juce::String> splitLabelValue (const juce::String& text)
{
    const int at = text.indexOf (": ");
    if (at < 0)
        return { "Host", text };
    return { text.substring (0, at), text.substring (at + 2) };
}

// Types are matched case-insensitively and in this order, so a type containing both usb and wifi
// reads as USB tether. Unmatched types are shown as given.
juce::String describeNetworkRoute (const juce::String& routeType)
{
    const auto type = routeType.toLowerCase();
    if (type.isEmpty() || type == "unknown")
        return "No route yet";
    if (type.contains ("usb"))
        return "USB tether";
    if (type.contains ("hotspot"))
        return "Hotspot";
    if (type.contains ("wifi") || type.contains ("lan"))
        return "Wi-Fi";
    return routeType;
}

// The remote method is compared exactly and before the case-insensitive checks; an empty method is
// shown as Local.
juce::String describeTakeRoute (const TakeInfo& take)
{
    const auto& method = take.transferMethod;
    const auto lower = method.toLowerCase();
    if (method == takefiles::remoteTransferMethod)
        return "Remote Session";
    if (lower.contains ("usb"))
        return "USB";
    if (lower.contains ("wifi") || lower.contains ("wi-fi") || lower.contains ("lan"))
        return "Wi-Fi";
    if (method.isNotEmpty())
        return method;
    return "Local";
}

// Whole kilohertz prints without decimals and other rates with one: 48000 gives 48 kHz and 44100
// gives 44.1 kHz. Zero or negative rates show a dash.
juce::String formatKilohertz (int sampleRate)
{
    if (sampleRate <= 0)
        return "-";
    if (sampleRate % 1000 == 0)
        return juce::String (sampleRate / 1000) + " kHz";
    return juce::String ((double) sampleRate / 1000.0, 1) + " kHz";
}

juce::String formatFixed (double value, int decimals)
{
    return juce::String (value, decimals);
}

juce::String formatDuration (double seconds, bool withTenths)
{
    if (! (seconds > 0.0))
        seconds = 0.0;
    if (! withTenths)
    {
        const auto s = (juce::int64) seconds;
        return juce::String (s / 60) + ":" + juce::String (s % 60).paddedLeft ('0', 2);
    }
    const auto n = (juce::int64) std::llround (seconds * 10.0);
    return juce::String (n / 600) + ":" + juce::String ((n / 10) % 60).paddedLeft ('0', 2) + "." + juce::String (n % 10);
}

// Built once and shared by reference.
const juce::String& separatorText()
{
    static const juce::String separator = juce::String::fromUTF8 ("  \xc2\xb7  ");
    return separator;
}

void setStyleProperties (juce::Component& component, const juce::String& style, std::optional<juce::String> icon)
{
    component.getProperties().set ("style", style);
    if (icon)
        component.getProperties().set ("icon", *icon);
}

// The image side is the module count plus 4, at one pixel per module; a version-1 code of 21
// modules gives a 25x25 image.
juce::Image makeQrImage (const juce::String& payload)
{
    const auto segments = qrcodegen::QrSegment::makeSegments (payload.toRawUTF8());
    const auto code = qrcodegen::QrCode::encodeSegments (segments, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, true);
    const int size = code.getSize();

    juce::Image image (juce::Image::RGB, size + 4, size + 4, false);
    image.clear (image.getBounds(), juce::Colours::white);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (code.getModule (x, y))
                image.setPixelAt (x + 2, y + 2, juce::Colours::black);
    return image;
}

// Status 0 means no answer and yields empty text. Any other status returns the body decoded as
// UTF-8, using the body's size instead of a terminator.
juce::String replyText (const EngineReply& reply)
{
    if (reply.status == 0)
        return {};
    return juce::String::fromUTF8 (reply.body.data(), (int) reply.body.size());
}

// Round-trips through UTF-8 bytes so the platform rule works on std::string, and the result is
// rebuilt from its exact length.
juce::String oneLineText (const juce::String& text)
{
    const auto shown = platform::cleanShownText (text.toStdString());
    return juce::String::fromUTF8 (shown.data(), (int) shown.size());
}

std::unique_ptr<juce::AccessibilityHandler> AccessibleTab::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::group);
}
} // namespace corvale
