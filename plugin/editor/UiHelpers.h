#pragma once

#include "plugin/core/EngineHttpClient.h"
#include "plugin/core/TakeInfo.h"
#include "plugin/editor/Theme.h"

#include <optional>
#include <utility>

namespace corvale
{
// Draws a chip at the left of `area` and takes its space (and a gap) from it.
void drawChip (juce::Graphics& g, juce::Rectangle<int>& area, const juce::String& text, juce::Colour colour);

// A card's content area below its title band; the band is handed out through `titleArea`.
juce::Rectangle<int> cardContentArea (juce::Rectangle<int> card, juce::Rectangle<int>* titleArea = nullptr);

// "Label: value" split at the first ": "; without one the label is "Host".
std::pair<juce::String, juce::String> splitLabelValue (const juce::String& text);

juce::String describeNetworkRoute (const juce::String& routeType);
juce::String describeTakeRoute (const TakeInfo& take);
juce::String formatKilohertz (int sampleRate);
juce::String formatDuration (double seconds, bool withTenths);
// `value` with exactly `decimals` places.
juce::String formatFixed (double value, int decimals);
const juce::String& separatorText();

// Sets "style" and, when given, "icon"; it does not repaint.
void setStyleProperties (juce::Component& component, const juce::String& style,
                         std::optional<juce::String> icon = std::nullopt);

// The payload's QR code at level MEDIUM (boosted where the version allows), one image
// element per module with a two-module white margin. Throws when no version can hold it.
juce::Image makeQrImage (const juce::String& payload);

// An engine reply's whole body as text; empty when nothing answered. An error status's body
// counts as the reply.
juce::String replyText (const EngineReply& reply);

// Text from outside drawn as one line, by the rule the engine cleans names with
// (platform::cleanShownText): no control, line separator, bidirectional control or invisible
// character, no stack of more than four combining marks, no spaces at the ends.
juce::String oneLineText (const juce::String& text);

// The tabs' shared accessibility: a plain group.
class AccessibleTab : public juce::Component
{
public:
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
};
} // namespace corvale
