// The Connect tab: the engine's state, the pairing QR code and a phone's pairing request.
#pragma once

#include "plugin/core/EngineSupervisor.h"
#include "plugin/editor/UiHelpers.h"
#include "shared/HttpPaths.h"

#include <functional>

namespace corvale
{
// The "Connect" tab: the engine card while the engine is not reachable; once it is, the
// pairing QR code on the left and, on the right, the pairing steps or the pending pairing
// request with Approve and Reject, then the engine's addresses. It shows what the editor
// hands it and reports clicks through its callbacks.
class ConnectTab : public AccessibleTab
{
public:
    ConnectTab();

    std::function<void()> onRefresh, onCopyPairingInfo, onRetryEngine;
    std::function<void (const juce::String& requestId, bool approve)> onDecision;

    void setEngineStatus (EngineSupervisor::State state, const juce::String& detail);
    void setEngineConnected (bool connected);
    void setPendingRequest (const juce::String& id, const juce::String& device, const juce::String& source,
                            const juce::String& method, int secondsLeft);
    void clearPendingRequest();
    void setQrImage (const juce::Image& image);
    void setPairingSummary (const juce::String& desktopName, const juce::StringArray& addresses, int port);
    void setApproveButtonBusy (bool busy);

    void paint (juce::Graphics&) override;
    void resized() override;

    // The left card's width for a tab `width` wide.
    static int leftCardWidth (int width);
    // The QR image's enlargement in a tile `tileSide` wide.
    static int qrScale (int tileSide, int imageWidth);

    // For tests.
    juce::TextButton& getRefreshButton() { return refreshButton; }
    juce::TextButton& getCopyButton() { return copyButton; }
    juce::TextButton& getRetryButton() { return retryButton; }
    juce::TextButton& getApproveButton() { return approveButton; }
    juce::TextButton& getRejectButton() { return rejectButton; }
    juce::Rectangle<int> getQrTile() const { return qrTile; }
    juce::Rectangle<int> getLeftCard() const { return leftCard; }
    juce::Rectangle<int> getEngineCard() const { return engineCard; }
    bool isEngineConnected() const { return engineConnected; }
    juce::String getStatusText() const { return EngineSupervisor::getStateText (engineState); }
    const juce::String& getPendingRequestId() const { return requestId; }
    const juce::String& getPendingDeviceName() const { return deviceName; }
    const juce::String& getStatusDetail() const { return statusDetail; }

private:
    void changed();
    void updateButtons();
    void paintEngineCard (juce::Graphics&);
    void paintPairing (juce::Graphics&);
    void paintRequestPanel (juce::Graphics&, juce::Rectangle<int> panel);
    void paintSteps (juce::Graphics&, juce::Rectangle<int>& body);
    void paintRoute (juce::Graphics&, juce::Rectangle<int>& body);

    bool engineConnected = false;
    juce::String desktopName;
    juce::StringArray addresses;
    int port = http::enginePort;
    juce::Image qrImage;
    EngineSupervisor::State engineState = EngineSupervisor::starting;
    juce::String statusDetail;
    juce::String requestId, deviceName, sourceAddress, connectionMethod;
    int secondsLeft = 0;
    juce::TextButton refreshButton, copyButton, retryButton, approveButton, rejectButton;
    juce::Rectangle<int> leftCard, rightCard, qrTile, qrNameArea, requestPanel, engineCard;
};
} // namespace corvale
