#pragma once

#include "plugin/editor/UiHelpers.h"

namespace corvale
{
// The "Settings" tab. It keeps the engine facts the editor hands it; its cards and
// controls arrive with their own feature, until then it is an empty page that the editor
// lays out and shows like any other tab.
class SettingsTab : public AccessibleTab
{
public:
    struct EngineInfo
    {
        bool connected = false;
        juce::String statusText { "Starting Engine..." };
        juce::String desktopName;
        int port = 8080;
        juce::String recordingsPath;
    };

    void setEngineInfo (bool connected, const juce::String& statusText, const juce::String& desktopName, int port,
                        const juce::String& recordingsPath)
    {
        engineInfo = { connected, statusText, desktopName, port, recordingsPath };
        repaint();
    }

    const EngineInfo& getEngineInfo() const { return engineInfo; }

private:
    EngineInfo engineInfo;
};
} // namespace corvale
