/*
 * Drives the signaling client end to end against a scripted rooms service and a fake WebRTC stack.
 * It also checks the pure helpers that parse rooms replies and clean what they list. The fixture
 * builds a RemoteSessionHost, then a SignalingClient whose worker sends each endpoint call through
 * FakeService::call. Both clocks are atomics moved by hand, so timeouts and expiries are reached
 * without real waiting. Progress is observed only through client->status(), polled until a state
 * such as approval, waiting, connecting, connected or unavailable appears. Clients are destroyed
 * before the host and before any locals their service script captures.
 */
#include "engine/links/LiveMicReceiver.h"
#include "engine/links/RemoteSessionHost.h"
#include "engine/links/RoomsReplies.h"
#include "engine/links/SignalingClient.h"
#include "engine/server/RemoteRoutes.h"
#include "tests/unit/FakeWebRtcStack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

using namespace corvale;
using corvale::testing::answerSdp;
using corvale::testing::FakeStack;
using corvale::testing::RemoteHostParts;
using json = nlohmann::json;

namespace
{
// The rooms service as a function: records every call and answers from a script the test
// changes as it goes.
struct FakeService
{
    // Guards calls and reply. The client's worker thread calls in while the test thread counts
    // calls or swaps the script.
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> calls;
    // Default script: a room with a far-future expiry for "rooms", and a bare ok for every other
    // endpoint.
    std::function<json (const std::string&, const json&)> reply = [] (const std::string& endpoint, const json&) -> json
    {
        if (endpoint == "rooms")
            return { { "ok", true }, { "code", "123456" }, { "roomId", "room-1" }, { "expiresAtMs", 9'000'000'000'000 } };
        return { { "ok", true } };
    };

    // Records the call and copies the script under the lock, then runs the copy outside it. A
    // script that blocks, as in the busy-decision check, therefore does not stall count or
    // setReply on the test thread.
    json call (const std::string& endpoint, const json& body)
    {
        std::function<json (const std::string&, const json&)> answer;
        {
            std::lock_guard<std::mutex> lock (mutex);
            calls.emplace_back (endpoint, body);
            answer = reply;
        }
        return answer (endpoint, body);
    }
    void setReply (std::function<json (const std::string&, const json&)> r)
    {
        std::lock_guard<std::mutex> lock (mutex);
        reply = std::move (r);
    }
    // Counts exact endpoint matches only, so "rooms" does not count "rooms/poll" or "rooms/end".
    int count (const std::string& endpoint)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return (int) std::count_if (calls.begin(), calls.end(), [&] (const auto& c) { return c.first == endpoint; });
    }
};

// Uses receiver, folder, stack and hostOptions from RemoteHostParts. The host is built in the
// constructor, while the client waits for startClient so each check can install its service script
// first.
class SignalingClientTest : public ::testing::Test, protected RemoteHostParts
{
protected:
    SignalingClientTest()
    {
        // The host reads the same hand-moved monotonic clock the client is given later.
        host = std::make_unique<RemoteSessionHost> (receiver, folder.string(), nullptr, folder.string(),
                                                    hostOptions ([this] { return monotonic(); }));
    }
    ~SignalingClientTest() override
    {
        // The client is destroyed first because it was built on a reference to the host.
        client.reset();
        host.reset();
    }

    void startClient()
    {
        // wallMs drives code expiry, and monotonic drives the gathering timeout and poll spacing.
        // Both move only when the test moves them.
        SignalingClient::Clocks clocks;
        clocks.monotonic = [this] { return monotonic(); };
        clocks.wallMs = [this] { return wallMs.load(); };
        // Every service call from the client's worker lands in FakeService::call with its endpoint
        // and JSON body.
        client = std::make_unique<SignalingClient> (
            *host, "desk", "Studio", [this] (const std::string& e, const json& b) { return service.call (e, b); }, true, clocks);
    }

    // Time never moves on its own. For example, after advance(20 s), monotonic() is start plus
    // 20,000 ms.
    std::chrono::steady_clock::time_point monotonic() const { return start + std::chrono::milliseconds (offsetMs.load()); }
    void advance (std::chrono::milliseconds ms) { offsetMs += ms.count(); }

    // Polls status every 10 ms up to the timeout. On failure it records the last status seen and
    // still returns it, so the check continues and reports later mismatches too.
    json waitFor (const std::function<bool (const json&)>& match, int timeoutMs = 5000)
    {
        json status;
        if (! test::waitFor ([&] { return match (status = client->status()); }, std::chrono::milliseconds (timeoutMs),
                             std::chrono::milliseconds (10)))
            ADD_FAILURE() << "status not reached: " << status.dump();
        return status;
    }
    // Completes ICE gathering once the worker has made the host's invitation.
    void gather()
    {
        waitFor ([] (const json& s) { return s.contains ("sessionId"); });
        stack.completeGathering();
    }
    json waitState (const std::string& state)
    {
        // A missing "state" key reads as empty text, which matches no real state.
        return waitFor ([&] (const json& s) { return s.value ("state", "") == state; });
    }

    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offsetMs { 0 };
    // Starts at 1,700,000,000,000 ms, the now that every expiry below is measured from.
    std::atomic<std::int64_t> wallMs { 1'700'000'000'000 };
    FakeService service;
    std::unique_ptr<RemoteSessionHost> host;
    std::unique_ptr<SignalingClient> client;
};

// 32 lowercase hex characters, the form decide accepts.
const std::string requestId = "0123456789abcdef0123456789abcdef";

// JSON as text a failed expectation can print, whatever bytes its strings hold.
std::string shown (const json& value)
{
    // Bytes that are not UTF-8 are replaced instead of making dump throw, so names with stray
    // bytes can still be compared and printed.
    return value.dump (-1, ' ', false, json::error_handler_t::replace);
}
} // namespace

TEST_F (SignalingClientTest, DecisionsAreCheckedAndAtMostFourWait)
{
    // The worker is held inside the service while commands queue up behind it.
    std::atomic<bool> release { false };
    // Keeps the worker stuck in its first service call until release is set, so later commands can
    // only queue.
    service.setReply ([&] (const std::string&, const json&) -> json
    {
        while (! release)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        return { { "ok", true }, { "code", "123456" }, { "roomId", "r" }, { "expiresAtMs", 9'000'000'000'000 } };
    });
    startClient();
    // Rejected ids: 31 and 33 characters, 32 upper-case letters, and 31 hex letters plus a 'g'.
    // Each throws invalid_argument at the call.
    for (const auto& bad : { std::string (31, 'a'), std::string (33, 'a'), std::string (32, 'A'), std::string (31, 'a') + "g" })
        EXPECT_THROW (client->decide (bad, true), std::invalid_argument) << bad;

    client->create();
    gather();
    waitFor ([&] (const json&) { return service.count ("rooms") == 1; });
    // Four decisions queue while the worker is stuck; a fifth is refused with Busy instead of
    // growing the queue.
    for (int i = 0; i < 4; ++i)
        EXPECT_NO_THROW (client->decide (requestId, false));
    try
    {
        client->decide (requestId, false);
        ADD_FAILURE() << "a fifth decision was queued";
    }
    catch (const SignalingError& e)
    {
        EXPECT_STREQ (e.what(), "Busy");
    }
    // Still starting, because the worker has not yet returned from the rooms call.
    EXPECT_EQ (client->status().value ("state", ""), "starting");
    release = true;
    // Once released, all four queued decisions reach the service; none is dropped.
    waitFor ([&] (const json&) { return service.count ("rooms/decision") == 4; });
    client.reset(); // before the locals its service reads go
}

TEST_F (SignalingClientTest, GatheringLongerThanTwentySecondsTimesOut)
{
    startClient();
    client->create();
    waitFor ([&] (const json& s) { return s.value ("state", "") == "starting" && s.contains ("sessionId"); });
    // Exactly 20,000 ms of monotonic time is not yet a timeout. The 300 ms real sleep gives the
    // worker time to act if it wrongly would.
    advance (std::chrono::seconds (20));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (client->status().value ("state", ""), "starting");
    // One more millisecond, 20,001 ms in all, passes the limit and ends gathering.
    advance (std::chrono::milliseconds (1));
    const auto status = waitState ("unavailable");
    EXPECT_EQ (status.value ("error", ""), "Network discovery timed out. Generate a new code.");
    // Gathering never finished, so no room was ever requested.
    EXPECT_EQ (service.count ("rooms"), 0);
}

TEST_F (SignalingClientTest, AnswerIsAppliedOnceAndTheConnectionReportedOnce)
{
    json answer;
    service.setReply ([&] (const std::string& endpoint, const json& body) -> json
    {
        // roomId is a number here; the poll check below needs it passed back unchanged, as 7 and
        // not "7".
        if (endpoint == "rooms")
            return { { "ok", true }, { "code", "654321" }, { "roomId", 7 }, { "expiresAtMs", 1'700'000'060'000 } };
        if (endpoint == "rooms/poll")
        {
            // Each poll body must hold exactly roomId and producerKey, with whatever producerKey
            // the client sent.
            EXPECT_EQ (body, json ({ { "roomId", 7 }, { "producerKey", body.at ("producerKey") } }));
            json reply = { { "ok", true }, { "requests", json::array ({ { { "requestId", requestId }, { "name", "Ana" } } }) } };
            // Once answer is set, polls report the selected request with its answer and list no
            // pending requests.
            if (! answer.is_null())
            {
                reply["selectedRequestId"] = requestId;
                reply["answer"] = answer;
                reply["requests"] = json::array();
            }
            return reply;
        }
        return { { "ok", true } };
    });
    startClient();
    client->create();
    gather();
    auto status = waitState ("approval");
    EXPECT_EQ (status.value ("code", ""), "654321");
    EXPECT_EQ (status.value ("expiresAtMs", std::int64_t { 0 }), 1'700'000'060'000);

    // Set before decide, so polls after the decision carry the phone's answer for this session.
    answer = { { "app", "CorvaleRemote" }, { "v", 1 }, { "type", "answer" }, { "sessionId", status.at ("sessionId") }, { "sdp", answerSdp } };
    client->decide (requestId, true);
    waitState ("connecting");
    // Three more poll rounds, 2 s of clock each, all return the same answer; the stack must see it
    // applied once.
    for (int i = 0; i < 3; ++i)
    {
        advance (std::chrono::seconds (2));
        // n captures the poll count at the start of each round, so the wait ends only on a new
        // poll.
        waitFor ([&, n = service.count ("rooms/poll")] (const json&) { return service.count ("rooms/poll") > n; });
    }
    EXPECT_EQ (stack.answersSet.load(), 1);
    EXPECT_EQ (client->status().value ("state", ""), "connecting");

    // The phone's hello over the fake stack moves the session from connecting to connected.
    stack.phoneSays ({ { "type", "hello" } });
    status = waitState ("connected");
    EXPECT_EQ (status.value ("approved", false), true);
    advance (std::chrono::seconds (2)); // the report waits for the poll interval
    waitFor ([&] (const json&) { return service.count ("rooms/connected") == 1; });
    // After the one connected report, polling stops: three more 2 s steps add no polls and no
    // second report.
    const int polls = service.count ("rooms/poll");
    for (int i = 0; i < 3; ++i)
    {
        advance (std::chrono::seconds (2));
        std::this_thread::sleep_for (std::chrono::milliseconds (150));
    }
    EXPECT_EQ (service.count ("rooms/poll"), polls);
    EXPECT_EQ (service.count ("rooms/connected"), 1);
    // Past the code's expiry a connected session stays.
    wallMs = 1'700'000'100'000;
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_EQ (client->status().value ("state", ""), "connected");

    client->end();
    waitState ("idle");
    // Ending a connected session makes no rooms/end call; the room was not closed from here.
    EXPECT_EQ (service.count ("rooms/end"), 0);
    client.reset();
}

TEST_F (SignalingClientTest, CodeExpiryAndHostEndTurnTheRoomUnavailable)
{
    service.setReply ([&] (const std::string& endpoint, const json&) -> json
    {
        if (endpoint == "rooms")
            return { { "ok", true }, { "code", "000001" }, { "roomId", "r" }, { "expiresAtMs", 1'700'000'010'000 } };
        return { { "ok", true } };
    });
    startClient();
    client->create();
    gather();
    waitState ("waiting");
    // The wall clock reaches the expiry exactly, and equal counts as expired. The client then
    // closes the room with one rooms/end call.
    wallMs = 1'700'000'010'000;
    EXPECT_EQ (waitState ("unavailable").value ("error", ""), "Connection code expired. Generate a new code.");
    EXPECT_EQ (service.count ("rooms/end"), 1);

    // The clock is set back so the next room's expiry lies ahead; create works again from
    // unavailable.
    wallMs = 1'700'000'000'000;
    client->create();
    gather();
    waitState ("waiting");
    host->endSession(); // the lease monitor ends it, for example
    EXPECT_EQ (waitState ("unavailable").value ("error", ""), "Remote session ended. Generate a new code to reconnect.");
}

TEST_F (SignalingClientTest, ACodeSaidToLastLongerThanADayExpiresAfterOne)
{
    // Each row claims more than a day: the largest int64, a huge double, the largest uint64, and
    // one millisecond past a day.
    const json expiries[] = { json (std::numeric_limits<std::int64_t>::max()), json (1e308),
                              json (std::numeric_limits<std::uint64_t>::max()), json (1'700'000'000'000 + 86'400'001) };
    // Atomic because the worker reads it inside the script while the loop advances it.
    std::atomic<std::size_t> row { 0 };
    service.setReply ([&] (const std::string& endpoint, const json&) -> json
    {
        if (endpoint == "rooms")
            return { { "ok", true }, { "code", "000002" }, { "roomId", "r" }, { "expiresAtMs", expiries[row.load()] } };
        return { { "ok", true } };
    });
    startClient();
    for (; row < std::size (expiries); ++row)
    {
        SCOPED_TRACE (expiries[row].dump());
        wallMs = 1'700'000'000'000;
        client->create();
        gather();
        // Every row is clamped to now plus 86,400,000 ms, that is 1,700,086,400,000.
        EXPECT_EQ (waitState ("waiting").value ("expiresAtMs", std::int64_t { 0 }), 1'700'000'000'000 + 86'400'000);
        // One millisecond short of the clamp the room stays waiting; at the clamp it turns
        // unavailable.
        wallMs = 1'700'000'000'000 + 86'399'999;
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        EXPECT_EQ (client->status().value ("state", ""), "waiting");
        wallMs = 1'700'000'000'000 + 86'400'000;
        EXPECT_EQ (waitState ("unavailable").value ("error", ""), "Connection code expired. Generate a new code.");
    }
    client.reset();
}

TEST_F (SignalingClientTest, StopClosesTheRoomAndThrowingTransportsNeverEscape)
{
    std::atomic<bool> throwOdd { false };
    service.setReply ([&] (const std::string& endpoint, const json&) -> json
    {
        if (endpoint == "rooms")
            return { { "ok", true }, { "code", "111111" }, { "roomId", "r" }, { "expiresAtMs", 9'000'000'000'000 } };
        if (throwOdd)
            throw 42; // not even a std::exception
        return { { "ok", true } };
    });
    startClient();
    client->create();
    gather();
    waitState ("waiting");
    // From here every non-rooms call throws an int. The next poll, 2 s later, must surface as the
    // generic unavailable error inside status rather than escape the worker.
    throwOdd = true;
    advance (std::chrono::seconds (2));
    const auto status = waitState ("unavailable");
    EXPECT_EQ (status.value ("error", ""), "Signaling service unavailable. Check internet access and retry.");
    throwOdd = false;
    // create recovers once the transport stops throwing.
    client->create();
    gather();
    waitState ("waiting");
    const int ends = service.count ("rooms/end");
    // Destroying the client while its room is waiting closes the room with one rooms/end call and
    // closes the stack.
    client.reset();
    EXPECT_EQ (service.count ("rooms/end"), ends + 1);
    EXPECT_TRUE (stack.closed);
}

TEST (SignalingTransport, BaseUrlMustBeHttpsWithAHostAndEndInASlash)
{
    // Refused before any request: plain http, https with no host, a base without the trailing
    // slash, a port with no host, empty text, and a bare scheme.
    for (const auto* url : { "http://127.0.0.1:9/v1/", "https:///v1/", "https://127.0.0.1:9/v1", "https://:9/v1/", "", "https://" })
    {
        try
        {
            httpsPostJsonTo (url, "rooms", json::object());
            ADD_FAILURE() << url;
        }
        catch (const SignalingError& e)
        {
            EXPECT_STREQ (e.what(), "Signaling configuration is invalid.") << url;
        }
    }
    try
    {
        // A well-formed base with nothing answering gives a different error, the
        // service-unavailable one.
        httpsPostJsonTo ("https://127.0.0.1:9/v1/", "rooms", json::object());
        ADD_FAILURE();
    }
    catch (const SignalingError& e)
    {
        EXPECT_STREQ (e.what(), "Signaling service unavailable. Check internet access and retry.");
    }
}

TEST_F (SignalingClientTest, StatusRouteAnswersWhateverTheServiceListed)
{
    const std::string other = "fedcba9876543210fedcba9876543210";
    // Rows: two acceptable ids whose names mix control characters and bytes that are not UTF-8, an
    // upper-case id, an entry with no id, and a non-object.
    const json listed = json::array ({
        { { "requestId", requestId }, { "name", "Ana\n\xe2\x80\xae" "droB\xc2\x85" }, { "expiresAtMs", 5 } },
        { { "requestId", other }, { "name", "Bo \xff\xfe" } },
        { { "requestId", std::string (32, 'A') }, { "name", "upper-case id" } },
        { { "name", "no id" } },
        "not an object",
    });
    service.setReply ([&] (const std::string& endpoint, const json&) -> json
    {
        if (endpoint == "rooms")
            return { { "ok", true }, { "code", "123456" }, { "roomId", "r" }, { "expiresAtMs", 9'000'000'000'000 } };
        if (endpoint == "rooms/poll")
            return { { "ok", true }, { "requests", listed } };
        return { { "ok", true } };
    });
    startClient();
    client->create();
    gather();
    const auto status = waitState ("approval");
    // Entries the producer could not approve are dropped; names lose their control characters,
    // and bytes that are not UTF-8 become '?' before the status is written.
    const json kept = json::array ({ { { "requestId", requestId }, { "name", "AnadroB" }, { "expiresAtMs", 5 } },
                                     { { "requestId", other }, { "name", "Bo ??" } } });
    EXPECT_EQ (shown (status.at ("requests")), shown (kept));
    std::optional<RemoteRouteReply> reply;
    // The status route must write the cleaned names without throwing and answer 200.
    EXPECT_NO_THROW (reply = remoteStatusReply (*client));
    ASSERT_TRUE (reply);
    EXPECT_EQ (reply->status, 200);
    EXPECT_EQ (json::parse (reply->body).at ("requests").at (1).at ("name"), "Bo ??");
    client.reset();
}

TEST (RoomsReplies, BodiesThatDoNotParseOrNestTooDeepAreTheServiceUnavailable)
{
    // nested(n) puts n nested arrays inside the outer object, so depth is n + 1: nested(15) is 16
    // levels, nested(16) is 17.
    const auto nested = [] (int arrays) { return R"({"ok":true,"requests":)" + std::string (arrays, '[') + std::string (arrays, ']') + "}"; };
    const struct
    {
        const char* name;
        std::string body;
        bool parses;
    } rows[] = {
        { "object", R"({"ok":true,"code":"123456"})", true },
        { "array (refused later as no object)", "[1,2]", true },
        { "16 levels", nested (15), true },
        { "cut short", R"({"ok":true,)", false },
        { "a page", "<html>busy</html>", false },
        { "empty", "", false },
        { "a byte that is not UTF-8", "{\"ok\":true,\"code\":\"\xff\"}", false },
        { "17 levels", nested (16), false },
        { "32,001 levels", nested (32'000), false },
        { "two values", "{} {}", false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        try
        {
            // Accepted bodies must equal a plain json::parse. Every refusal, whatever the cause,
            // surfaces as the single service-unavailable error.
            const auto reply = rooms::parseReply (row.body);
            EXPECT_TRUE (row.parses);
            EXPECT_EQ (reply, json::parse (row.body));
        }
        catch (const SignalingError& e)
        {
            EXPECT_FALSE (row.parses);
            EXPECT_STREQ (e.what(), "Signaling service unavailable. Check internet access and retry.");
        }
    }
}

TEST (RoomsReplies, PollRequestsKeepOnlyWhatTheProducerCanApprove)
{
    const std::string id = "0123456789abcdef0123456789abcdef";
    const auto entry = [] (const std::string& requestId) { return R"({"requestId":")" + requestId + R"(","name":"S"})"; };
    // six holds six valid entries. sixMostlyBad holds one valid entry and five bare 7s, also six
    // elements, and is refused just the same.
    std::string six, sixMostlyBad = entry (id);
    for (int i = 0; i < 6; ++i)
        six += (i ? "," : "") + entry (id);
    for (int i = 0; i < 5; ++i)
        sixMostlyBad += ",7";
    const struct
    {
        std::string poll;
        std::optional<std::string> shown; // none: "Invalid signaling response."
    } rows[] = {
        { R"({"ok":true})", "[]" },
        { R"({"ok":true,"requests":[]})", "[]" },
        { R"({"ok":true,"requests":"none"})", std::nullopt },
        { R"({"ok":true,"requests":null})", std::nullopt },
        { R"({"ok":true,"requests":{}})", std::nullopt },
        { R"({"ok":true,"requests":[)" + six + "]}", std::nullopt },
        { R"({"ok":true,"requests":[)" + sixMostlyBad + "]}", std::nullopt }, // counted before any is dropped
        { R"({"ok":true,"requests":[1,"x",null,[],{"name":"S"}]})", "[]" },
        { R"({"ok":true,"requests":[)" + entry (std::string (32, 'A')) + "," + entry (id.substr (1)) + "," + entry (id + "0") + ","
              + entry (id.substr (1) + "g") + R"(,{"requestId":7,"name":"S"}]})",
          "[]" },
        { R"({"ok":true,"requests":[{"requestId":")" + id + R"(","name":"Ana","expiresAtMs":1700000060000}]})",
          R"([{"requestId":"0123456789abcdef0123456789abcdef","name":"Ana","expiresAtMs":1700000060000}])" },
        // Only the keys the plug-in reads reach it, and only with values of their own type.
        { R"({"ok":true,"requests":[{"requestId":")" + id + R"(","name":"Ana","expiresAtMs":1,"extra":{"a":[1]},)"
              R"("deviceName":"\u202eAna\u001b]0;owned\u0007"}]})",
          R"([{"requestId":"0123456789abcdef0123456789abcdef","name":"Ana","expiresAtMs":1}])" },
        { R"({"ok":true,"requests":[{"requestId":")" + id + R"(","name":7},{"requestId":")" + id + R"(","name":{"a":"\u202e"}},)"
              R"({"requestId":")" + id + R"(","name":["Ana"],"expiresAtMs":"soon"},{"requestId":")" + id + R"(","expiresAtMs":null}]})",
          R"([{"requestId":"0123456789abcdef0123456789abcdef"},{"requestId":"0123456789abcdef0123456789abcdef"},)"
          R"({"requestId":"0123456789abcdef0123456789abcdef"},{"requestId":"0123456789abcdef0123456789abcdef"}])" },
        { R"({"ok":true,"requests":[{"requestId":")" + id + R"(","name":"Bo","expiresAtMs":9223372036854775807},)"
              R"({"requestId":")" + id + R"(","expiresAtMs":1e308}]})",
          R"([{"requestId":"0123456789abcdef0123456789abcdef","name":"Bo","expiresAtMs":1700086400000},)"
          R"({"requestId":"0123456789abcdef0123456789abcdef","expiresAtMs":1700086400000}])" },
        { R"({"ok":true,"requests":[7,{"requestId":")" + id + R"(","name":"\u202eAna\u0007\u2028\ufeff"}]})",
          R"([{"requestId":"0123456789abcdef0123456789abcdef","name":"Ana"}])" },
        { R"({"ok":true,"requests":[{"requestId":")" + id + R"(","name":")" + std::string (60'000, 'x') + R"("}]})",
          R"([{"requestId":"0123456789abcdef0123456789abcdef","name":")" + std::string (64, 'x') + R"("}])" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.poll.substr (0, 120));
        try
        {
            // now is 1,700,000,000,000. Expiries above now plus a day become 1,700,086,400,000, as
            // in the int64-maximum and 1e308 row. A request with a valid id but a name or expiry
            // of the wrong type keeps just its id.
            const auto requests = rooms::pollRequests (json::parse (row.poll), 1'700'000'000'000);
            ASSERT_TRUE (row.shown) << requests.dump();
            EXPECT_EQ (requests, json::parse (*row.shown));
        }
        catch (const SignalingError& e)
        {
            EXPECT_FALSE (row.shown);
            EXPECT_STREQ (e.what(), "Invalid signaling response.");
        }
    }
}

TEST (RoomsReplies, SingerNamesKeepWhatCanBeShown)
{
    const std::pair<std::string, std::string> rows[] = {
        { "Ana", "Ana" },
        { "Jos\xc3\xa9 \xf0\x9f\x8e\xa4", "Jos\xc3\xa9 \xf0\x9f\x8e\xa4" },
        { std::string ("A\0n\ta\r\n\x1b[31m\x7f", 12), "Ana[31m" },
        { "A\xc2\x80\xc2\x85\xc2\x9f" "b", "Ab" },             // C1 controls
        { "a\xc2\xa0\xc2\xa0" "b", "a\xc2\xa0\xc2\xa0" "b" }, // no-break spaces are not controls
        { "a\xe2\x80\xae" "Ana" "\xe2\x80\xac\xe2\x81\xa6" "b", "aAnab" }, // bidirectional controls
        { "a\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d" "b", "a\xe2\x80\x8c" "b" }, // U+200B dropped; one joiner after a letter kept
        { "a\xef\xbb\xbf\xe2\x80\xa8\xe2\x80\xa9" "b", "ab" },  // U+FEFF, U+2028, U+2029
        // What the earlier short list let through: U+2060, U+00AD, U+034F, U+180E, U+3164,
        // U+115F, U+2061 and tag characters.
        { "a\xe2\x81\xa0\xc2\xad\xcd\x8f\xe1\xa0\x8e\xe3\x85\xa4\xe1\x85\x9f\xe2\x81\xa1"
          "\xf3\xa0\x80\x81\xf3\xa0\x81\x81\xf3\xa0\x81\xbf" "b", "ab" },
        { "\xef\xbb\x07\xbf" "x", "???x" },                    // not UTF-8: '?', never joined into U+FEFF
        { "Bo \xff\xfe\xc2", "Bo ???" },
        { "\xe2\x80\x01\xae", "???" },                           // never joined into U+202E
        { "\xe2\xc2\x85\x80\xae" "x", "???x" },
        { "\xe2\x80\xe2\x80\xae" "x", "??x" },
    };
    for (const auto& [name, cleaned] : rows)
        EXPECT_EQ (shown (rooms::cleanSingerName (name)), shown (cleaned)) << shown (name);
}

TEST (RoomsReplies, SingerNamesAreCutToSixtyFourCharactersNeverInsideOne)
{
    const auto times = [] (int n, const std::string& text)
    {
        std::string all;
        for (int i = 0; i < n; ++i)
            all += text;
        return all;
    };
    // The cut counts characters after cleaning, not bytes. 65 two-byte letters keep 64, which is
    // 128 bytes. A four-byte character in 64th place is kept whole; one that would be 65th is
    // dropped whole.
    const std::pair<std::string, std::string> rows[] = {
        { std::string (64, 'a'), std::string (64, 'a') },
        { std::string (65, 'a'), std::string (64, 'a') },
        { std::string (60'000, 'a'), std::string (64, 'a') },
        { times (65, "\xc3\xa9"), times (64, "\xc3\xa9") },                          // 2 bytes each
        { std::string (63, 'a') + "\xf0\x9f\x8e\xa4" "b", std::string (63, 'a') + "\xf0\x9f\x8e\xa4" }, // 4 bytes
        { std::string (64, 'a') + "\xf0\x9f\x8e\xa4", std::string (64, 'a') },
        { std::string (63, 'a') + "\xe2\x82\xac", std::string (63, 'a') + "\xe2\x82\xac" },
        { times (100, "\xe2\x80\xae") + std::string (64, 'a') + "!", std::string (64, 'a') }, // dropped ones do not count
        { std::string (62, 'a') + "\xff\xfe" "b", std::string (62, 'a') + "??" },   // a stray byte is one '?'
        { std::string (63, 'a') + "\xe0\x80\x80", std::string (63, 'a') + "?" },      // an overlong form is three
    };
    for (const auto& [name, cut] : rows)
        EXPECT_EQ (shown (rooms::cleanSingerName (name)), shown (cut)) << shown (name).substr (0, 120);
}

TEST (RoomsReplies, ExpiriesAreNumbersHeldWithinADayOfNow)
{
    constexpr std::int64_t now = 1'700'000'000'000;
    constexpr std::int64_t day = 86'400'000;
    // With now 1,700,000,000,000 and a day 86,400,000, the cap is 1,700,086,400,000. Any number
    // above it, integer or float, clamps there; negatives clamp to 0; fractions truncate. Anything
    // not a number, including a numeric string, gives nullopt.
    const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
        { "1700000060000", 1'700'000'060'000 },
        { "1700086400000", now + day },
        { "1700086400001", now + day },
        { "9223372036854775807", now + day },
        { "18446744073709551615", now + day },
        { "1e308", now + day },
        { "1700000060000.9", 1'700'000'060'000 },
        { "5", 5 },
        { "0", 0 },
        { "-1", 0 },
        { "-1e308", 0 },
        { "\"soon\"", std::nullopt },
        { "\"1700000060000\"", std::nullopt },
        { "null", std::nullopt },
        { "true", std::nullopt },
        { "{}", std::nullopt },
        { "[1700000060000]", std::nullopt },
    };
    for (const auto& [expiry, bounded] : rows)
        EXPECT_EQ (rooms::expiryWithin (json::parse (expiry), now), bounded) << expiry;
    // A clock near the end of the range is no overflow.
    EXPECT_EQ (rooms::expiryWithin (json::parse ("9223372036854775807"), std::numeric_limits<std::int64_t>::max() - 5),
               std::numeric_limits<std::int64_t>::max());
}
