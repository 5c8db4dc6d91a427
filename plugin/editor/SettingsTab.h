// The Settings tab: auto-load, theme, support and the engine's details.
#pragma once

#include "plugin/core/EngineSupervisor.h"
#include "plugin/editor/UiHelpers.h"
#include "shared/HttpPaths.h"

#include <array>
#include <functional>

namespace corvale
{
// The "Settings" tab: auto-load of the newest take, the theme, support (version, rescan,
// diagnostics) and the engine's details. It shows what the editor hands it and reports
// clicks through its callbacks.
class SettingsTab : public AccessibleTab
{
public:
    SettingsTab();

    std::function<void()> onRetryEngine, onOpenRecordingsFolder, onRescanLibrary, onCopyDiagnostics;
    std::function<void (bool)> onAutoLoadChanged;
    std::function<void (AppearanceMode)> onAppearanceChanged;

    struct EngineInfo
    {
        bool connected = false;
        EngineSupervisor::State state = EngineSupervisor::starting;
        juce::String desktopName;
        int port = http::enginePort;
        juce::String recordingsPath;

        juce::String statusText() const { return EngineSupervisor::getStateText (state); }
    };

    void setEngineInfo (bool connected, EngineSupervisor::State state, const juce::String& desktopName, int port,
                        const juce::String& recordingsPath);
    void setAutoLoad (bool on);
    void setAppearanceMode (int mode);

    void paint (juce::Graphics&) override;
    void resized() override;

    // The folder shown while the engine has not told its own.
    static juce::String defaultRecordingsPath();

    // For tests.
    const EngineInfo& getEngineInfo() const { return engineInfo; }
    int getAppearanceMode() const { return appearanceMode; }
    juce::TextButton& getRetryButton() { return retryButton; }
    juce::TextButton& getOpenButton() { return openButton; }
    juce::TextButton& getRescanButton() { return rescanButton; }
    juce::TextButton& getCopyDiagnosticsButton() { return copyDiagnosticsButton; }
    juce::ToggleButton& getAutoLoadToggle() { return autoLoadToggle; }
    juce::TextButton& getSegment (int mode) { return segments[(size_t) mode]; }
    juce::Colour getStatusColour() const;
    juce::Rectangle<int> getEngineCard() const { return engineCard; }

private:
    EngineInfo engineInfo;
    juce::TextButton retryButton, openButton, rescanButton, copyDiagnosticsButton;
    juce::ToggleButton autoLoadToggle;
    std::array<juce::TextButton, 3> segments;
    int appearanceMode = 0;
    juce::Rectangle<int> generalCard, appearanceCard, supportCard, engineCard;
    juce::Rectangle<int> themeRow, segmentedControl;
    std::array<juce::Rectangle<int>, 4> engineRows;
    std::array<juce::Rectangle<int>, 2> supportRows;
};
} // namespace corvale
