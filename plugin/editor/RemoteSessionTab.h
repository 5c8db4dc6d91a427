#pragma once

#include "plugin/core/MusicCueTap.h"
#include "plugin/core/TakeSyncRenderer.h"
#include "plugin/editor/EngineClient.h"
#include "plugin/editor/UiHelpers.h"

#include <nlohmann/json.hpp>

namespace corvale
{
// The "Remote Session" tab: a session code for a singer somewhere else, their join
// requests, the security code and link health once connected, the music cue sent to them
// and the take-sync switch. The session lives in the engine; this tab polls and commands it
// over the loopback API through an engine client of its own (one thread, ended when the tab
// goes) and shows the last reply.
class RemoteSessionTab : public AccessibleTab, private juce::Timer
{
public:
    // Either source may be null; `transport` reaches the engine.
    RemoteSessionTab (MusicCueTap* cueTap, TakeSyncRenderer* takeSync, EngineTransport transport = sendToEngine);
    ~RemoteSessionTab() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // Replies longer than this are not read.
    static constexpr std::size_t maxReplyBytes = 65536;
    static constexpr const char* unavailableText = "Remote-capable engine unavailable. Load the updated plugin/helper and retry.";

    // The engine's reply (or its absence) as the reply the tab applies; never throws.
    static nlohmann::json readReply (const EngineReply& reply);

    // A command (http::remoteCreate, remoteDecision or remoteEnd) as a POST of `body`; one at
    // a time, a second one while it runs is dropped.
    void sendCommand (const char* path, const std::string& body);
    void applyResponse (const nlohmann::json& reply, bool isAction);

    // For tests.
    void pollStatus() { engine.send (statusRoute); }
    bool isBusy() const { return commandRoute.inFlight || statusRoute.inFlight; }
    juce::String getState() const;
    const nlohmann::json& getLastStatus() const { return lastStatus; }
    const juce::String& getLastError() const { return lastError; }
    const juce::String& getSelectedRequestId() const { return selectedRequestId; }
    juce::TextButton& getGenerateCodeButton() { return generateCodeButton; }
    juce::TextButton& getCopyCodeButton() { return copyCodeButton; }
    juce::TextButton& getApproveButton() { return approveSingerButton; }
    juce::TextButton& getRejectButton() { return rejectButton; }
    juce::TextButton& getEndSessionButton() { return endSessionButton; }
    juce::ComboBox& getRequestCombo() { return requestCombo; }
    juce::Label& getCodeLabel() { return codeLabel; }
    juce::ToggleButton& getStreamMusicToggle() { return streamMusicToggle; }
    juce::ToggleButton& getTakeSyncToggle() { return takeSyncToggle; }
    juce::Slider& getMusicLevelSlider() { return musicLevelSlider; }
    void tick() { timerCallback(); }
    juce::Rectangle<int> getMainCard() const { return mainCardBounds; }

private:
    void timerCallback() override;
    void parentHierarchyChanged() override;
    void rebuildRequestList();
    void updateEnablement();
    void selectIncomingSinger();
    void onMusicLevelChanged();
    void paintMain (juce::Graphics&, const juce::String& state);
    void paintLink (juce::Graphics&, bool connected);

    EngineClient engine;
    EngineClient::Route statusRoute, commandRoute;
    nlohmann::json lastStatus = nlohmann::json::object();
    juce::String lastError;
    juce::Label codeLabel;
    juce::ComboBox requestCombo;
    juce::StringArray requestIds;
    juce::String selectedRequestId;
    MusicCueTap* cueTap;
    juce::ToggleButton streamMusicToggle;
    juce::Slider musicLevelSlider;
    TakeSyncRenderer* takeSyncRenderer;
    juce::ToggleButton takeSyncToggle;
    juce::TextButton generateCodeButton, copyCodeButton, approveSingerButton, rejectButton, endSessionButton;
    juce::Rectangle<int> mainCardBounds, linkCardBounds;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RemoteSessionTab)
};
} // namespace corvale
