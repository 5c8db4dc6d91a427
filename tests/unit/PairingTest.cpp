/*
 * Drives the pairing-request functions directly over a request map and a per-address attempt map,
 * with explicit steady-clock times and no server. Book mirrors the routes by pruning expired
 * requests and old attempts before every create, status, decide or pending call, so each test
 * checks what a caller sees at a given moment. The tests pin the lifetimes (120 s pending, 30 s
 * after a decision) and the limits (five new requests per address per 60 s, ten pending at once).
 * They also cover how repeats and conflicting secrets are answered, how device names are cleaned
 * for display and escaped for logs, and the payload and hash formats.
 */
#include "engine/server/AccessRules.h"
#include "engine/server/Pairing.h"

#include <gtest/gtest.h>

using namespace corvale;
using namespace std::chrono;

namespace
{
// All test times are offsets from the clock's zero point.
const SteadyTime t0 {};
const std::string secretA (64, 'a');
const std::string secretB (64, 'b');

// The two maps and the route order of the engine: prune, then act.
struct Book
{
    PairingRequestMap requests;
    PairingAttemptMap attempts;

    PairingReply create (const std::string& id, SteadyTime now, const std::string& address = "10.0.0.2",
                         const std::string& secret = secretA)
    {
        // Pruning first removes expired requests and attempts older than the window. That is what
        // turns an expired id into 410 and later frees the id for reuse.
        prunePairingRequests (requests, attempts, now);
        return createPairingRequest (requests, attempts, { id, secret, "device-" + id, "Phone " + id, "1.0", "wifi" },
                                     address, now);
    }

    PairingReply status (const std::string& id, SteadyTime now, const std::string& secret = secretA)
    {
        prunePairingRequests (requests, attempts, now);
        // The status check receives the SHA-256 hex of the secret, not the secret itself.
        return pairingRequestStatus (requests, id, pairingSecretHash (secret), now);
    }

    PairingReply decide (const std::string& id, bool approved, SteadyTime now)
    {
        prunePairingRequests (requests, attempts, now);
        return decidePairingRequest (requests, id, approved, now);
    }

    nlohmann::json pending (SteadyTime now)
    {
        prunePairingRequests (requests, attempts, now);
        return pendingPairingRequestsJson (requests, now)["requests"];
    }
};

TEST (Pairing, PendingRequestLivesOneHundredTwentySeconds)
{
    Book book;
    const auto created = book.create ("r1", t0);
    EXPECT_EQ (created.status, 202);
    EXPECT_EQ (created.body.dump(), R"({"expiresInSeconds":120,"ok":true,"requestId":"r1","state":"pending"})");
    EXPECT_EQ (created.logLine, "[Pairing] Approval requested by Phone r1 at 10.0.0.2.");

    // At 0.5 s, 119.5 s remain and the reply shows 119, so remaining seconds are rounded down. At
    // 119.5 s the pending list shows 0.
    EXPECT_EQ (book.status ("r1", t0 + milliseconds (500)).body["expiresInSeconds"], 119);
    EXPECT_EQ (book.pending (t0 + milliseconds (119'500))[0]["expiresInSeconds"], 0);

    // One nanosecond before 120 s the request is still pending; at exactly 120 s it is gone.
    const auto lastMoment = t0 + seconds (120) - nanoseconds (1);
    EXPECT_EQ (book.status ("r1", lastMoment).status, 202);
    EXPECT_EQ (book.pending (lastMoment).size(), 1u);

    const auto expired = book.status ("r1", t0 + seconds (120));
    EXPECT_EQ (expired.status, 410);
    EXPECT_EQ (expired.body.dump(), R"({"error":"Pairing request expired","ok":false,"state":"expired"})");
    EXPECT_TRUE (book.pending (t0 + seconds (120)).empty());
    // Deciding an expired request fails with 410, the same as asking its status.
    EXPECT_EQ (book.decide ("r1", true, t0 + seconds (120)).status, 410);

    // Once removed, the id is free again, even with another secret.
    EXPECT_EQ (book.create ("r1", t0 + seconds (121), "10.0.0.2", secretB).status, 202);
}

TEST (Pairing, DecidedRequestLivesThirtySecondsAfterTheDecision)
{
    Book book;
    book.create ("yes", t0);
    book.create ("no", t0);
    const auto decidedAt = t0 + seconds (100); // late decisions outlive the 120 s of the pending state
    EXPECT_EQ (book.decide ("yes", true, decidedAt).body.dump(), R"({"ok":true,"requestId":"yes","state":"approved"})");
    EXPECT_EQ (book.decide ("no", false, decidedAt).logLine, "[Pairing] Rejected Phone no.");

    const auto lastMoment = decidedAt + seconds (30) - nanoseconds (1);
    // An approved status reply carries no expiresInSeconds. A rejected one answers 403 with an
    // error text.
    EXPECT_EQ (book.status ("yes", lastMoment).body.dump(), R"({"ok":true,"state":"approved"})");
    EXPECT_EQ (book.status ("no", lastMoment).body.dump(),
               R"({"error":"Connection request rejected in the plugin","ok":false,"state":"rejected"})");
    EXPECT_EQ (book.status ("no", lastMoment).status, 403);
    // The same phone asking again after the decision learns it without a new request.
    const auto repeat = book.create ("yes", lastMoment);
    // Creating again with the same id and secret after approval returns 200 with the decided state
    // and zero seconds left.
    EXPECT_EQ (repeat.status, 200);
    EXPECT_EQ (repeat.body["state"], "approved");
    EXPECT_EQ (repeat.body["expiresInSeconds"], 0);

    // At exactly 30 s after the decision, both decided requests have been pruned.
    EXPECT_EQ (book.status ("yes", decidedAt + seconds (30)).status, 410);
    EXPECT_EQ (book.status ("no", decidedAt + seconds (30)).status, 410);
}

TEST (Pairing, FiveNewRequestsPerAddressInSixtySeconds)
{
    Book book;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (book.create ("a" + std::to_string (i), t0 + seconds (i)).status, 202) << i;

    // Five accepted creates at 0 to 4 s fill the allowance. The sixth, at 10 s, is refused and
    // produces no log line.
    const auto refused = book.create ("a5", t0 + seconds (10));
    EXPECT_EQ (refused.status, 429);
    EXPECT_EQ (refused.body.dump(), R"({"error":"Too many pairing requests. Try again shortly.","ok":false})");
    EXPECT_TRUE (refused.logLine.empty());
    // Another address has its own allowance; the IPv4-mapped form is the same address.
    EXPECT_EQ (book.create ("b0", t0 + seconds (10), "10.0.0.3").status, 202);
    EXPECT_EQ (book.create ("b1", t0 + seconds (10), stripIPv4MappedPrefix ("::ffff:10.0.0.2")).status, 429);

    // Refusals do not extend the wait: the oldest time leaves the window at 60 s.
    EXPECT_EQ (book.create ("a5", t0 + seconds (60) - nanoseconds (1)).status, 429);
    EXPECT_EQ (book.create ("a5", t0 + seconds (60)).status, 202);
    EXPECT_EQ (book.create ("a6", t0 + seconds (60)).status, 429);
    EXPECT_EQ (book.create ("a6", t0 + seconds (61)).status, 202);
}

TEST (Pairing, RepeatsCostNothingAndOtherSecretsConflict)
{
    Book book;
    book.create ("same", t0);
    for (int i = 0; i < 6; ++i)
    {
        // Six repeats of the same id and secret at 30 s each answer 202 with 90 s left and no log
        // line.
        const auto repeat = book.create ("same", t0 + seconds (30));
        EXPECT_EQ (repeat.status, 202);
        EXPECT_EQ (repeat.body.dump(), R"({"expiresInSeconds":90,"ok":true,"requestId":"same","state":"pending"})");
        EXPECT_TRUE (repeat.logLine.empty());
    }
    // The same id sent with another secret is a conflict, here from a different address.
    const auto conflict = book.create ("same", t0 + seconds (30), "10.0.0.9", secretB);
    EXPECT_EQ (conflict.status, 409);
    EXPECT_EQ (conflict.body.dump(), R"({"error":"Pairing request ID is already in use","ok":false})");

    // Four new ids from the default address still fit: together with the original request that
    // makes five attempts, so the six repeats were not counted.
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ (book.create ("new" + std::to_string (i), t0 + seconds (31)).status, 202) << i;

    // A status call with the wrong secret is refused with 401.
    const auto wrongSecret = book.status ("same", t0 + seconds (31), secretB);
    EXPECT_EQ (wrongSecret.status, 401);
    EXPECT_EQ (wrongSecret.body.dump(), R"({"error":"Invalid pairing request secret","ok":false})");
}

TEST (Pairing, TenPendingRequestsAtOnce)
{
    Book book;
    // Each of the ten distinct addresses has its own allowance, so only the cap of ten pending
    // requests stops the eleventh.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (book.create ("p" + std::to_string (i), t0, "10.0.1." + std::to_string (i)).status, 202) << i;
    EXPECT_EQ (book.create ("p10", t0, "10.0.2.1").status, 429);
    // A decision frees a place; the refused address was not charged for its try.
    book.decide ("p3", false, t0 + seconds (1));
    EXPECT_EQ (book.create ("p10", t0 + seconds (1), "10.0.2.1").status, 202);
    EXPECT_EQ (book.attempts.at ("10.0.2.1").size(), 1u);
}

TEST (Pairing, DecisionOnlyOnPendingRequests)
{
    Book book;
    book.create ("d", t0);
    EXPECT_EQ (book.decide ("d", true, t0).status, 200);
    // A second decision answers 410 and leaves the first one in place. An unknown id also answers
    // 410.
    const auto again = book.decide ("d", false, t0 + seconds (1));
    EXPECT_EQ (again.status, 410);
    EXPECT_EQ (again.body.dump(), R"({"error":"Pairing request is no longer pending","ok":false})");
    EXPECT_EQ (book.status ("d", t0 + seconds (1)).body["state"], "approved");
    EXPECT_EQ (book.decide ("never", true, t0).status, 410);
}

TEST (Pairing, PendingListInIdOrderWithoutDecidedRequests)
{
    Book book;
    // With no requests, the list is an empty array inside an ok object.
    EXPECT_EQ (pendingPairingRequestsJson (book.requests, t0).dump(), R"({"ok":true,"requests":[]})");
    book.create ("zeta", t0, "10.0.0.5");
    book.create ("alpha", t0 + seconds (2), "10.0.0.6");
    book.create ("mid", t0 + seconds (2), "10.0.0.7");
    book.decide ("mid", true, t0 + seconds (3));
    // Entries come in requestId order, so alpha precedes zeta although zeta was created first, and
    // the approved mid is left out. At 10 s, alpha (created at 2 s) shows 112 seconds left and
    // zeta (created at 0 s) shows 110.
    EXPECT_EQ (book.pending (t0 + seconds (10)).dump(),
               R"([{"androidDeviceId":"device-alpha","appVersion":"1.0","connectionMethod":"wifi","deviceName":"Phone alpha",)"
               R"("expiresInSeconds":112,"requestId":"alpha","sourceAddress":"10.0.0.6"},)"
               R"({"androidDeviceId":"device-zeta","appVersion":"1.0","connectionMethod":"wifi","deviceName":"Phone zeta",)"
               R"("expiresInSeconds":110,"requestId":"zeta","sourceAddress":"10.0.0.5"}])");
}

TEST (Pairing, OldAttemptsArePrunedAway)
{
    Book book;
    book.create ("x", t0, "10.0.0.8");
    // The attempt made at t0 is still kept at 59 s and is pruned at 60 s, the same edge as the
    // rate window.
    prunePairingRequests (book.requests, book.attempts, t0 + seconds (59));
    EXPECT_EQ (book.attempts.count ("10.0.0.8"), 1u);
    prunePairingRequests (book.requests, book.attempts, t0 + seconds (60));
    EXPECT_EQ (book.attempts.count ("10.0.0.8"), 0u);
}

TEST (Pairing, DeviceNamesAreListedAndLoggedAsTheyMayBeShown)
{
    struct Row { std::string sent, listed, logged; };
    // Each row gives a sent name, its form in the pending list and its form in log lines. In the
    // second row the newline and the escape byte are removed from both forms, and the trailing
    // backslash is doubled only in the log. Rows with nothing left to show fall back to Android
    // phone.
    const Row rows[] = {
        { "Pixel 8", "Pixel 8", "Pixel 8" },
        { "Evil\n[Pairing] Approved Boss.\x1b[2J\\", "Evil[Pairing] Approved Boss.[2J\\", R"(Evil[Pairing] Approved Boss.[2J\\)" },
        { "\xe2\x80\xae" "enohP s'ecilA" "\xe2\x80\xac\xe2\x80\x8b\xe2\x81\xa6", "enohP s'ecilA", "enohP s'ecilA" },
        { "Ana \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "Ana \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
          "Ana \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb" }, // an emoji's joiner stays
        { "  Pixel 8\xe3\x80\x80 ", "Pixel 8", "Pixel 8" }, // spaces at the ends go
        // Nothing that can be shown: the name of a phone that sends none.
        { "\xe2\x81\xa8\xf3\xa0\x80\x81", "Android phone", "Android phone" },
        { "\xef\xbf\xb9\xd8\x80\xef\xbf\xbe\xf4\x8f\xbf\xbf\xcc\x81", "Android phone", "Android phone" }, // U+FFF9 U+0600 U+FFFE U+10FFFF U+0301
        { " \xe3\x80\x80 \xe2\x80\x8b ", "Android phone", "Android phone" },
    };
    for (const auto& row : rows)
    {
        // Fresh maps for each row, so every row is the first request from its address.
        PairingRequestMap requests;
        PairingAttemptMap attempts;
        // The request has id r, device id d, and an empty app version and connection method.
        const auto reply = createPairingRequest (requests, attempts, { "r", secretA, "d", row.sent, "", "" }, "10.0.0.2", t0);
        EXPECT_EQ (reply.logLine, "[Pairing] Approval requested by " + row.logged + " at 10.0.0.2.") << row.listed;
        EXPECT_EQ (pendingPairingRequestsJson (requests, t0)["requests"][0]["deviceName"], row.listed);
        // Approval logs the same cleaned name that the request log used.
        EXPECT_EQ (decidePairingRequest (requests, "r", true, t0).logLine, "[Pairing] Approved " + row.logged + ".") << row.listed;
    }
}

TEST (Pairing, DeviceNamesAreCheckedAsSent)
{
    const auto body = [] (const std::string& name)
    {
        return nlohmann::json ({ { "requestId", "r" }, { "requestSecret", secretA }, { "androidDeviceId", "d" }, { "deviceName", name } }).dump();
    };
    const std::string hidden = "\xe2\x80\x8b"; // dropped when shown, counted when sent
    // The 128 limit counts bytes as sent. 128 plain bytes pass and 129 fail. The three-byte hidden
    // character makes 125 + 3 = 128 pass and 126 + 3 = 129 fail, even though display would drop
    // it.
    EXPECT_TRUE (parsePairingRequestBody (body (std::string (128, 'n'))));
    EXPECT_FALSE (parsePairingRequestBody (body (std::string (129, 'n'))));
    EXPECT_TRUE (parsePairingRequestBody (body (std::string (125, 'n') + hidden)));
    EXPECT_FALSE (parsePairingRequestBody (body (std::string (126, 'n') + hidden)));
    // The parsed body keeps the name byte for byte; no cleaning is applied at parse time.
    EXPECT_EQ (parsePairingRequestBody (body (std::string (125, 'n') + hidden))->deviceName, std::string (125, 'n') + hidden);
}

TEST (Pairing, LogTextEscapesWhatCouldForgeOrReorderALine)
{
    const std::pair<std::string, std::string> rows[] = {
        { "Pixel 8 \xc3\xa9\x7f", "Pixel 8 \xc3\xa9\\x7f" },
        { "a\\b\r\n", R"(a\\b\x0d\x0a)" },
        { "{\"latencyMode\":\"\xe2\x80\xae" "edom\xe2\x81\xa6\"}", R"({"latencyMode":"\u{202e}edom\u{2066}"})" },
        { "\xc2\x85\xc2\xad\xf3\xa0\x80\x81", R"(\u{0085}\u{00ad}\u{e0001})" },
        { "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb\xef\xb8\x8f", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb\xef\xb8\x8f" },
        { "\xff\xe2\x80", "\xff\xe2\x80" }, // bytes that are not UTF-8 stay as they are
    };
    for (const auto& [text, logged] : rows)
        EXPECT_EQ (escapeForLog (text), logged);
}

TEST (Pairing, PayloadText)
{
    // The third identity field is the pairing token copied into the payload. createdAt comes from
    // the last argument to pairingPayloadText, not from the identity.
    const DesktopIdentity identity { "0d9f4b2e-8c1a-4f3e-9b7d-2a6c5e8f1b3d", "studio", std::string (32, 'c'), "2024-01-01T00:00:00Z" };
    // Fields in order are host, label, interface name, display name and route type, then three
    // flags. The payload keeps isLoopback and isPrivateIPv4 but, unlike networkCandidatesJson,
    // leaves out isLocallyReachable.
    NetworkCandidate wifi { "192.168.1.20", "Wi-Fi", "wlan0", "Wireless", "wifi_lan", false, true, true };
    EXPECT_EQ (pairingPayloadText (identity, 8080, { wifi }, "2024-05-06T07:08:09Z"),
               R"({"app":"Corvale","candidates":[{"displayName":"Wireless","host":"192.168.1.20","interfaceName":"wlan0",)"
               R"("isLoopback":false,"isPrivateIPv4":true,"label":"Wi-Fi","routeType":"wifi_lan"}],)"
               R"("createdAt":"2024-05-06T07:08:09Z","desktopId":"0d9f4b2e-8c1a-4f3e-9b7d-2a6c5e8f1b3d",)"
               R"("desktopName":"studio","pairingToken":"cccccccccccccccccccccccccccccccc","port":8080,)"
               R"("protocolVersion":1,"type":"desktop_pairing"})");
    // An empty candidate list still emits an empty candidates array.
    EXPECT_EQ (pairingPayloadText (identity, 8080, {}, "t").find (R"("candidates":[])") != std::string::npos, true);
}

TEST (Pairing, SecretHashIsSha256Hex)
{
    // The expected value is the SHA-256 digest of abc in lowercase hex.
    EXPECT_EQ (pairingSecretHash ("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}
} // namespace
