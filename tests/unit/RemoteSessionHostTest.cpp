// The remote session host against a fake WebRTC stack: invitation, answer, approval, time limits
// and control messages.
#include "engine/links/LiveMicReceiver.h"
#include "engine/links/RemoteSessionHost.h"
#include "tests/unit/FakeWebRtcStack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

using namespace corvale;
using json = nlohmann::json;

namespace
{
using corvale::testing::FakeStack;
using corvale::testing::RemoteHostParts;
using corvale::testing::answerSdp;

// The host is built with a clock lambda that reads the member now each time it is called, so
// advance moves the host's time without sleeping. now is declared before host, so it is set before
// the constructor body runs.
class RemoteSessionHostTest : public ::testing::Test, protected RemoteHostParts
{
protected:
    RemoteSessionHostTest()
    {
        host = std::make_unique<RemoteSessionHost> (receiver, folder.string(), nullptr, folder.string(),
                                                    hostOptions ([this] { return now; }));
    }

    json answerFor (const json& status, const std::string& sdp = answerSdp)
    {
        // The sessionId is copied from the given status, so an answer built from an old status
        // carries that session's id.
        return { { "app", "CorvaleRemote" }, { "v", 1 }, { "type", "answer" }, { "sessionId", status.at ("sessionId") }, { "sdp", sdp } };
    }

    // Runs the whole path to an approved session: invitation, finished gathering, answer, the
    // phone's hello, then approval. It returns the status that decideApproval gives.
    json approvedSession (const json& hello = { { "type", "hello" } })
    {
        auto status = host->createInvitation ("desk", "Studio", true);
        stack.completeGathering();
        host->acceptAnswer (answerFor (status));
        stack.phoneSays (hello);
        return host->decideApproval();
    }

    void advance (std::chrono::milliseconds ms) { now += ms; }

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::unique_ptr<RemoteSessionHost> host;
};
} // namespace

TEST (RemoteSessionHelpers, NameCutKeepsValidUtf8)
{
    std::string name;
    // Every third of the 100 characters is three bytes long: 34 of them plus 66 of "a" make 168
    // bytes.
    for (int i = 0; i < 100; ++i)
        name += i % 3 == 0 ? "\xE2\x82\xAC" : "a"; // "€" and "a"
    const auto cut = cutUtf8 (name, 80);
    // Bytes 79 and 80 may fall inside a three-byte character, so the cut may stop up to two bytes
    // short of 80, but never splits a character.
    EXPECT_LE (cut.size(), 80u);
    EXPECT_GE (cut.size(), 78u);
    // Dumping to JSON throws on invalid UTF-8, so no throw shows that the cut produced none.
    EXPECT_NO_THROW ((void) json (cut).dump());
    EXPECT_EQ (cutUtf8 ("short", 80), "short");
}

TEST (RemoteSessionHelpers, SecurityCodeIsThreeGroupsOfTheDigest)
{
    // SHA-256 of "a\nb" starts with these twelve digits.
    EXPECT_EQ (remoteSecurityCode ("a", "b"), "7e18-f737-311b");
    // A trailing space changes the code, so the inputs are not trimmed.
    EXPECT_NE (remoteSecurityCode ("a ", "b"), remoteSecurityCode ("a", "b"));
}

TEST_F (RemoteSessionHostTest, InvitationWaitsForGatheringAndTheAnswerIsTakenOnce)
{
    // The third argument is false here, and the stack's config then has no music track.
    auto status = host->createInvitation ("desk", std::string (100, 'n'), false);
    EXPECT_EQ (status["state"], "gathering");
    EXPECT_FALSE (status.contains ("invitation"));
    EXPECT_TRUE (stack.config.loopbackOnly);
    EXPECT_FALSE (stack.config.hasMusicTrack);
    EXPECT_TRUE (stack.offerStarted);
    ASSERT_EQ (stack.config.channels.size(), 2u);
    // The second channel is unordered with zero retransmits.
    EXPECT_EQ (stack.config.channels[1].maxRetransmits, 0);
    EXPECT_FALSE (stack.config.channels[1].ordered);

    // The invitation exists but has no offer yet, so an answer is refused until gathering
    // finishes.
    EXPECT_THROW (host->acceptAnswer (answerFor (status)), RemoteSessionError); // before gathering
    stack.completeGathering();
    status = host->status();
    EXPECT_EQ (status["state"], "invitation");
    EXPECT_EQ (status["invitation"]["name"], std::string (80, 'n'));
    EXPECT_EQ (status["invitation"]["sdp"], stack.offer);

    status = host->acceptAnswer (answerFor (status));
    EXPECT_EQ (status["state"], "connecting");
    EXPECT_EQ (status["phoneName"], "Singer");
    EXPECT_EQ (stack.remote, answerSdp);
    EXPECT_EQ (status["securityCode"], remoteSecurityCode (stack.offer, answerSdp));
    // The second accept of the same invitation must fail with this exact text.
    try
    {
        host->acceptAnswer (answerFor (status));
        FAIL();
    }
    catch (const RemoteSessionError& e)
    {
        EXPECT_STREQ (e.what(), "Invitation expired, already used or belongs to another session.");
    }
}

TEST_F (RemoteSessionHostTest, AnAnswerTheStackRefusesLeavesTheInvitationOpen)
{
    auto status = host->createInvitation ("desk", "Studio", true);
    stack.completeGathering();
    const auto code = remoteSecurityCode (stack.offer, answerSdp);

    // Setting refusal makes the fake stack reject the answer. The name "Impostor" must not stay
    // either, as the later phoneName of "Singer" shows.
    stack.refusal = "The answer's mids do not match the offer.";
    auto refused = answerFor (status);
    refused["name"] = "Impostor";
    EXPECT_THROW (host->acceptAnswer (refused), std::runtime_error);
    status = host->status();
    EXPECT_EQ (status["state"], "invitation");
    EXPECT_EQ (status["securityCode"], "");
    EXPECT_TRUE (stack.remote.empty());
    // No connect deadline was set: the invitation keeps its own life.
    advance (std::chrono::seconds (50));
    host->tick (true);
    EXPECT_EQ (host->status()["state"], "invitation");

    status = host->acceptAnswer (answerFor (status));
    EXPECT_EQ (status["state"], "connecting");
    EXPECT_EQ (status["securityCode"], code);
    EXPECT_EQ (status["phoneName"], "Singer");
    EXPECT_THROW (host->acceptAnswer (answerFor (status)), RemoteSessionError);
}

// The singer's name reaches the Remote Session tab and the take's sidecar: what cannot be
// shown goes before the 80-byte cut, which then counts only what can.
TEST_F (RemoteSessionHostTest, SingerNamesAreKeptAsTheyMayBeShown)
{
    // hidden(n) gives n copies of the three-byte sequence, 3n bytes in all.
    const auto hidden = [] (int n)
    {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "\xe2\x80\x8b"; // U+200B
        return text;
    };
    struct Row { std::optional<std::string> answerName, helloName; std::string shown; };
    // In the first row the answer's name wins over the hello's. In the second, 90 hidden bytes go
    // first, so the cut keeps 80 visible bytes rather than 80 raw ones. In the third, the name is
    // kept whole. In the last, nothing of the answer's name remains, so the cleaned name from the
    // hello is shown.
    const Row rows[] = {
        { "\xe2\x80\xae" "enohP s'ecilA" "\xe2\x80\xac\xe2\x80\x8b\xe2\x81\xa6", "Bob", "enohP s'ecilA" },
        { hidden (30) + std::string (100, 'n'), std::nullopt, std::string (80, 'n') },
        { "Ana \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", std::nullopt, "Ana \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb" },
        { hidden (2), "\xe2\x81\xa8" "Ana\xe2\x81\xa9\n", "Ana" }, // nothing left of the answer's: the hello's
    };
    for (const auto& row : rows)
    {
        // Each row starts over with a new invitation on the same host.
        auto status = host->createInvitation ("desk", "Studio", true);
        stack.completeGathering();
        auto answer = answerFor (status);
        if (row.answerName)
            answer["name"] = *row.answerName;
        host->acceptAnswer (answer);
        json hello = { { "type", "hello" } };
        if (row.helloName)
            hello["name"] = *row.helloName;
        stack.phoneSays (hello);
        EXPECT_EQ (host->status()["phoneName"], row.shown);
    }
}

TEST (RemoteSessionHelpers, WronglyTypedAnswersAreInvalidFiles)
{
    const json good = { { "app", "CorvaleRemote" }, { "v", 1 }, { "type", "answer" },
                        { "sessionId", "0123456789abcdef0123456789abcdef" }, { "sdp", answerSdp } };
    const auto with = [&good] (const std::string& key, const json& value) {
        auto changed = good;
        changed[key] = value;
        return changed;
    };
    EXPECT_NO_THROW (validateRemoteDescription (good));
    // A whole number given as 1.0 passes, while 1.5, ±1e300, a string or null for "v" fail, so "v"
    // must be an integral number in range.
    EXPECT_NO_THROW (validateRemoteDescription (with ("v", 1.0)));

    // A top level that is not an object fails too.
    std::vector<json> invalid { json::array(), json ("answer"), json(), json (5) };
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>> {
             { "app", 5 }, { "app", json::array() }, { "v", "1" }, { "v", 1e300 }, { "v", -1e300 }, { "v", 1.5 },
             { "v", nullptr }, { "type", true }, { "sessionId", 7 }, { "sdp", 5 }, { "sdp", nullptr }, { "name", 3 } })
        invalid.push_back (with (key, value));
    auto noSdp = good;
    noSdp.erase ("sdp");
    invalid.push_back (noSdp);

    for (const auto& answer : invalid)
    {
        SCOPED_TRACE (answer.dump());
        try
        {
            validateRemoteDescription (answer);
            // ADD_FAILURE does not stop the loop, so every invalid answer is tried.
            ADD_FAILURE() << "accepted";
        }
        catch (const RemoteSessionError& e)
        {
            EXPECT_STREQ (e.what(), "Invalid Remote Session file.");
        }
    }
}

// The invitation lives exactly 600000 ms: at 599999 it stands, and 1 ms later the host goes idle
// and closes the stack.
TEST_F (RemoteSessionHostTest, TimeLimitsAtTheirBounds)
{
    auto status = host->createInvitation ("desk", "Studio", true);
    stack.completeGathering();
    advance (std::chrono::milliseconds (599'999));
    host->tick (true);
    EXPECT_EQ (host->status()["state"], "invitation");
    advance (std::chrono::milliseconds (1));
    host->tick (true);
    EXPECT_EQ (host->status()["state"], "idle");
    EXPECT_TRUE (stack.closed);

    approvedSession();
    // An approved session with nothing received stays connected after 15 s. One more millisecond
    // ends it, and the last message sent to the phone is "ended".
    advance (std::chrono::seconds (15));
    host->tick (true);
    EXPECT_EQ (host->status()["state"], "connected");
    advance (std::chrono::milliseconds (1));
    host->tick (true);
    EXPECT_EQ (host->status()["state"], "idle");
    EXPECT_EQ (stack.types().back(), "ended");
}

TEST_F (RemoteSessionHostTest, PeerLossMakesTheSessionUnavailableUntilItIsEnded)
{
    approvedSession();
    // No ring file can be made (a folder is in its place): the plug-in cannot hear it.
    const auto ringPath = folder / "LiveMicRingBuffer";
    // A folder at the ring path keeps the ring file from being made.
    std::filesystem::create_directory (ringPath);
    stack.phoneSays ({ { "type", "live_start" } });
    EXPECT_EQ (stack.textsButCueStatus().back(), (json { { "type", "error" }, { "error", "Plugin monitor unavailable." } }));
    // The next start makes it.
    std::filesystem::remove (ringPath);
    stack.phoneSays ({ { "type", "live_start" } });
    ASSERT_EQ (stack.types().back(), "live_ready");
    EXPECT_TRUE (receiver.getStatus().active);
    // Heartbeats on the control channel keep the remote live session alive.
    const auto beforeBeat = receiver.getStatus().lastHeartbeatMs;
    // The sleep lets the heartbeat's millisecond timestamp move past the earlier value.
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
    stack.phoneSays ({ { "type", "heartbeat" } });
    EXPECT_EQ (stack.types().back(), "heartbeat");
    EXPECT_GT (receiver.getStatus().lastHeartbeatMs, beforeBeat);
    stack.callbacks.onStateChange (WebRtcPeer::State::connected);
    EXPECT_EQ (host->status()["state"], "connected");
    // A failed peer makes the session unavailable. It also withdraws the approval and stops the
    // live receiver.
    stack.callbacks.onStateChange (WebRtcPeer::State::failed);
    const auto status = host->status();
    EXPECT_EQ (status["state"], "unavailable");
    EXPECT_EQ (status["error"], "Direct connection lost or blocked by NAT/firewall. Try another network and a new invitation.");
    EXPECT_FALSE (status["approved"].get<bool>());
    EXPECT_FALSE (receiver.getStatus().active);
}

TEST_F (RemoteSessionHostTest, CueMediaNeedsApprovalAndHonoursBackPressure)
{
    const std::vector<std::uint8_t> packet (120, 7);
    auto status = host->createInvitation ("desk", "Studio", true);
    stack.completeGathering();
    // Before approval, cue media is refused and nothing is sent.
    EXPECT_FALSE (host->sendCueMedia (packet, { { "type", "cue_timing" } }));
    EXPECT_TRUE (stack.textsButCueStatus().empty());

    // The hello names the transport "timestamped-opus-v1", which turns on the copies on the audio
    // channel.
    approvedSession ({ { "type", "hello" }, { "musicTransport", "timestamped-opus-v1" } });
    const auto sessionId = host->status()["sessionId"];
    stack.clearTexts();
    EXPECT_TRUE (host->sendCueMedia (packet, { { "type", "cue_timing" } }));
    const auto sent = stack.textsButCueStatus();
    ASSERT_EQ (sent.size(), 1u);
    // The host adds the sessionId to each control message it sends.
    EXPECT_EQ (sent[0], (json { { "type", "cue_timing" }, { "sessionId", sessionId } }));
    EXPECT_EQ (stack.rtp, std::vector<std::vector<std::uint8_t>> { packet });
    ASSERT_EQ (stack.binaries.size(), 1u); // the copy on the audio channel
    EXPECT_EQ (stack.binaries[0].first, 1);

    // An empty packet sends only the status message and still returns true.
    EXPECT_TRUE (host->sendCueMedia ({}, { { "type", "cue_status" } })); // status only
    stack.trackOpen = false;
    // With the track closed, sending fails.
    EXPECT_FALSE (host->sendCueMedia (packet, { { "type", "cue_timing" } }));

    // A full channel drops what would be sent, control message and copy alike.
    stack.trackOpen = true;
    // With 65536 bytes already buffered, the call still returns true, but neither the control
    // message nor the copy is sent.
    stack.buffered = 65536;
    stack.clearTexts();
    stack.binaries.clear();
    EXPECT_TRUE (host->sendCueMedia (packet, { { "type", "cue_timing" } }));
    EXPECT_TRUE (stack.textsButCueStatus().empty());
    EXPECT_TRUE (stack.binaries.empty());
}

TEST_F (RemoteSessionHostTest, AudioMessagesOfOtherLengthsAndMirrorSwitch)
{
    receiver.ensureSharedMemory();
    approvedSession();
    stack.phoneSays ({ { "type", "live_start" } });
    ASSERT_EQ (stack.types().back(), "live_ready");
    const auto live = receiver.getStatus();
    const auto before = live.packetsReceived;
    // Binary messages of 1992 and 1994 bytes on channel 1 are ignored, so the packet count does
    // not move.
    for (std::size_t size : { 1992u, 1994u })
        stack.callbacks.onBinary (1, std::vector<std::uint8_t> (size, 0));
    EXPECT_EQ (receiver.getStatus().packetsReceived, before);
    // A later "hello" without the transport turns the cue copies off.
    stack.phoneSays ({ { "type", "hello" } });
    stack.binaries.clear();
    host->sendCueMedia (std::vector<std::uint8_t> (50, 1), { { "type", "cue_timing" } });
    EXPECT_TRUE (stack.binaries.empty());
}

namespace
{
TEST_F (RemoteSessionHostTest, CueFeedbackNumbersAreClampedBeforeConversion)
{
    const auto sid = approvedSession()["sessionId"];
    struct Case
    {
        json sent, stored;
    };
    // bufferMs is clamped to 0 to 10000 and truncated (250.7 becomes 250). underruns is held to
    // the int64 range and decodedFrames to the uint64 range, whose maximum passes exactly.
    // packetLossPercent is capped at 100.0 and is left out when not sent, while missing numbers
    // become 0.
    const std::vector<Case> cases {
        { { { "bufferMs", 1e300 }, { "underruns", 1e300 }, { "decodedFrames", -1.0 } },
          { { "bufferMs", 10000 }, { "underruns", std::numeric_limits<std::int64_t>::max() }, { "decodedFrames", 0 } } },
        { { { "bufferMs", -1e300 }, { "underruns", -1e300 }, { "decodedFrames", 1e300 } },
          { { "bufferMs", 0 }, { "underruns", 0 }, { "decodedFrames", std::numeric_limits<std::uint64_t>::max() } } },
        { { { "bufferMs", 250.7 }, { "underruns", 3 }, { "decodedFrames", 18446744073709551615ull }, { "packetLossPercent", 140 } },
          { { "bufferMs", 250 }, { "underruns", 3 }, { "decodedFrames", 18446744073709551615ull }, { "packetLossPercent", 100.0 } } },
        { json::object(), { { "bufferMs", 0 }, { "underruns", 0 }, { "decodedFrames", 0 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sent.dump());
        auto message = c.sent;
        message["type"] = "cue_feedback";
        message["sessionId"] = sid;
        stack.phoneSays (message);
        EXPECT_EQ (host->status()["cueFeedback"], c.stored);
    }

    // A value of another type fails the message: the phone gets an error, the last feedback stays.
    stack.clearTexts();
    stack.phoneSays ({ { "type", "cue_feedback" }, { "sessionId", sid }, { "bufferMs", "many" } });
    // cases.back().stored holds the all-zero values from the empty-object case, the last feedback
    // accepted.
    EXPECT_EQ (host->status()["cueFeedback"], cases.back().stored);
    ASSERT_FALSE (stack.textsButCueStatus().empty());
    EXPECT_EQ (stack.textsButCueStatus().back()["type"], "error");
}
} // namespace
