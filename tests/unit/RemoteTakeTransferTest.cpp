// Remote takes: the file-level checks, and transfers over a fake WebRTC stack into the commit.
#include "engine/links/LiveMicReceiver.h"
#include "engine/common/Identifiers.h"
#include "engine/common/Sha256.h"
#include "engine/links/RemoteSessionHost.h"
#include "engine/links/RemoteTakeTransfer.h"
#include "engine/server/TakeCommit.h"
#include "tests/unit/FakeWebRtcStack.h"
#include "tests/unit/LiveMicTestPackets.h"
#include "tests/unit/WavFixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace corvale;
using namespace corvale::fixtures;
using corvale::testing::answerSdp;
using corvale::testing::FakeStack;
using corvale::testing::RemoteHostParts;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace
{
// The resume key that approve() puts in the hello by default. Reusing the same key in a later
// session is what lets that session find and continue the kept partial file. The pruning test also
// derives its own resume file's name from this key.
const std::string resumeKey (64, 'a');
// The one error text that most refusals reply with. The tests compare whole replies against it
// instead of a cause-specific message.
constexpr const char generic[] = "Remote operation failed. Check recording format, storage and session state.";

// Each test gets a Recordings folder and a host whose commit callback records the metadata and can
// be held on an atomic flag. The helpers drive the fake peer through invitation, approval and take
// messages, then read back the newest reply that is not a cue message.
class RemoteTakeTransferTest : public ::testing::Test, public RemoteHostParts
{
public:
    // The Recordings folder is created before the host is built, because the host is handed that
    // folder's path for its temporaries and commits.
    RemoteTakeTransferTest()
    {
        fs::create_directories (recordings());
        makeHost();
    }

    fs::path recordings() const { return folder / "Recordings"; }

    // Resets the old host before building a new one, so the old host's destructor runs before
    // another host is built on the same stack and folder. The commit callback counts starts and
    // waits while holdCommit points at a true flag. It then records the metadata, commits into
    // Recordings and replies with ok and the takeId.
    void makeHost()
    {
        host.reset();
        host = std::make_unique<RemoteSessionHost> (
            receiver, recordings().string(),
            [this] (const json& metadata, const std::string& path)
            {
                // Counted before the hold, so a test can see that the commit began while it is
                // still held.
                ++commitsStarted;
                // Polls every 2 ms instead of blocking, so a test releases the commit just by
                // storing false.
                if (holdCommit)
                    while (holdCommit->load())
                        std::this_thread::sleep_for (std::chrono::milliseconds (2));
                committed.push_back (metadata);
                const auto result = commitReceivedTake (metadata, path, recordings().string());
                return json { { "ok", result.ok }, { "takeId", metadata.value ("takeId", std::string()) } };
            },
            folder.string(), hostOptions ([this] { return now; }));
    }

    // Takes a session to approval in order: invitation, gathering done, the answer naming Ana as
    // singer, a hello, then the host's approval decision. An empty key leaves resumeKey out of the
    // hello, and the pause and peer-lost cases expect a partial file to be deleted then.
    void approve (const std::string& key = resumeKey)
    {
        auto status = host->createInvitation ("desk", "Studio", true);
        stack.completeGathering();
        host->acceptAnswer ({ { "app", "CorvaleRemote" }, { "v", 1 }, { "type", "answer" }, { "sessionId", status.at ("sessionId") },
                              { "sdp", answerSdp }, { "name", "Ana" } });
        json hello = { { "type", "hello" } };
        if (! key.empty())
            hello["resumeKey"] = key;
        stack.phoneSays (hello);
        host->decideApproval();
    }

    // Builds metadata that matches the audio, with its lower-case hex SHA-256 and its byte count,
    // so the commit accepts it. The refusal cases start from this and change one field.
    json metadataFor (const Bytes& audio, const std::string& takeId = "take-1")
    {
        return { { "takeId", takeId },         { "title", "Verse" },   { "sha256", sha256Hex (std::string (audio.begin(), audio.end())) },
                 { "sizeBytes", audio.size() }, { "codec", "pcm_s16le" }, { "sampleRate", 48000 },
                 { "bitDepth", 16 },            { "channels", 1 },      { "durationMs", 1 } };
    }

    // Scans the replies from newest to oldest and returns the first whose type does not begin with
    // cue_. Returns null JSON if there is none.
    json last()
    {
        // The cue streamer's own messages come and go on their timer.
        std::lock_guard<std::mutex> lock (stack.textMutex);
        for (auto it = stack.texts.rbegin(); it != stack.texts.rend(); ++it)
            if (it->second.value ("type", "").rfind ("cue_", 0) != 0)
                return it->second;
        return json();
    }
    // The tests compare this reply right after the call, so the host is expected to answer
    // take_start within phoneSays.
    json start (const json& metadata)
    {
        stack.phoneSays ({ { "type", "take_start" }, { "metadata", metadata } });
        return last();
    }
    // Delivers bytes from index from up to index to (exclusive) as one binary message on channel
    // 0. The live test sends its mic packets on channel 1 instead.
    json chunk (const Bytes& bytes, std::size_t from, std::size_t to)
    {
        stack.callbacks.onBinary (0, std::vector<std::uint8_t> (bytes.begin() + (long) from, bytes.begin() + (long) to));
        return last();
    }
    // Streams from offset from to the end in 4096-byte chunks and returns the last reply. For
    // example, from 10000 it sends chunks starting at 10000, 14096, 18192 and so on, the last one
    // shorter and ending at bytes.size().
    json send (const Bytes& bytes, std::size_t from = 0)
    {
        json reply;
        for (std::size_t at = from; at < bytes.size(); at += 4096)
            reply = chunk (bytes, at, std::min (bytes.size(), at + 4096));
        return reply;
    }
    // Polls last() every 10 ms for up to 5 s until its type matches. On timeout it records a
    // failure with the last reply but still returns that reply, so the test continues.
    json waitFor (const std::string& type)
    {
        if (! test::waitFor ([&] { return last().value ("type", "") == type; }, std::chrono::milliseconds (5000),
                             std::chrono::milliseconds (10)))
            ADD_FAILURE() << "no " << type << "; last " << last().dump();
        return last();
    }
    // Lists Recordings entries whose names end with suffix and are longer than it, so a file named
    // exactly the suffix is not counted.
    std::vector<fs::path> files (const std::string& suffix)
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator (recordings()))
            if (e.path().filename().string().size() > suffix.size()
                && e.path().filename().string().compare (e.path().filename().string().size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back (e.path());
        return out;
    }

    // Clock that the host reads through hostOptions. It only moves when a test adds to it, which
    // is how the stall case skips 31 s.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::vector<json> committed;
    // Null means commits run straight through. Tests point it at a local flag and set it back to
    // null before that flag leaves scope.
    std::atomic<bool>* holdCommit = nullptr;
    // Atomic because the commit callback runs beside the session while the test thread polls this
    // count.
    std::atomic<int> commitsStarted { 0 };
    std::unique_ptr<RemoteSessionHost> host;
};

// A 16-bit mono WAV with the given number of frames. The default 20000 frames give 40000 bytes of
// samples, enough for several 4096-byte chunks.
Bytes takeAudio (std::uint32_t frames = 20000) { return simpleWav (pcmFormat (16, 1), frames, 7); }
} // namespace

// A full transfer. A repeated take_start is acked again at 0, the last chunk's ack reports the
// whole size, and finish commits the take. The commit adds the transfer method, singer and session
// to both the metadata and the sidecar, and leaves no .tmp file behind.
TEST_F (RemoteTakeTransferTest, ChunksWithAcksAreCommittedLikeAnUpload)
{
    approve();
    const auto audio = takeAudio();
    EXPECT_EQ (start (metadataFor (audio)), json ({ { "type", "take_ack" }, { "offset", 0 } }));
    EXPECT_EQ (start (metadataFor (audio)), json ({ { "type", "take_ack" }, { "offset", 0 } })); // repeated start
    EXPECT_EQ (send (audio), json ({ { "type", "take_ack" }, { "offset", audio.size() } }));
    EXPECT_EQ (host->status().value ("receivingBytes", 0u), audio.size());
    stack.phoneSays ({ { "type", "take_finish" } });
    EXPECT_EQ (waitFor ("take_complete"), json ({ { "type", "take_complete" }, { "takeId", "take-1" } }));
    ASSERT_EQ (committed.size(), 1u);
    EXPECT_EQ (committed[0].value ("transferMethod", ""), "remote_p2p");
    EXPECT_EQ (committed[0].value ("singerName", ""), "Ana");
    EXPECT_EQ (committed[0].value ("remoteSessionId", ""), host->status().value ("sessionId", ""));
    const auto sidecars = files (".json");
    ASSERT_EQ (sidecars.size(), 1u);
    std::ifstream in (sidecars[0]);
    const auto sidecar = json::parse (in);
    EXPECT_EQ (sidecar.value ("transferMethod", ""), "remote_p2p");
    EXPECT_TRUE (files (".tmp").empty());
}

// Each case starts a take, sends the first 10000 bytes, then interrupts it. The partial file
// survives only when a resume key was given and the interruption was not a cancel.
TEST_F (RemoteTakeTransferTest, PauseStallLossAndCancelKeepOrDeleteAsResumable)
{
    const auto audio = takeAudio();
    struct Case
    {
        const char* name;
        std::string key;
        std::function<void (RemoteTakeTransferTest&)> interrupt;
        bool kept;
    };
    // The stall case moves the fake clock 31 s forward and forces a tick, with no bytes arriving
    // in between.
    const std::vector<Case> cases {
        { "pause, resumable", resumeKey, [] (auto& t) { t.stack.phoneSays ({ { "type", "take_pause" } }); }, true },
        { "pause, no key", "", [] (auto& t) { t.stack.phoneSays ({ { "type", "take_pause" } }); }, false },
        { "stall, resumable", resumeKey,
          [] (auto& t) { t.now += std::chrono::seconds (31); t.host->tick (true); }, true },
        { "peer lost, resumable", resumeKey, [] (auto& t) { t.stack.callbacks.onStateChange (WebRtcPeer::State::failed); }, true },
        { "peer lost, no key", "", [] (auto& t) { t.stack.callbacks.onStateChange (WebRtcPeer::State::failed); }, false },
        { "cancel, resumable", resumeKey, [] (auto& t) { t.stack.phoneSays ({ { "type", "take_cancel" } }); }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Leftovers from an earlier case are removed, so the count reflects this case alone.
        for (const auto& f : files (".tmp"))
            fs::remove (f);
        approve (c.key);
        start (metadataFor (audio));
        chunk (audio, 0, 10000);
        c.interrupt (*this);
        EXPECT_EQ (files (".tmp").size(), c.kept ? 1u : 0u);
        // Ends the session between cases; approve() then opens a new invitation on the same host.
        host->endSession();
        if (c.kept)
        {
            // a later session with the same key continues where the bytes end
            approve (c.key);
            EXPECT_EQ (start (metadataFor (audio)), json ({ { "type", "take_ack" }, { "offset", 10000 } }));
            send (audio, 10000);
            stack.phoneSays ({ { "type", "take_finish" } });
            waitFor ("take_complete");
            host->endSession();
        }
    }
}

// Every malformed take_start gets the generic error and leaves no temporary file. Faulty chunks
// get their own text and delete the take.
TEST_F (RemoteTakeTransferTest, RefusalsGetTheGenericErrorOrTheirChunkText)
{
    approve();
    const auto audio = takeAudio();
    auto withSize = [&] (json m, const json& size) { m["sizeBytes"] = size; return m; };
    // 1'073'741'825 is 1 GiB (1,073,741,824) plus one, the smallest size above 1 GiB.
    const std::vector<std::pair<const char*, json>> refused {
        { "43 bytes", withSize (metadataFor (audio), 43) },
        { "1 GiB + 1", withSize (metadataFor (audio), 1'073'741'825) },
        // Sizes that are no whole number of bytes are refused before any conversion.
        { "size 1e300", withSize (metadataFor (audio), 1e300) },
        { "size -1", withSize (metadataFor (audio), -1) },
        { "size 2^64", withSize (metadataFor (audio), json::parse ("18446744073709551616")) },
        { "size 1.5", withSize (metadataFor (audio), 1.5) },
        { "size half a byte over", withSize (metadataFor (audio), audio.size() + 0.5) },
        { "size as text", withSize (metadataFor (audio), std::to_string (audio.size())) },
        { "take id of 129 bytes", metadataFor (audio, std::string (129, 'x')) },
        { "upper-case digest", [&] { auto m = metadataFor (audio); m["sha256"] = std::string (64, 'A'); return m; }() },
        { "anchor ratio 0", [&] { auto m = metadataFor (audio); m["musicTiming"] = { { "sampleRate", 48000 }, { "partStartSample", 0 },
              { "anchors", json::array ({ json::array ({ 0, 0, 48000, 0, 0, true, 0 }) }) } }; return m; }() },
        { "playing flag as a number", [&] { auto m = metadataFor (audio); m["musicTiming"] = { { "sampleRate", 48000 }, { "partStartSample", 0 },
              { "anchors", json::array ({ json::array ({ 0, 0, 48000, 0, 1, 1, 0 }) }) } }; return m; }() },
        { "decreasing anchors", [&] { auto m = metadataFor (audio); m["musicTiming"] = { { "sampleRate", 48000 }, { "partStartSample", 0 },
              { "anchors", json::array ({ json::array ({ 10, 0, 48000, 0, 1, true, 0 }), json::array ({ 5, 0, 48000, 0, 1, true, 0 }) }) } }; return m; }() },
        { "deeper than 16", [&] { json deep = json::array(); for (int i = 0; i < 20; ++i) deep = json::array ({ deep }); auto m = metadataFor (audio); m["extra"] = deep; return m; }() },
    };
    // All refusals go to the same host in turn, so each refusal must leave it ready for the next
    // take_start.
    for (const auto& [name, metadata] : refused)
        EXPECT_EQ (start (metadata), json ({ { "type", "error" }, { "error", generic } })) << name;
    EXPECT_TRUE (files (".tmp").empty());

    // A chunk past the declared size, an empty one and one over 16 KiB delete the take.
    for (const auto& bad : { Bytes (audio.size() + 1, 1), Bytes(), Bytes (16385, 1) })
    {
        start (metadataFor (audio));
        // 100 real bytes followed by audio.size() - 99 more come to exactly one byte past the
        // declared size.
        if (bad.size() > audio.size())
            chunk (audio, 0, 100), stack.callbacks.onBinary (0, Bytes (audio.size() - 99, 1));
        else
            stack.callbacks.onBinary (0, bad);
        EXPECT_EQ (last(), json ({ { "type", "error" }, { "error", "Invalid recording chunk." } }));
        EXPECT_TRUE (files (".tmp").empty());
    }

    // One byte short: the generic error and the partial file goes.
    start (metadataFor (audio));
    // Everything but the last byte, so take_finish finds the file one byte short of sizeBytes.
    chunk (audio, 0, audio.size() - 1);
    stack.phoneSays ({ { "type", "take_finish" } });
    EXPECT_EQ (last().value ("error", ""), generic);
    EXPECT_TRUE (files (".tmp").empty());

    // Another take while one transfers discards the first.
    start (metadataFor (audio));
    // The second take_start is refused, and the first take's partial file is discarded as well.
    EXPECT_EQ (start (metadataFor (audio, "take-2")).value ("error", ""), generic);
    EXPECT_TRUE (files (".tmp").empty());

    // A digest that does not match the bytes fails at the commit.
    auto wrong = metadataFor (audio);
    // Lower-case hex of the right length passes the format check but does not match the audio, so
    // only the commit's digest check catches it.
    wrong["sha256"] = std::string (64, 'b');
    start (wrong);
    send (audio);
    stack.phoneSays ({ { "type", "take_finish" } });
    EXPECT_EQ (waitFor ("error").value ("error", ""), generic);
}

// Occupies the name the host would use for this key and metadata. A file longer than the take is
// refused and removed, after which a fresh start is acked at 0. A symlink at that name is refused
// without writing through to its target.
TEST_F (RemoteTakeTransferTest, ResumeFileLargerThanTheTakeOrALinkAtItsName)
{
    approve();
    const auto audio = takeAudio (1000);
    // temporaryName derives the resume file's name from the key and metadata, so the test can
    // create that file before the take starts.
    const auto name = recordings() / remotetake::temporaryName (resumeKey, metadataFor (audio));
    std::ofstream (name, std::ios::binary) << std::string (audio.size() + 1000, 'x');
    EXPECT_EQ (start (metadataFor (audio)).value ("error", ""), generic);
    EXPECT_FALSE (fs::exists (name));
    EXPECT_EQ (start (metadataFor (audio)), json ({ { "type", "take_ack" }, { "offset", 0 } }));
    stack.phoneSays ({ { "type", "take_cancel" } });

    const auto target = folder / "precious.txt";
    std::ofstream (target) << "keep me";
    fs::create_symlink (target, name);
    EXPECT_EQ (start (metadataFor (audio)).value ("error", ""), generic);
    std::ifstream in (target);
    EXPECT_EQ (std::string (std::istreambuf_iterator<char> (in), {}), "keep me");

    ASSERT_EQ (::mkfifo (name.c_str(), 0600), 0); // the link went with the refusal
    EXPECT_EQ (start (metadataFor (audio)).value ("error", ""), generic); // and a FIFO never blocks
}

// Ten resume files and one plain .remote.tmp file are placed before the take starts. Starting the
// take removes the 25-hour-old file and the oldest of the other eight, keeps the rest, and resumes
// its own file even though it is the oldest.
TEST_F (RemoteTakeTransferTest, PruningByCountSizeAndAgeSparesTheStartedTake)
{
    approve();
    const auto audio = takeAudio (1000);
    const auto own = recordings() / remotetake::temporaryName (resumeKey, metadataFor (audio));
    const auto base = fs::file_time_type::clock::now();
    // Four bytes, so the ack offset of 4 shows that this file was resumed rather than recreated.
    std::ofstream (own, std::ios::binary) << "RIFF";
    fs::last_write_time (own, base - std::chrono::hours (2)); // the oldest of nine
    std::vector<fs::path> others;
    for (int i = 0; i < 8; ++i)
    {
        others.push_back (recordings() / (std::string (64, (char) ('0' + i)) + ".remote-resume.tmp"));
        std::ofstream (others.back(), std::ios::binary) << "x";
        // The ages run from 60 down to 53 minutes, so others[0] is the oldest apart from the
        // take's own file.
        fs::last_write_time (others.back(), base - std::chrono::minutes (60 - i));
    }
    const auto stale = recordings() / (std::string (64, 'f') + ".remote-resume.tmp");
    std::ofstream (stale) << "x";
    fs::last_write_time (stale, base - std::chrono::hours (25));
    // Named .remote.tmp, not .remote-resume.tmp, and the test expects pruning to leave it alone.
    const auto unrelated = recordings() / (newUuidString() + ".remote.tmp");
    std::ofstream (unrelated) << "x";

    EXPECT_EQ (start (metadataFor (audio)), json ({ { "type", "take_ack" }, { "offset", 4 } }));
    EXPECT_FALSE (fs::exists (stale));
    EXPECT_FALSE (fs::exists (others[0])) << "the oldest other file goes";
    for (std::size_t i = 1; i < others.size(); ++i)
        EXPECT_TRUE (fs::exists (others[i]));
    EXPECT_TRUE (fs::exists (unrelated));
}

// The commit runs beside the session: the singer's live audio, heartbeats and the status go on.
TEST_F (RemoteTakeTransferTest, LiveAudioAndStatusGoOnWhileATakeCommits)
{
    receiver.ensureSharedMemory();
    approve();
    stack.phoneSays ({ { "type", "live_start" } });
    const auto ready = last();
    ASSERT_EQ (ready.value ("type", ""), "live_ready") << ready.dump();
    // Holding the commit keeps the work started by take_finish in progress while live packets, a
    // heartbeat and the status are checked.
    std::atomic<bool> hold { true };
    holdCommit = &hold;
    const auto take = takeAudio (3000);
    start (metadataFor (take));
    send (take);
    stack.phoneSays ({ { "type", "take_finish" } });
    ASSERT_TRUE (test::waitFor ([&] { return commitsStarted.load() == 1; }));

    corvale::test::PacketSpec spec;
    // The packet's session id is the first 16 characters of liveId, and its generation is copied
    // from the same live_ready reply.
    spec.sessionId = ready.value ("liveId", "").substr (0, 16);
    spec.generation = ready.value ("generation", std::uint64_t { 0 });
    spec.samples.assign (480, 0.25f);
    const auto before = receiver.getStatus().packetsReceived;
    // Ten 480-sample packets with sequence numbers 0 to 9 go on channel 1. The received count must
    // rise by exactly 10 while the commit still waits.
    for (std::uint32_t seq = 0; seq < 10; ++seq)
    {
        spec.seq = seq;
        stack.callbacks.onBinary (1, corvale::test::makePacket (spec));
    }
    EXPECT_EQ (receiver.getStatus().packetsReceived, before + 10) << "live audio while the take commits";
    stack.phoneSays ({ { "type", "heartbeat" } });
    EXPECT_EQ (last().value ("type", ""), "heartbeat");
    EXPECT_EQ (host->status().value ("state", ""), "connected");
    EXPECT_TRUE (committed.empty()) << "still committing";

    hold = false;
    EXPECT_EQ (waitFor ("take_complete").value ("takeId", ""), "take-1");
    // Cleared before hold leaves scope at the end of the test.
    holdCommit = nullptr;
}

// Take messages that arrive during a held commit wait and are handled in order afterwards, while
// heartbeats and status are answered at once. take_complete for take-1 must therefore come before
// take-2.
TEST_F (RemoteTakeTransferTest, TakeMessagesWaitForTheCommitAndAFloodEndsTheSession)
{
    approve();
    std::atomic<bool> hold { true };
    holdCommit = &hold;
    const auto first = takeAudio (3000);
    const auto second = takeAudio (2000);
    start (metadataFor (first));
    send (first);
    stack.phoneSays ({ { "type", "take_finish" } });
    // Meanwhile the next take starts and streams; the status still answers.
    start (metadataFor (second, "take-2"));
    send (second);
    stack.phoneSays ({ { "type", "take_finish" } });
    stack.phoneSays ({ { "type", "heartbeat" } });
    EXPECT_EQ (last().value ("type", ""), "heartbeat");
    EXPECT_EQ (host->status().value ("state", ""), "connected");
    hold = false;
    // The commit callback pushes to committed off the test thread, so the test polls until both
    // takes have been recorded.
    test::waitFor ([&] { return committed.size() >= 2; });
    std::vector<std::string> order;
    test::waitFor ([&]
    {
        std::lock_guard<std::mutex> lock (stack.textMutex);
        order.clear();
        for (const auto& [channel, m] : stack.texts)
            if (m.value ("type", "") == "take_complete")
                order.push_back (m.value ("takeId", ""));
        return order.size() >= 2;
    });
    EXPECT_EQ (order, (std::vector<std::string> { "take-1", "take-2" }));

    // 257 waiting messages are too many.
    hold = true;
    start (metadataFor (first, "take-3"));
    send (first);
    stack.phoneSays ({ { "type", "take_finish" } });
    // Each pause waits behind the held commit. After this loop the host is expected to have ended
    // the session instead of queuing more.
    for (int i = 0; i < 257; ++i)
        stack.phoneSays ({ { "type", "take_pause" } });
    EXPECT_EQ (host->status().value ("state", ""), "unavailable");
    // Released before endSession, so the held commit can finish.
    hold = false;
    host->endSession();
    holdCommit = nullptr;
}

TEST (RemoteTakeFiles, StaleTemporariesGoAtStartAndResumeFilesStay)
{
    const test::ScratchFolder scratch { "corvale-stale" };
    const auto& folder = scratch.path();
    const auto plain = folder / (newUuidString() + ".remote.tmp");
    const auto sidecar = folder / (newUuidString() + ".remote.tmp.json.tmp");
    const auto resume = folder / (std::string (64, 'a') + ".remote-resume.tmp");
    const auto resumeSidecar = folder / (std::string (64, 'a') + ".remote-resume.tmp.json.tmp");
    const auto take = folder / "song.wav";
    for (const auto& p : { plain, sidecar, resume, resumeSidecar, take })
        std::ofstream (p) << "x";
    EXPECT_EQ (remotetake::removeStaleRemoteTemporaries (folder), 3);
    EXPECT_TRUE (fs::exists (resume));
    EXPECT_TRUE (fs::exists (take));
}
