// The plug-in's ten saved settings, their defaults and ranges, and their form in the saved state.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <optional>

namespace corvale
{
enum class AppearanceMode
{
    followSystem,
    light,
    dark
};

juce::String appearanceModeText (AppearanceMode mode);
// Trimmed and lower-cased: "light", "dark"; anything else follows the system.
AppearanceMode parseAppearanceMode (const juce::String& text);

namespace livemic
{
inline constexpr float defaultGainDb = -12.0f;
inline constexpr float minGainDb = -60.0f;
inline constexpr float maxGainDb = 12.0f;

// Non-finite becomes the default; the rest is held to minGainDb..maxGainDb. That reaches
// above the Live Mic tab's slider (up to +6 dB): a gain saved or set higher is kept.
float clampGainDb (float gainDb);
} // namespace livemic

// The ten settings as the saved state carries them.
struct SettingsValues
{
    bool autoLoad = true;
    bool takeSyncPlayback = false;
    AppearanceMode appearanceMode = AppearanceMode::followSystem;
    juce::String lastTakeId;
    float liveMicGainDb = livemic::defaultGainDb;
    bool liveMicMuted = false;
    bool liveMicMonitor = false;
    bool liveMicSafe = true;
    int editorWidth = 0;
    int editorHeight = 0;
};

inline constexpr const char settingsElementName[] = "CORVALE_SETTINGS";

std::unique_ptr<juce::XmlElement> settingsToXml (const SettingsValues& values);

// Nothing when there is no element or it has another name; missing attributes take
// their defaults. The gain comes back as written: the holder clamps it.
std::optional<SettingsValues> settingsFromXml (const juce::XmlElement* element);
} // namespace corvale
