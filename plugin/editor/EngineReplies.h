// The engine's replies to the editor read into plain values, and the bodies and clipboard
// texts the editor builds from them.
#pragma once

#include "plugin/core/EngineHttpClient.h"
#include "plugin/core/EngineSupervisor.h"
#include "shared/HttpPaths.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace corvale
{
// What the editor keeps from the engine's status reply; each field keeps its current
// value when the reply lacks its key.
struct EngineStatusFields
{
    bool connected = false;
    juce::String desktopName;
    juce::String desktopId;
    int port = http::enginePort;
    juce::String recordingsPath;
};

// An empty reply, a reply that is not a JSON object or a wrong type marks the engine as
// not connected; the values read before the fault stay.
EngineStatusFields parseEngineStatus (const juce::String& reply, EngineStatusFields current);

struct PairingPayloadFields
{
    juce::String qrPayload;
    juce::StringArray addresses; // "label: host", in the engine's order
    juce::String desktopName;
    juce::String desktopId;
    int port = http::enginePort;
};

// Nothing for an empty or unreadable reply, or one without a payload.
std::optional<PairingPayloadFields> parsePairingPayload (const juce::String& reply);

struct PendingPairingRequest
{
    juce::String requestId;
    juce::String deviceName;
    juce::String sourceAddress;
    juce::String connectionMethod;
    int secondsLeft = 0;
};

struct PendingRequestsReply
{
    enum Kind
    {
        unchanged, // nothing answered
        none,      // no request pending
        request,   // the first pending request
        invalid    // not readable: the shown request goes away
    };
    Kind kind = unchanged;
    PendingPairingRequest first;
};

// The phone's texts come back as one line without control characters.
PendingRequestsReply parsePendingRequests (const juce::String& reply);

struct PairingDecisionResult
{
    bool ok = false;
    juce::String error;
};

PairingDecisionResult parsePairingDecision (const EngineReply& reply);

// The decision's body: {"approved":bool,"requestId":text}, in that order.
std::string pairingDecisionBody (const juce::String& requestId, bool approved);

// Clipboard texts; every line ends with "\n".
juce::String pairingDetailsText (const juce::String& desktopName, const juce::StringArray& addresses);
juce::String engineDiagnosticsText (bool connected, int port, const juce::StringArray& addresses,
                                    const EngineSupervisor::Status& status);

inline constexpr const char* decisionUnreachableText = "Could not reach the engine. Retry the approval.";
inline constexpr const char* decisionInvalidText = "Invalid engine response. Retry the approval.";
inline constexpr const char* decisionFailedText = "Approval failed. Retry.";
inline constexpr const char* liveStopBody = R"({"stoppedBy":"plugin","reason":"user_stop"})";
} // namespace corvale
