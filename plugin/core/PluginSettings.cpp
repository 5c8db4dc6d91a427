/*
 * Converts the saved settings to and from a single XML element, and maps the appearance mode to
 * and from text. settingsToXml writes each field as an attribute. settingsFromXml reads them back,
 * takes the SettingsValues defaults for missing attributes and leaves the live-mic gain clamp to
 * clampGainDb.
 */
#include "plugin/core/PluginSettings.h"

#include <cmath>
#include <limits>

namespace corvale
{
juce::String appearanceModeText (AppearanceMode mode)
{
    switch (mode)
    {
        case AppearanceMode::light: return "light";
        case AppearanceMode::dark: return "dark";
        case AppearanceMode::followSystem: break;
    }
    // followSystem, and any value outside the three named ones, is written as "auto".
    return "auto";
}

AppearanceMode parseAppearanceMode (const juce::String& text)
{
    const auto word = text.trim().toLowerCase();
    if (word == "light")
        return AppearanceMode::light;
    if (word == "dark")
        return AppearanceMode::dark;
    return AppearanceMode::followSystem;
}

float livemic::clampGainDb (float gainDb)
{
    // Non-finite input falls back to the default of -12 dB before the clamp. For example, 20
    // becomes 12 and -100 becomes -60.
    if (! std::isfinite (gainDb))
        gainDb = defaultGainDb;
    return juce::jlimit (minGainDb, maxGainDb, gainDb);
}

std::unique_ptr<juce::XmlElement> settingsToXml (const SettingsValues& values)
{
    auto element = std::make_unique<juce::XmlElement> (settingsElementName);
    element->setAttribute ("autoLoad", values.autoLoad);
    element->setAttribute ("takeSyncPlayback", values.takeSyncPlayback);
    element->setAttribute ("appearanceMode", appearanceModeText (values.appearanceMode));
    element->setAttribute ("lastTakeId", values.lastTakeId);
    element->setAttribute ("liveMicGainDb", static_cast<double> (values.liveMicGainDb));
    element->setAttribute ("liveMicMuted", values.liveMicMuted);
    element->setAttribute ("liveMicMonitor", values.liveMicMonitor);
    element->setAttribute ("liveMicSafe", values.liveMicSafe);
    // The size is written only when both sides are positive. If it is missing on read, both sides
    // come back as 0.
    if (values.editorWidth > 0 && values.editorHeight > 0)
    {
        element->setAttribute ("editorWidth", values.editorWidth);
        element->setAttribute ("editorHeight", values.editorHeight);
    }
    return element;
}

std::optional<SettingsValues> settingsFromXml (const juce::XmlElement* element)
{
    if (element == nullptr || ! element->hasTagName (settingsElementName))
        return std::nullopt;

    const SettingsValues defaults;
    SettingsValues values;
    values.autoLoad = element->getBoolAttribute ("autoLoad", defaults.autoLoad);
    values.takeSyncPlayback = element->getBoolAttribute ("takeSyncPlayback", defaults.takeSyncPlayback);
    // A missing attribute reads as "auto", which parses to followSystem.
    values.appearanceMode = parseAppearanceMode (element->getStringAttribute ("appearanceMode", "auto"));
    values.lastTakeId = element->getStringAttribute ("lastTakeId", {});
    // A finite number too large for a float still clamps to the top, not to the default.
    const double gain = element->getDoubleAttribute ("liveMicGainDb", defaults.liveMicGainDb);
    // The ±1e6 bound keeps the float cast in range. For example, 1e300 becomes 1e6, which
    // clampGainDb then holds to 12. A non-finite value becomes NaN, which clampGainDb turns into
    // the -12 dB default.
    values.liveMicGainDb = std::isfinite (gain) ? static_cast<float> (juce::jlimit (-1.0e6, 1.0e6, gain))
                                                : std::numeric_limits<float>::quiet_NaN();
    values.liveMicMuted = element->getBoolAttribute ("liveMicMuted", defaults.liveMicMuted);
    values.liveMicMonitor = element->getBoolAttribute ("liveMicMonitor", defaults.liveMicMonitor);
    values.liveMicSafe = element->getBoolAttribute ("liveMicSafe", defaults.liveMicSafe);
    values.editorWidth = element->getIntAttribute ("editorWidth", defaults.editorWidth);
    values.editorHeight = element->getIntAttribute ("editorHeight", defaults.editorHeight);
    return values;
}
} // namespace corvale
