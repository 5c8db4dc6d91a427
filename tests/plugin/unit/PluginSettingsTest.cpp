/*
 * Checks how plug-in settings pass between SettingsValues and a CORVALE_SETTINGS XML element.
 * settingsFromXml reads each attribute it can and keeps the default for any other, and it refuses
 * an element with another tag or no element at all. settingsToXml writes the fields in a fixed
 * order. The live mic gain read from XML is checked through LiveMicMonitorSource, whose setGainDb
 * does the clamping.
 */
#include "plugin/core/LiveMicMonitorSource.h"
#include "plugin/core/PluginSettings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvale
{
namespace
{
// Wraps the attribute text in a settings element and parses it. If the element is refused, it
// records a failure and returns defaults, so the caller's checks still run instead of reading an
// empty optional.
SettingsValues readAttributes (const juce::String& attributes)
{
    const auto xml = juce::parseXML ("<CORVALE_SETTINGS " + attributes + "/>");
    const auto values = settingsFromXml (xml.get());
    EXPECT_TRUE (values.has_value());
    return values.value_or (SettingsValues {});
}

TEST (PluginSettings, EmptyElementGivesDefaults)
{
    const auto values = readAttributes ("");
    EXPECT_TRUE (values.autoLoad);
    EXPECT_FALSE (values.takeSyncPlayback);
    EXPECT_EQ (values.appearanceMode, AppearanceMode::followSystem);
    EXPECT_EQ (values.lastTakeId, "");
    EXPECT_FLOAT_EQ (values.liveMicGainDb, -12.0f);
    EXPECT_FALSE (values.liveMicMuted);
    EXPECT_FALSE (values.liveMicMonitor);
    EXPECT_TRUE (values.liveMicSafe);
    EXPECT_EQ (values.editorWidth, 0);
    EXPECT_EQ (values.editorHeight, 0);
}

TEST (PluginSettings, OtherRootOrNoElementIsRefused)
{
    EXPECT_FALSE (settingsFromXml (nullptr).has_value());
    const auto other = juce::parseXML ("<OTHER autoLoad=\"0\"/>");
    // This element carries a readable autoLoad, yet its tag alone gets it refused.
    EXPECT_FALSE (settingsFromXml (other.get()).has_value());
}

TEST (PluginSettings, AttributeRules)
{
    struct Case
    {
        const char* attributes;
        std::function<bool (const SettingsValues&)> holds;
    };
    // Where shown, text values are trimmed and read without regard to case, and an unknown mode
    // falls back to followSystem. A number takes its leading digits, so "1200px" gives 1200 and
    // "x" gives 0.
    const Case cases[] = {
        { R"(appearanceMode="  DARK ")", [] (auto& v) { return v.appearanceMode == AppearanceMode::dark; } },
        { R"(appearanceMode="Light")", [] (auto& v) { return v.appearanceMode == AppearanceMode::light; } },
        { R"(appearanceMode="darker")", [] (auto& v) { return v.appearanceMode == AppearanceMode::followSystem; } },
        { R"(liveMicMuted="yes")", [] (auto& v) { return v.liveMicMuted; } },
        { R"(liveMicMuted="no")", [] (auto& v) { return ! v.liveMicMuted; } },
        { R"(liveMicSafe="0")", [] (auto& v) { return ! v.liveMicSafe; } },
        { R"(autoLoad=" true")", [] (auto& v) { return v.autoLoad; } },
        { R"(autoLoad="false")", [] (auto& v) { return ! v.autoLoad; } },
        { R"(editorWidth="1200px" editorHeight="x")", [] (auto& v) { return v.editorWidth == 1200 && v.editorHeight == 0; } },
        { R"(lastTakeId="take-7")", [] (auto& v) { return v.lastTakeId == "take-7"; } },
    };
    for (const auto& c : cases)
        EXPECT_TRUE (c.holds (readAttributes (c.attributes))) << c.attributes;
}

TEST (PluginSettings, GainIsClampedByTheMonitor)
{
    struct Case
    {
        const char* text;
        float expected;
    };
    // Values out of range clamp to -60..12 dB, and unreadable text reads as 0 dB. Whatever 1e300
    // parses to, it ends at 12.
    const Case cases[] = { { "40", 12.0f }, { "-100", -60.0f }, { "abc", 0.0f }, { "-6.5", -6.5f }, { "1e300", 12.0f } };
    LiveMicMonitorSource monitor { juce::File() };
    for (const auto& c : cases)
    {
        monitor.setGainDb (readAttributes (juce::String ("liveMicGainDb=\"") + c.text + "\"").liveMicGainDb);
        EXPECT_FLOAT_EQ (monitor.getGainDb(), c.expected) << c.text;
        // The linear gain is 10^(dB/20): -6.5 dB gives about 0.473, and -60 dB gives 0.001.
        EXPECT_FLOAT_EQ (monitor.getGainLinear(), std::pow (10.0f, c.expected / 20.0f)) << c.text;
    }

    monitor.setGainDb (std::nanf (""));
    // NaN leaves -12 dB, not the -6.5 set just before, so it is not simply ignored.
    EXPECT_FLOAT_EQ (monitor.getGainDb(), -12.0f);
    EXPECT_EQ (monitor.getIpcStatusText(), "IPC missing");
}

TEST (PluginSettings, WritesAttributesInOrderAndEditorSizeOnlyWhenBothSet)
{
    SettingsValues values;
    // The defaults write booleans as "1" and "0", followSystem as "auto", and the gain with one
    // decimal.
    EXPECT_EQ (settingsToXml (values)->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()),
               R"(<CORVALE_SETTINGS autoLoad="1" takeSyncPlayback="0" appearanceMode="auto" lastTakeId="" )"
               R"(liveMicGainDb="-12.0" liveMicMuted="0" liveMicMonitor="0" liveMicSafe="1"/>)");

    values.editorWidth = 1000;
    EXPECT_FALSE (settingsToXml (values)->hasAttribute ("editorWidth"));
    values.editorHeight = 700;
    const auto xml = settingsToXml (values);
    // The eight fixed attributes come first, and both editor sizes follow at indices 8 and 9.
    EXPECT_EQ (xml->getNumAttributes(), 10);
    EXPECT_EQ (xml->getAttributeName (8), "editorWidth");
    EXPECT_EQ (xml->getAttributeValue (9), "700");
}
} // namespace
} // namespace corvale
