/*
 * Checks the pure functions that turn engine HTTP replies into editor fields and texts. Status
 * replies are merged over the previous fields, and pairing payloads are reduced to address lists.
 * Pending pairing requests are classified and sanitised, and pairing decisions become an ok flag
 * and an error text. Clipboard and diagnostics texts are built from these results. Table-driven
 * cases carry a reason or the reply itself, which is streamed into the failure message. The last
 * test ties the Remote tab's command constants to the prefix-plus-word set of routes.
 */
#include "plugin/editor/EngineReplies.h"

#include <gtest/gtest.h>

#include <set>

namespace corvale
{
namespace
{
TEST (EngineReplies, StatusReply)
{
    // Each case starts from these previous fields. An expected "Studio" or 8080 therefore shows a
    // value carried over, not one read from the reply.
    EngineStatusFields before { true, "Studio", "id-1", 8080, "/music" };
    struct Case { const char* reply; bool connected; const char* name; int port; const char* why; };
    // In the port-wins row, port 8181 and serverPort 9000 are both present and 8181 results;
    // serverPort is used only when port is absent, as the row above gives 9000. In the last row
    // the parse stops at the non-string desktopId. The name read before it is kept, port 1 after
    // it is not applied, and connected turns false.
    const Case cases[] = {
        { "", false, "Studio", 8080, "nothing answered" },
        { "{}", true, "Studio", 8080, "no ok counts as connected; values stay" },
        { R"({"ok": false, "desktopName": "Other"})", false, "Other", 8080, "ok false" },
        { R"({"ok": true, "desktopName": "Other", "serverPort": 9000})", true, "Other", 9000, "serverPort without port" },
        { R"({"port": 8181, "serverPort": 9000})", true, "Studio", 8181, "port wins" },
        { "<html>", false, "Studio", 8080, "not JSON" },
        { "[]", false, "Studio", 8080, "not an object" },
        { R"({"ok": 1})", false, "Studio", 8080, "a number for ok" },
        { R"({"desktopName": "Kept", "desktopId": 5, "port": 1})", false, "Kept", 8080, "read up to the fault" },
    };
    for (const auto& c : cases)
    {
        const auto f = parseEngineStatus (c.reply, before);
        EXPECT_EQ (f.connected, c.connected) << c.why;
        EXPECT_EQ (f.desktopName, c.name) << c.why;
        EXPECT_EQ (f.port, c.port) << c.why;
    }
}

TEST (EngineReplies, PairingPayload)
{
    // Candidates become "label: host" lines, and a candidate without a label gets "Network". The
    // ips list is ignored because candidates are present.
    const auto full = parsePairingPayload (R"({"qrPayload": "{\"type\":\"desktop_pairing\"}", "desktopName": "Studio",
        "desktopId": "d1", "port": 8080, "networkCandidates": [{"label": "Wi-Fi", "host": "10.0.0.2"}, {"host": "10.0.1.2"}],
        "ips": ["192.168.1.1"]})");
    ASSERT_TRUE (full.has_value());
    EXPECT_EQ (full->addresses, juce::StringArray ({ "Wi-Fi: 10.0.0.2", "Network: 10.0.1.2" }));
    EXPECT_EQ (full->desktopName, "Studio");

    const auto emptyCandidates = parsePairingPayload (R"({"qrPayload": "x", "networkCandidates": [], "ips": ["10.0.0.2"]})");
    ASSERT_TRUE (emptyCandidates.has_value());
    EXPECT_TRUE (emptyCandidates->addresses.isEmpty()) << "the candidates win even when empty";

    // Without networkCandidates, the ips are used as they are, with no label prefix.
    const auto ips = parsePairingPayload (R"({"qrPayload": "x", "ips": ["10.0.0.2", "10.0.3.2"]})");
    ASSERT_TRUE (ips.has_value());
    EXPECT_EQ (ips->addresses, juce::StringArray ({ "10.0.0.2", "10.0.3.2" }));

    // Control characters in names and labels are removed, not replaced. So "Stu\ndio" plus a bell
    // becomes "Studio", and "Wi\r\nFi" becomes "WiFi".
    const auto hostile = parsePairingPayload ("{\"qrPayload\": \"x\", \"desktopName\": \"Stu\\ndio\\u0007\", \"networkCandidates\": [{\"label\": \"Wi\\r\\nFi\", \"host\": \"10.0.0.2\"}]}");
    ASSERT_TRUE (hostile.has_value());
    EXPECT_EQ (hostile->desktopName, "Studio");
    EXPECT_EQ (hostile->addresses[0], "WiFi: 10.0.0.2");

    // Each of these yields no payload: empty or non-JSON text, or a missing, empty or non-string
    // qrPayload. A non-object candidate, a non-string ip or a port given as a string does the
    // same.
    for (const char* reply : { "", "{}", R"({"qrPayload": ""})", "nope", R"({"qrPayload": 3})",
                               R"({"qrPayload": "x", "networkCandidates": [3]})", R"({"qrPayload": "x", "ips": [3]})",
                               R"({"qrPayload": "x", "port": "8080"})" })
        EXPECT_FALSE (parsePairingPayload (reply).has_value()) << reply;
}

TEST (EngineReplies, PendingRequests)
{
    using K = PendingRequestsReply;
    struct Case { const char* reply; K::Kind kind; };
    // An empty reply means unchanged. A requests field that is null, an empty array or an object
    // means none. Malformed replies are invalid. Only an array whose first entry has a string
    // requestId is a request.
    const Case cases[] = {
        { "", K::unchanged }, { R"({"requests": null})", K::none }, { R"({"requests": []})", K::none },
        { R"({"requests": {}})", K::none }, { "garbage", K::invalid }, { "{}", K::invalid }, { "[]", K::invalid },
        { R"({"requests": [3]})", K::invalid }, { R"({"requests": "abc"})", K::invalid },
        { R"({"requests": [{"requestId": 4}]})", K::invalid }, { R"({"requests": [{"requestId": "r1"}]})", K::request },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parsePendingRequests (c.reply).kind, c.kind) << c.reply;

    // Missing optional fields take these defaults, and only the first of the two requests is
    // reported.
    const auto defaults = parsePendingRequests (R"({"requests": [{"requestId": "r1"}, {"requestId": "r2"}]})");
    EXPECT_EQ (defaults.first.requestId, "r1") << "the first only";
    EXPECT_EQ (defaults.first.deviceName, "Android phone");
    EXPECT_EQ (defaults.first.sourceAddress, "Local network");
    EXPECT_EQ (defaults.first.connectionMethod, "Nearby");
    EXPECT_EQ (defaults.first.secondsLeft, 0);

    // The newline, escape character and line separator are dropped, but the printable "[31m" after
    // the escape stays, giving "Pixel[31mEvil". Trailing whitespace is trimmed from the address,
    // and 87.6 seconds truncates to 87.
    const auto phone = parsePendingRequests ("{\"requests\": [{\"requestId\": \"r1\", \"deviceName\": \"Pixel\\n\\u001b[31mEvil\\u2028\", "
                                             "\"sourceAddress\": \"10.0.0.9\\t\", \"connectionMethod\": \"wifi\", \"expiresInSeconds\": 87.6}]}");
    EXPECT_EQ (phone.first.deviceName, "Pixel[31mEvil");
    EXPECT_EQ (phone.first.sourceAddress, "10.0.0.9");
    EXPECT_EQ (phone.first.secondsLeft, 87);

    // Names are trimmed at both ends, including a wide space. A name with nothing left to show, or
    // an empty one, falls back to the default.
    const std::pair<const char*, const char*> names[] = {
        { R"( Pixel 8\u3000 )", "Pixel 8" },
        { R"( \u200b\ufff9\u0600\ufffe \u0301 )", "Android phone" },
        { "", "Android phone" },
    };
    for (const auto& [sent, shown] : names)
        EXPECT_EQ (parsePendingRequests (std::string (R"({"requests": [{"requestId": "r1", "deviceName": ")") + sent + "\"}]}").first.deviceName, juce::String (shown))
            << sent;
}

TEST (EngineReplies, PairingDecision)
{
    // Builds an EngineReply from connected, status and body; the fourth member is false in every
    // case.
    auto reply = [] (bool connected, int status, std::string body) { return EngineReply { connected, status, std::move (body), false }; };
    struct Case { EngineReply reply; bool ok; const char* error; };
    // No connection gives the unreachable text. Status 0, a non-JSON body or a non-boolean ok
    // gives the invalid text. Ok false without an error gives the failed text, and a string error
    // from the engine is passed through. On success, error still holds a text (failed, or invalid
    // for a non-string error), so only ok tells the outcome.
    const Case cases[] = {
        { reply (false, 0, ""), false, decisionUnreachableText },
        { reply (true, 0, ""), false, decisionInvalidText },
        { reply (true, 200, "<html>"), false, decisionInvalidText },
        { reply (true, 200, R"({"ok": true})"), true, decisionFailedText },
        { reply (true, 409, R"({"error": "Pairing request is no longer pending", "ok": false})"), false, "Pairing request is no longer pending" },
        { reply (true, 200, R"({"ok": false})"), false, decisionFailedText },
        { reply (true, 200, R"({"ok": "yes"})"), false, decisionInvalidText },
        { reply (true, 200, R"({"error": 5, "ok": true})"), true, decisionInvalidText },
    };
    for (const auto& c : cases)
    {
        const auto r = parsePairingDecision (c.reply);
        EXPECT_EQ (r.ok, c.ok) << c.reply.body;
        EXPECT_EQ (r.error, c.error) << c.reply.body;
    }
    // Keys come in a fixed order, approved before requestId, and a quote in the id is escaped.
    EXPECT_EQ (pairingDecisionBody ("abc", true), R"({"approved":true,"requestId":"abc"})");
    EXPECT_EQ (pairingDecisionBody ("a\"b", false), R"({"approved":false,"requestId":"a\"b"})");
}

TEST (EngineReplies, ClipboardTexts)
{
    // With no name and no addresses, a generic name is used and the default port 8080 is still
    // listed.
    EXPECT_EQ (pairingDetailsText ("", {}), "Corvale: this computer\nPort: 8080\n");
    EXPECT_EQ (pairingDetailsText ("Studio", { "Wi-Fi: 10.0.0.2", "10.0.1.2" }), "Corvale: Studio\nWi-Fi: 10.0.0.2\n10.0.1.2\nPort: 8080\n");

    EngineSupervisor::Status status;
    status.stateText = "Engine Connected";
    status.helperPath = "/opt/Corvale.vst3/Contents/Helpers/Corvale Engine";
    status.clientId = "plugin-1";
    status.launchText = "Bundled helper process started";
    // Each field gets one "Label: value" line, in this order. With no heartbeat recorded the time
    // reads Never, and no Error line appears.
    EXPECT_EQ (engineDiagnosticsText (true, 9000, { "Wi-Fi: 10.0.0.2", "Network: 10.0.1.2" }, status),
               "Engine: Connected\nPort: 9000\nLAN routes: Wi-Fi: 10.0.0.2, Network: 10.0.1.2\n"
               "Phone requirement: same Wi-Fi, hotspot or USB tether as this computer\nLifecycle: Engine Connected\n"
               "Helper: /opt/Corvale.vst3/Contents/Helpers/Corvale Engine\nClient: plugin-1\n"
               "Launch: Bundled helper process started\nLast heartbeat: Never\n");

    status.lastError = "The engine did not become ready in time.";
    // Offline with no routes gives "None advertised". A recorded heartbeat is shown in local
    // 12-hour time, and an error adds a closing Error line.
    status.lastHeartbeatMs = juce::Time (2026, 2, 1, 14, 5, 9, 0, true).toMilliseconds();
    const auto text = engineDiagnosticsText (false, 8080, {}, status);
    EXPECT_TRUE (text.startsWith ("Engine: Offline\nPort: 8080\nLAN routes: None advertised\n")) << text;
    EXPECT_TRUE (text.contains ("Last heartbeat: " + juce::Time (status.lastHeartbeatMs).toString (true, true, true, false) + "\n"));
    EXPECT_TRUE (text.contains ("pm") || text.contains ("am")) << "12-hour clock: " << text;
    EXPECT_TRUE (text.endsWith ("Error: The engine did not become ready in time.\n")) << text;
}

// The Remote tab's commands are the paths the engine's one route for them answers: its
// prefix, then one of its words, each word once.
TEST (EngineReplies, RemoteCommandPathsAreTheEnginesRoute)
{
    // Each prefix+word pair goes into a set, so a repeated word would shrink it and fail the
    // comparison. The status path must not be among them.
    std::set<std::string> answered;
    for (const auto* word : http::remoteCommandWords)
        answered.insert (std::string (http::remoteCommandPrefix) + word);
    EXPECT_EQ (answered, (std::set<std::string> { http::remoteCreate, http::remoteDecision, http::remoteEnd }));
    EXPECT_EQ (answered.count (http::remoteStatus), 0u);
}
} // namespace
} // namespace corvale
