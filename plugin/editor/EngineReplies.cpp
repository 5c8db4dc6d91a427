// Reading the engine's JSON replies for the editor: a missing key keeps its default, and a
// reply that does not read gives each reader's own fallback instead of an exception.
#include "plugin/editor/EngineReplies.h"

#include "plugin/editor/JsonFields.h"
#include "plugin/editor/UiHelpers.h"
#include "shared/HttpPaths.h"

namespace corvale
{
namespace
{
using json = nlohmann::json;

using BadReply = jsonfields::WrongType;
using jsonfields::find;
using jsonfields::flag;
using jsonfields::integer;
using jsonfields::text;

// The parse never throws; a parse failure or a top level that is not an object (array, string,
// number) becomes BadReply, so each reader catches both in one place.
json parseObject (const juce::String& reply)
{
    auto parsed = json::parse (reply.toStdString(), nullptr, false);
    if (parsed.is_discarded() || ! parsed.is_object())
        throw BadReply {};
    return parsed;
}
} // namespace

EngineStatusFields parseEngineStatus (const juce::String& reply, EngineStatusFields current)
{
    // Cleared before anything is read, so only a parsed object counts as connected.
    current.connected = false;
    if (reply.isEmpty())
        return current;
    try
    {
        const auto object = parseObject (reply);
        // A missing "ok" key reads as connected here, unlike the decision reply, where it reads as
        // failure.
        current.connected = flag (object, "ok", true);
        current.desktopName = text (object, "desktopName", current.desktopName);
        current.desktopId = text (object, "desktopId", current.desktopId);
        // "port" wins, then "serverPort", then the default engine port rather than the current
        // one: {"serverPort":9000} gives 9000, and {} gives http::enginePort whatever current.port
        // held.
        current.port = integer<int> (object, "port", integer<int> (object, "serverPort", http::enginePort));
        current.recordingsPath = text (object, "recordingsPath", current.recordingsPath);
    }
    catch (const BadReply&)
    {
        // "ok" may already have read true before a later field threw, so it is cleared again.
        current.connected = false;
    }
    return current;
}

std::optional<PairingPayloadFields> parsePairingPayload (const juce::String& reply)
{
    if (reply.isEmpty())
        return std::nullopt;
    try
    {
        const auto object = parseObject (reply);
        PairingPayloadFields fields;
        fields.qrPayload = text (object, "qrPayload", {});
        // No payload means no picture to draw; the editor keeps its last one.
        if (fields.qrPayload.isEmpty())
            return std::nullopt;

        // The candidates win over the plain list, even when empty.
        if (const auto* candidates = find (object, "networkCandidates"))
        {
            // A "networkCandidates" key that is not an array rejects the whole reply; the reader
            // does not fall back to "ips".
            if (! candidates->is_array())
                throw BadReply {};
            for (const auto& candidate : *candidates)
                fields.addresses.add (oneLineText (text (candidate, "label", "Network")) + ": "
                                      + oneLineText (text (candidate, "host", {})));
        }
        else if (const auto* ips = find (object, "ips"))
        {
            if (! ips->is_array())
                throw BadReply {};
            for (const auto& ip : *ips)
            {
                // One non-string entry rejects the whole reply, not just that address.
                if (! ip.is_string())
                    throw BadReply {};
                fields.addresses.add (oneLineText (juce::String::fromUTF8 (ip.get_ref<const std::string&>().c_str())));
            }
        }
        fields.desktopName = oneLineText (text (object, "desktopName", {}));
        fields.desktopId = text (object, "desktopId", {});
        fields.port = integer<int> (object, "port", http::enginePort);
        return fields;
    }
    catch (const BadReply&)
    {
        return std::nullopt;
    }
}

PendingRequestsReply parsePendingRequests (const juce::String& reply)
{
    PendingRequestsReply result;
    if (reply.isEmpty())
        return result;
    try
    {
        const auto object = parseObject (reply);
        // A missing key reads as invalid, which clears the shown request; a null or empty list
        // reads as none.
        const auto* requests = find (object, "requests");
        if (requests == nullptr)
            throw BadReply {};
        if (requests->is_null() || ((requests->is_array() || requests->is_object()) && requests->empty()))
        {
            result.kind = PendingRequestsReply::none;
            return result;
        }
        // A scalar such as a string or number is not a list of requests.
        if (! requests->is_array() && ! requests->is_object())
            throw BadReply {};

        // Only the first entry is shown; for an object this is its first value in the library's
        // key order, which the default json type sorts by key.
        const auto& first = *requests->begin();
        auto& r = result.first;
        // A missing id stays empty, and sendPairingDecision sends nothing for an empty id.
        r.requestId = text (first, "requestId", {});
        // No name, or one with nothing that can be shown, reads as the engine lists it.
        r.deviceName = oneLineText (text (first, "deviceName", {}));
        if (r.deviceName.isEmpty())
            r.deviceName = http::missingDeviceName;
        r.sourceAddress = oneLineText (text (first, "sourceAddress", "Local network"));
        r.connectionMethod = oneLineText (text (first, "connectionMethod", "Nearby"));
        // Without an expiry the request shows zero seconds left.
        r.secondsLeft = integer<int> (first, "expiresInSeconds", 0);
        result.kind = PendingRequestsReply::request;
    }
    catch (const BadReply&)
    {
        // Reset so fields read before the fault do not show with an invalid reply.
        result = {};
        result.kind = PendingRequestsReply::invalid;
    }
    return result;
}

PairingDecisionResult parsePairingDecision (const EngineReply& reply)
{
    // Starts as the unreachable text, which is what a reply with no connection reports.
    PairingDecisionResult result { false, decisionUnreachableText };
    if (! reply.connected)
        return result;
    try
    {
        // An empty body is not valid JSON, so it reads as the invalid-response text.
        const auto object = parseObject (juce::String::fromUTF8 (reply.body.data(), (int) reply.body.size()));
        result.ok = flag (object, "ok", false);
        // The fallback text is set even when "ok" is true; the editor reads the error only on
        // failure.
        result.error = text (object, "error", decisionFailedText);
    }
    catch (const BadReply&)
    {
        result.error = decisionInvalidText;
    }
    return result;
}

std::string pairingDecisionBody (const juce::String& requestId, bool approved)
{
    // Keys in this order, as the engine's own objects are written.
    return "{\"approved\":" + std::string (approved ? "true" : "false") + ",\"requestId\":"
           + json (requestId.toStdString()).dump (-1, ' ', false, json::error_handler_t::replace) + "}";
}

juce::String pairingDetailsText (const juce::String& desktopName, const juce::StringArray& addresses)
{
    juce::String out = "Corvale: " + (desktopName.isNotEmpty() ? desktopName : juce::String ("this computer")) + "\n";
    for (const auto& address : addresses)
        out << address << "\n";
    out << "Port: " << http::enginePort << "\n";
    return out;
}

juce::String engineDiagnosticsText (bool connected, int port, const juce::StringArray& addresses,
                                    const EngineSupervisor::Status& status)
{
    juce::String out;
    out << "Engine: " << (connected ? "Connected" : "Offline") << "\n";
    out << "Port: " << port << "\n";
    // Addresses join on one line with ", ".
    out << "LAN routes: " << (addresses.isEmpty() ? juce::String ("None advertised") : addresses.joinIntoString (", ")) << "\n";
    out << "Phone requirement: same Wi-Fi, hotspot or USB tether as this computer\n";
    out << "Lifecycle: " << juce::String (status.stateText) << "\n";
    out << "Helper: " << juce::String (status.helperPath) << "\n";
    out << "Client: " << juce::String (status.clientId) << "\n";
    out << "Launch: " << juce::String (status.launchText) << "\n";
    // Zero or a negative time reads as never; otherwise the local date and time with seconds on a
    // 12-hour clock.
    out << "Last heartbeat: "
        << (status.lastHeartbeatMs < 1 ? juce::String ("Never") : juce::Time (status.lastHeartbeatMs).toString (true, true, true, false))
        << "\n";
    // The error line appears only when the supervisor holds one.
    if (! status.lastError.empty())
        out << "Error: " << juce::String (status.lastError) << "\n";
    return out;
}
} // namespace corvale
