// The Bluetooth upload protocol over a socket pair: the phone's end is the test's, the
// other end is served by the real frame handler and the real take commit.
#include "engine/server/BluetoothTakes.h"
#include "engine/common/Sha256.h"
#include "tests/unit/WavFixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

namespace corvale
{
namespace
{
namespace fs = std::filesystem;
using namespace fixtures;
using nlohmann::json;

// Exercises the engine's Bluetooth take upload end to end over an AF_UNIX socket pair. The fixture
// serves one end with serveBluetoothConnection on its own thread and acts as the phone on the
// other. It writes frames built by the helpers: a 4-byte magic, a version byte, a type byte, a
// 4-byte metadata length and an 8-byte payload length, both big-endian, then the metadata JSON and
// the payload. Replies are bare 18-byte headers carrying ok or failure. Tests compare the reply
// types, the files left in the scratch folder, the announced takes and the log lines.
const DesktopIdentity identity { "desk-123", "Studio", std::string (64, 'a'), "2026-01-01T00:00:00Z" };

// Writes the low `bytes` bytes of value, most significant first. Value 0x1234 with bytes 4 gives
// 00 00 12 34, and any higher bytes are dropped.
void appendBigEndian (Bytes& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back (static_cast<std::uint8_t> (value >> (8 * i)));
}

// A frame's header announcing the given lengths, without its body.
Bytes header (std::uint8_t type, std::uint64_t metadataLength, std::uint64_t payloadLength, const std::string& magic = "CVDP")
{
    Bytes out;
    appendText (out, magic);
    // Version byte 1. With the 4-byte magic in front, this puts the type at offset 5, where
    // cutReplies reads it. The two lengths then take 4 and 8 bytes, 18 bytes in all.
    out.push_back (1);
    out.push_back (type);
    appendBigEndian (out, metadataLength, 4);
    appendBigEndian (out, payloadLength, 8);
    return out;
}

Bytes frame (std::uint8_t type, const std::string& metadata = "", const Bytes& payload = {})
{
    // Lengths come from the real metadata and payload, so these frames are always consistent.
    // Cases that lie about their lengths call header() alone.
    auto out = header (type, metadata.size(), payload.size());
    appendText (out, metadata);
    out.insert (out.end(), payload.begin(), payload.end());
    return out;
}

Bytes authenticateFrame (const std::string& id = identity.desktopId, const std::string& token = identity.pairingToken)
{
    // The defaults match identity and authenticate. Tests pass other values to get a failure.
    return frame (cvdp::authenticate, json { { "desktopId", id }, { "pairingToken", token } }.dump());
}

const Bytes take = simpleWav (pcmFormat (16, 1), 3000);

json takeMetadata (const Bytes& audio = take)
{
    // sha256 and sizeBytes describe `audio`. The digest case sends altered audio under the default
    // metadata, so only the digest disagrees.
    return { { "takeId", "bt-take-1" }, { "title", "Verse" }, { "durationMs", 5000 },
             { "sha256", sha256HexOfRange (audio.data(), audio.size()) }, { "sizeBytes", audio.size() },
             { "codec", "pcm_s16le" }, { "sampleRate", 48000 }, { "bitDepth", 16 }, { "channels", 1 } };
}

Bytes beginFrame (const json& metadata = takeMetadata()) { return frame (cvdp::beginUpload, metadata.dump()); }

// The take in three data frames.
std::vector<Bytes> dataFrames (const Bytes& audio = take)
{
    std::vector<Bytes> frames;
    // Rounds the third up, so 10 bytes give frames of 4, 4 and 2. The tests rely on the take
    // giving at least data[0] to data[2].
    const std::size_t third = (audio.size() + 2) / 3;
    for (std::size_t start = 0; start < audio.size(); start += third)
    {
        const auto end = std::min (audio.size(), start + third);
        frames.push_back (frame (cvdp::audioData, "", Bytes (audio.begin() + long (start), audio.begin() + long (end))));
    }
    return frames;
}

// `levels` arrays, one inside the other.
std::string nested (int levels)
{
    // nested (2) is [[]], two levels of nesting.
    return std::string (std::size_t (levels), '[') + std::string (std::size_t (levels), ']');
}

std::vector<Bytes> join (std::initializer_list<std::vector<Bytes>> parts)
{
    std::vector<Bytes> all;
    for (const auto& p : parts)
        all.insert (all.end(), p.begin(), p.end());
    return all;
}

// The engine's end of a socket pair, served on its own thread.
class BluetoothTakesTest : public ::testing::Test
{
protected:
    void SetUp() override { connect(); }

    void TearDown() override
    {
        disconnect();
    }

    void connect()
    {
        // Set before the stream and server exist, because the previous disconnect left it false.
        keepServing = true;
        int ends[2];
        ASSERT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        phone = ends[0];
        // The phone keeps ends[0]. The engine's end gets ends[1] and the same keepServing flag.
        engineStream = std::make_unique<platform::SocketByteStream> (ends[1], keepServing);
        server = std::thread ([this] {
serveBluetoothConnection (*engineStream, context); });
    }

    void disconnect()
    {
        // Clearing keepServing asks the server to stop. Joining before closing phone and dropping
        // engineStream keeps the stream alive for as long as the thread can use it.
        keepServing = false;
        if (server.joinable())
            server.join();
        if (phone >= 0)
            ::close (phone);
        phone = -1;
        engineStream.reset();
    }

    // Starts over with a fresh connection served under `limits`.
    void reconnect (const BluetoothLimits& limits = {})
    {
        // disconnect has joined the server thread, so the log and announcements can be cleared and
        // the limits changed before the next thread starts reading context.
        disconnect();
        logLines.clear();
        announced.clear();
        context.limits = limits;
        connect();
    }

    // False once the engine has closed its end.
    bool send (const Bytes& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size())
        {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            const auto sent = ::send (phone, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += static_cast<std::size_t> (sent);
        }
        return true;
    }

    void send (const std::vector<Bytes>& frames)
    {
        // Results are ignored, so frames sent after the engine has closed are simply lost.
        for (const auto& f : frames)
            send (f);
    }

    // Every byte the engine sends until it closes its end (or 5 s pass), cut into replies.
    std::vector<int> repliesUntilClosed()
    {
        Bytes received;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        for (;;)
        {
            pollfd p { phone, POLLIN, 0 };
            // Polls in 100 ms slices so the 5 s deadline is checked. Reaching the deadline or a
            // poll error records a failure, and the bytes received so far are still cut into
            // replies.
            if (std::chrono::steady_clock::now() > deadline || ::poll (&p, 1, 100) < 0)
            {
                ADD_FAILURE() << "the engine kept the connection open";
                break;
            }
            if (p.revents == 0)
                continue;
            std::uint8_t buffer[256];
            const auto got = ::recv (phone, buffer, sizeof (buffer), 0);
            // 0 is end of file, meaning the engine has closed its end.
            if (got <= 0)
                break;
            received.insert (received.end(), buffer, buffer + got);
        }
        return cutReplies (received);
    }

    // The next `count` replies, leaving the connection open.
    std::vector<int> replies (std::size_t count)
    {
        Bytes received;
        while (received.size() < count * cvdp::headerBytes)
        {
            pollfd p { phone, POLLIN, 0 };
            if (::poll (&p, 1, 5000) <= 0)
                break;
            std::uint8_t buffer[cvdp::headerBytes];
            // Asks recv for no more than the remaining replies need, so bytes of later replies
            // stay in the socket for the next call. A 5 s silence ends early, and the shorter list
            // fails the comparison.
            const auto got = ::recv (phone, buffer, std::min (sizeof (buffer), count * cvdp::headerBytes - received.size()), 0);
            if (got <= 0)
                break;
            received.insert (received.end(), buffer, buffer + got);
        }
        return cutReplies (received);
    }

    static std::vector<int> cutReplies (const Bytes& received)
    {
        std::vector<int> types;
        // Each reply must be a header with no metadata or payload, magic CVDP and version 1, and
        // reply[5] is its type byte. A trailing partial reply is dropped after this size check
        // fails.
        EXPECT_EQ (received.size() % cvdp::headerBytes, 0u) << "replies are 18 bytes each";
        for (std::size_t at = 0; at + cvdp::headerBytes <= received.size(); at += cvdp::headerBytes)
        {
            const Bytes reply (received.begin() + long (at), received.begin() + long (at + cvdp::headerBytes));
            EXPECT_EQ (reply, header (reply[5], 0, 0)) << "reply frame layout";
            types.push_back (reply[5]);
        }
        return types;
    }

    // Sends the frames and then a ping, hangs up its sending side and collects the replies:
    // the ping's ok comes last exactly when the connection was still open.
    std::vector<int> exchange (const std::vector<Bytes>& frames)
    {
        send (frames);
        send (frame (cvdp::ping));
        ::shutdown (phone, SHUT_WR);
        auto got = repliesUntilClosed();
        // Joining here leaves the thread unjoinable, so the next disconnect skips its join.
        server.join();
        return got;
    }

    std::vector<std::string> filesInFolder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator (scratch.path()))
            names.push_back (entry.path().filename().string());
        // Sorted, so a take's .json sidecar comes before the .wav with the same stem.
        std::sort (names.begin(), names.end());
        return names;
    }

    bool logged (const std::string& line)
    {
        // The log callback runs on the server thread, so reads take the same mutex.
        std::lock_guard<std::mutex> lock (logMutex);
        return std::find (logLines.begin(), logLines.end(), line) != logLines.end();
    }

    ScratchFolder scratch;
    // Passed to both the stream and the context. Clearing it asks the server to stop.
    std::atomic<bool> keepServing { true };
    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::vector<RecentTake> announced;
    // Members are constructed in declaration order, so scratch, keepServing and the log state
    // above must stay declared before context, which uses them.
    BluetoothContext context { identity, scratch.path().string(),
                                     [this] (const std::string& line) {
                                         std::lock_guard<std::mutex> lock (logMutex);
                                         logLines.push_back (line);
                                     },
                                     [this] (const RecentTake& t) { announced.push_back (t); }, keepServing };
    // -1 means no open socket, so disconnect closes it only once.
    int phone = -1;
    std::unique_ptr<platform::SocketByteStream> engineStream;
    std::thread server;
};

constexpr int ok = cvdp::ok;
constexpr int failure = cvdp::failure;

TEST_F (BluetoothTakesTest, UploadIsStoredWithItsSidecarAndAnnounced)
{
    send (authenticateFrame());
    send (beginFrame());
    // Waiting for both replies makes sure the begin frame has been handled before the folder is
    // listed.
    EXPECT_EQ (replies (2), (std::vector<int> { ok, ok }));

    // While the upload runs, its temporary file is named from the title, 16 bit mono 48 kHz.
    const auto during = filesInFolder();
    ASSERT_EQ (during.size(), 1u);
    EXPECT_TRUE (std::regex_match (during[0], std::regex (R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_Verse_48000Hz_16bit_mono\.tmp)")))
        << during[0];

    send (dataFrames());
    send (frame (cvdp::finish));
    // Three data oks and the finish ok. repliesUntilClosed returns cleanly only because the engine
    // closes the connection after a finished upload.
    EXPECT_EQ (repliesUntilClosed(), (std::vector<int> { ok, ok, ok, ok }));
    server.join();

    const auto stored = filesInFolder();
    ASSERT_EQ (stored.size(), 2u) << "the WAV and its sidecar, no temporaries";
    // stored[1] is the WAV because the sorted list puts the .json first.
    const auto wav = scratch.path() / stored[1];
    auto sidecar = wav;
    sidecar.replace_extension (".json");
    EXPECT_EQ (stored[0], sidecar.filename().string());
    EXPECT_EQ (readBytes (wav.string()), take);
    EXPECT_EQ (json::parse (readBytes (sidecar.string())), takeMetadata());

    ASSERT_EQ (announced.size(), 1u);
    EXPECT_EQ (announced[0].route, "Bluetooth");
    EXPECT_EQ (announced[0].takeId, "bt-take-1");
    EXPECT_EQ (announced[0].title, "Verse");
    EXPECT_EQ (announced[0].durationMs, 5000);
    EXPECT_EQ (announced[0].path, wav.string());
    EXPECT_TRUE (logged ("[BT] Client connected."));
    EXPECT_TRUE (logged ("[BT] Upload succeeded: " + wav.string()));
    EXPECT_TRUE (logged ("[BT] Client disconnected."));
}

TEST_F (BluetoothTakesTest, StoredTakeIsNeverReportedAsFailedForItsNotification)
{
    // Values of the wrong type for the notification fall back to defaults after the ok.
    auto metadata = takeMetadata();
    // A string duration and no title give the announced take the title BT_Take and duration 0, yet
    // the take is stored and all six frames get ok.
    metadata["durationMs"] = "long";
    metadata.erase ("title");
    send (authenticateFrame());
    send (beginFrame (metadata));
    send (dataFrames());
    send (frame (cvdp::finish));
    EXPECT_EQ (repliesUntilClosed(), (std::vector<int> { ok, ok, ok, ok, ok, ok }));
    server.join();
    ASSERT_EQ (announced.size(), 1u);
    EXPECT_EQ (announced[0].title, "BT_Take");
    EXPECT_EQ (announced[0].durationMs, 0);
    EXPECT_EQ (filesInFolder().size(), 2u);
}

struct FrameCase
{
    std::string label;
    std::vector<Bytes> frames;
    std::vector<int> replies; // a final ok belongs to the ping sent after the frames
    // Empty when the case checks no particular line.
    std::string logLine = {};
};

std::vector<FrameCase> frameCases()
{
    auto badTake = take;
    // Flips the lowest bit of the last byte, so the size stays the same and the digest differs.
    badTake.back() ^= 1;
    auto wrongTitle = takeMetadata();
    wrongTitle["title"] = 7;
    const auto auth = authenticateFrame();
    const auto begin = beginFrame();
    const auto data = dataFrames();
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();

    // An empty reply list means the engine closed without answering anything, not even the ping. A
    // list without the ping's final ok means the connection ended after those replies. Unknown
    // frame types get no reply but leave the connection open. Lengths over the limits close it
    // without the body ever being sent.
    return {
        { "ping before authenticate", {}, { ok } },
        { "ping after authenticate", { auth }, { ok, ok } },
        { "second authenticate", { auth, auth }, { ok, ok, ok } },
        { "wrong token", { authenticateFrame (identity.desktopId, std::string (64, 'b')) }, { failure } },
        { "wrong desktop id", { authenticateFrame ("desk-999") }, { failure } },
        { "token prefix", { authenticateFrame (identity.desktopId, identity.pairingToken.substr (0, 63)) }, { failure } },
        { "credentials missing", { frame (cvdp::authenticate, "{}") }, { failure } },
        { "credentials not JSON", { frame (cvdp::authenticate, R"({"pairingToken":")" + identity.pairingToken) }, { failure },
          "[BT] Invalid frame metadata." },
        { "credentials an array", { frame (cvdp::authenticate, "[1]") }, { failure } },
        { "desktop id a number", { frame (cvdp::authenticate, R"({"desktopId":5,"pairingToken":"x"})") }, { failure } },
        { "begin before authenticate", { begin }, {} },
        { "data before authenticate", { data[0] }, {} },
        { "finish before authenticate", { frame (cvdp::finish) }, {} },
        { "data before begin", { auth, data[0] }, { ok } },
        { "finish without begin", { auth, frame (cvdp::finish) }, { ok, failure } },
        { "begin metadata not JSON", { auth, frame (cvdp::beginUpload, "{title") }, { ok, failure } },
        { "begin metadata an array", { auth, frame (cvdp::beginUpload, "[]") }, { ok, failure } },
        { "title of the wrong type", { auth, beginFrame (wrongTitle) }, { ok, failure } },
        { "metadata nested 17 deep", { auth, frame (cvdp::beginUpload, R"({"a":)" + nested (16) + "}") }, { ok, failure } },
        { "metadata nested 16 deep is taken", join ({ { auth, frame (cvdp::beginUpload, [] {
                                                          // Wrapped as the value of extra, 15 levels become 16
                                                          // with the outer object and are accepted. The
                                                          // 17-deep case above is refused.
                                                          auto m = takeMetadata();
                                                          m["extra"] = json::parse (nested (15));
                                                          return m.dump();
                                                      }()) },
                                                      dataFrames(), { frame (cvdp::ping) } }),
          { ok, ok, ok, ok, ok, ok, ok } },
        { "second begin", { auth, begin, data[0], begin }, { ok, ok, ok, failure } },
        { "take with another digest", join ({ { auth, begin }, dataFrames (badTake), { frame (cvdp::finish) } }),
          { ok, ok, ok, ok, ok, failure }, "[BT] Validation failed: SHA-256 mismatch" },
        { "take cut short", join ({ { auth, begin }, { data[0], data[1] }, { frame (cvdp::finish) } }),
          { ok, ok, ok, ok, failure }, "[BT] Validation failed: Invalid take identity, size or digest" },
        { "unknown types", { frame (0), frame (5), frame (6), frame (8, "{}", Bytes (10, 1)), frame (9), frame (255) }, { ok } },
        { "bad magic", { frame (cvdp::ping, "", {}), header (cvdp::ping, 0, 0, "CVDX") }, { ok }, "[BT] Invalid magic" },
        { "ping announcing 2^64 bytes", { header (cvdp::ping, 0, huge) }, {} },
        { "unknown type announcing 2^64 bytes", { header (9, 0, huge) }, {} },
        { "metadata over 64 KiB", { header (cvdp::authenticate, 65'537, 0) }, {} },
        { "metadata of 4 GiB after authenticate", { auth, header (cvdp::ping, 0xffffffffu, 0) }, { ok } },
        { "ignored payload over 64 KiB", { auth, header (cvdp::finish, 0, 65'537) }, { ok } },
        { "data over 1 GiB", { auth, begin, header (cvdp::audioData, 0, (1ull << 30) + 1) }, { ok, ok } },
        { "data announcing 2^64 bytes", { auth, begin, data[0], header (cvdp::audioData, 0, huge) }, { ok, ok, ok } },
    };
}

TEST_F (BluetoothTakesTest, FrameTable)
{
    // Each case gets a fresh connection with default limits and ends with the folder emptied, so
    // no case sees another case's files.
    for (const auto& c : frameCases())
    {
        SCOPED_TRACE (c.label);
        reconnect();
        EXPECT_EQ (exchange (c.frames), c.replies);
        EXPECT_EQ (filesInFolder(), std::vector<std::string> {}) << "nothing stored, no temporary left";
        EXPECT_TRUE (announced.empty());
        if (! c.logLine.empty())
        {
            EXPECT_TRUE (logged (c.logLine)) << c.logLine;
        }
        EXPECT_TRUE (logged ("[BT] Client disconnected."));
        // Any log line that holds the first 16 characters of the token fails the case.
        for (const auto& line : logLines)
            EXPECT_EQ (line.find (identity.pairingToken.substr (0, 16)), std::string::npos) << "the token is never logged: " << line;
        for (const auto& entry : fs::directory_iterator (scratch.path()))
            fs::remove_all (entry.path());
    }
}

TEST_F (BluetoothTakesTest, DisconnectPartWayLeavesNoTemporary)
{
    send (authenticateFrame());
    send (beginFrame());
    const auto data = dataFrames();
    send (data[0]);
    send (data[1]);
    // Half of the third frame, then the phone is gone.
    send (Bytes (data[2].begin(), data[2].begin() + long (data[2].size() / 2)));
    // Oks for authenticate, begin and the two whole data frames. The half frame is still pending,
    // and the temporary file exists.
    EXPECT_EQ (replies (4), (std::vector<int> { ok, ok, ok, ok }));
    EXPECT_EQ (filesInFolder().size(), 1u);
    ::shutdown (phone, SHUT_RDWR);
    server.join();
    EXPECT_EQ (filesInFolder(), std::vector<std::string> {});
    EXPECT_TRUE (logged ("[BT] Client disconnected."));
}

TEST_F (BluetoothTakesTest, StopEndsAnIdleConnectionPromptly)
{
    send (authenticateFrame());
    send (beginFrame());
    EXPECT_EQ (replies (2), (std::vector<int> { ok, ok }));

    const auto started = std::chrono::steady_clock::now();
    // The phone stays open and silent, so only keepServing can end the connection. The 2 s bound
    // shows the server notices it without waiting for input.
    keepServing = false;
    server.join();
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (2));
    EXPECT_EQ (filesInFolder(), std::vector<std::string> {});
}

TEST_F (BluetoothTakesTest, StopEndsAConnectionWhosePhoneNeverReads)
{
    // Pings until both directions are full: the engine then waits to write a reply.
    Bytes pings = authenticateFrame();
    // 50,000 pings of 18 bytes each come to 900,000 bytes, enough that the ASSERT below can see
    // sending stall.
    for (int i = 0; i < 50'000; ++i)
    {
        const auto ping = frame (cvdp::ping);
        pings.insert (pings.end(), ping.begin(), ping.end());
    }
    std::size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    // MSG_DONTWAIT keeps the phone from blocking, and sending stops after 300 ms without progress.
    while (sent < pings.size() && std::chrono::steady_clock::now() - lastProgress < std::chrono::milliseconds (300))
    {
        const auto n = ::send (phone, pings.data() + sent, pings.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += static_cast<std::size_t> (n);
            lastProgress = std::chrono::steady_clock::now();
        }
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    ASSERT_LT (sent, pings.size()) << "the engine stopped taking frames once its replies backed up";

    const auto started = std::chrono::steady_clock::now();
    // The engine is stuck writing a reply nobody reads, so stopping must interrupt that write
    // within 2 s.
    keepServing = false;
    server.join();
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (2));
}

// What the phone does in a limits case: bytes, then a pause before the next step.
struct PhoneStep
{
    Bytes bytes;
    std::chrono::milliseconds pauseAfter { 0 };
};

struct LimitCase
{
    std::string label;
    BluetoothLimits limits;
    std::vector<PhoneStep> steps;
    std::vector<int> replies;
    std::string logLine;       // one of the limit lines, or empty when none may be logged
    std::size_t storedFiles;   // 2 for a stored take and its sidecar
};

// Every frame gets the same pause after it.
std::vector<PhoneStep> steps (const std::vector<Bytes>& frames, std::chrono::milliseconds pause = {})
{
    std::vector<PhoneStep> out;
    for (const auto& f : frames)
        out.push_back ({ f, pause });
    return out;
}

std::vector<Bytes> repeated (const Bytes& f, int count) { return std::vector<Bytes> (std::size_t (count), f); }

// The bytes of `frames` one at a time, `pause` apart.
std::vector<PhoneStep> trickled (const std::vector<Bytes>& frames, std::chrono::milliseconds pause)
{
    std::vector<PhoneStep> out;
    for (const auto& f : frames)
        for (const auto byte : f)
            out.push_back ({ Bytes { byte }, pause });
    return out;
}

std::vector<LimitCase> limitCases()
{
    using std::chrono::milliseconds;
    const auto auth = authenticateFrame();
    const auto begin = beginFrame();
    const auto data = dataFrames();
    const auto ping = frame (cvdp::ping);
    const auto unknown = frame (9, "{}", Bytes (4, 1));
    // A whole upload of authenticate, begin, three data frames and finish, answered by six
    // replies.
    const auto upload = join ({ { auth, begin }, data, { frame (cvdp::finish) } });
    const std::string authTimedOut = "[BT] Authentication timed out; connection closed.";
    const std::string idle = "[BT] Connection idle; closed.";
    const std::string tooMany = "[BT] Too many frames before authentication; connection closed.";
    // Long enough that no case reaches it.
    const milliseconds forever { 600'000 };
    const std::vector<int> oks16 (16, ok);

    // Each limit triple is the authentication deadline, the idle limit and the number of frames
    // allowed before authenticating. {} keeps the defaults, under which 16 pings get ok and the
    // 17th closes the connection. Unknown frames count toward the limit without a reply, so a
    // limit of 2 ends at the third frame after one ok. Eight pings and eight unknown frames stay
    // within 16, so the upload that follows brings the total to 14 oks: eight for the pings and
    // six for the upload.
    return {
        { "silent peer", { milliseconds (300), forever, 16 }, {}, {}, authTimedOut, 0 },
        { "silent after a ping", { forever, milliseconds (300), 16 }, steps ({ ping }), { ok }, idle, 0 },
        // A byte every 100 ms is never idle, but never authenticates either.
        { "trickling peer", { milliseconds (1000), milliseconds (2000), 16 },
          trickled (repeated (ping, 3), milliseconds (100)), {}, authTimedOut, 0 },
        { "trickled authenticate", { milliseconds (1000), milliseconds (2000), 16 },
          trickled ({ auth }, milliseconds (100)), {}, authTimedOut, 0 },
        { "17 pings", {}, steps (repeated (ping, 17)), oks16, tooMany, 0 },
        { "17 unknown frames", {}, steps (repeated (unknown, 17)), {}, tooMany, 0 },
        { "pings and unknown frames count together", { forever, forever, 2 }, steps ({ ping, unknown, ping }), { ok },
          tooMany, 0 },
        { "upload idle between frames", { forever, milliseconds (300), 16 }, steps ({ auth, begin, data[0] }),
          { ok, ok, ok }, idle, 0 },
        { "upload idle inside a frame", { forever, milliseconds (300), 16 },
          steps ({ auth, begin, Bytes (data[0].begin(), data[0].begin() + long (data[0].size() / 2)) }), { ok, ok },
          idle, 0 },
        // Once authenticated the deadline is gone, and idle time is counted between bytes.
        { "upload outlasting both limits in total", { milliseconds (500), milliseconds (1500), 16 },
          steps (upload, milliseconds (300)), { ok, ok, ok, ok, ok, ok }, "", 2 },
        { "16 frames then authenticate", {}, steps (join ({ repeated (ping, 8), repeated (unknown, 8), upload })),
          std::vector<int> (14, ok), "", 2 },
    };
}

TEST_F (BluetoothTakesTest, LimitTable)
{
    const std::vector<std::string> limitLines { "[BT] Authentication timed out; connection closed.",
                                                "[BT] Connection idle; closed.",
                                                "[BT] Too many frames before authentication; connection closed." };
    for (const auto& c : limitCases())
    {
        SCOPED_TRACE (c.label);
        reconnect (c.limits);
        for (const auto& step : c.steps)
        {
            // Once the engine has closed, the remaining steps are skipped.
            if (! send (step.bytes))
                break;
            std::this_thread::sleep_for (step.pauseAfter);
        }
        // The engine must end the connection itself: the phone keeps its end open.
        EXPECT_EQ (repliesUntilClosed(), c.replies);
        // Clearing keepServing before the join also covers the case where repliesUntilClosed gave
        // up at its deadline.
        keepServing = false;
        server.join();

        EXPECT_EQ (filesInFolder().size(), c.storedFiles) << "a partial upload is deleted";
        for (const auto& line : limitLines)
            EXPECT_EQ (logged (line), line == c.logLine) << line;
        EXPECT_TRUE (logged ("[BT] Client disconnected."));
        for (const auto& entry : fs::directory_iterator (scratch.path()))
            fs::remove_all (entry.path());
    }
}

TEST_F (BluetoothTakesTest, IdleLimitEndsAConnectionWhosePhoneNeverReads)
{
    // Authenticated, then pings without reading a reply: the engine's writes back up.
    reconnect ({ std::chrono::milliseconds (600'000), std::chrono::milliseconds (300), 16 });
    ASSERT_TRUE (send (authenticateFrame()));
    const auto ping = frame (cvdp::ping);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (! logged ("[BT] Client disconnected.") && std::chrono::steady_clock::now() < deadline)
    {
        // Non-blocking pings pile up until the buffers fill. A failed send waits 10 ms and tries
        // again until the disconnect is logged or 5 s pass.
        if (::send (phone, ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    EXPECT_TRUE (logged ("[BT] Connection idle; closed."));
}

TEST (BluetoothTemporaries, OnlyBluetoothLeftoversAreRemovedAtStart)
{
    ScratchFolder folder;
    const std::vector<std::string> leftovers { "2026-01-31_09-05-07_Verse_48000Hz_16bit_mono.tmp",
                                               "2026-01-31_09-05-07_BT_Take_48000Hz_16bit_mono_3.tmp",
                                               "2026-01-31_09-05-07_Verse_48000Hz_16bit_mono.tmp.json.tmp" };
    const std::vector<std::string> kept { "2026-01-31_09-05-07_Verse_48000Hz_16bit_mono_0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.wav",
                                          "2026-01-31_09-05-07_Verse_48000Hz_24bit_mono.tmp", "notes.tmp",
                                          "Verse_48000Hz_16bit_mono.tmp" };
    for (const auto& name : leftovers)
        writeBytes (folder.file (name), { 1 });
    for (const auto& name : kept)
        writeBytes (folder.file (name), { 1 });

    // The count must equal the three leftovers. The kept names show that a 24-bit name, a name
    // without the timestamp prefix, a plain notes.tmp and a finished .wav are left alone.
    EXPECT_EQ (removeStaleBluetoothTemporaries (folder.path().string()), 3);
    for (const auto& name : kept)
        EXPECT_TRUE (fs::exists (folder.file (name))) << name;
}
} // namespace
} // namespace corvale
