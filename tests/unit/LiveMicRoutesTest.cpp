// The live-mic start route driven without a server: interface lists of the test's own, and
// arrival addresses in the IPv4-mapped form the engine's IPv4-only listener never shows.
#include "engine/server/LiveMicRoutes.h"
#include "LiveMicReceiverFixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

using namespace corvale;
using corvale::test::Receiver;
using nlohmann::json;

namespace
{
NetworkCandidate candidate (const char* host, const char* interfaceName, const char* routeType,
                            bool reachable = true, bool loopback = false)
{
    NetworkCandidate c;
    c.host = host;
    c.label = "Network";
    c.interfaceName = interfaceName;
    c.displayName = std::string (interfaceName) + " adapter";
    c.routeType = routeType;
    c.isLoopback = loopback;
    c.isLocallyReachable = reachable;
    return c;
}

// A raw enumeration: the unreachable and the loopback-flagged entry stay in it, as they do
// for the interface log.
const std::vector<NetworkCandidate> interfaces = {
    candidate ("10.0.0.6", "eth1", "unknown", false),
    candidate ("192.168.1.20", "wlan0", "wifi_lan"),
    candidate ("10.0.0.8", "lo:1", "unknown", true, true),
    candidate ("192.168.1.20", "eth2", "unknown"),
    candidate ("10.0.0.5", "eth0", "unknown"),
};

// Holds one route object over a fresh receiver. Log lines collect in `lines` and each
// session-start callback bumps `sessionsStarted`. `routes` is declared last because members are
// initialised in declaration order, so the receiver, identity and both capture targets exist
// before the route object is built with them.
struct LiveRoutes
{
    Receiver receiver;
    // "desk-1" here is the desktopId that startBody sends by default; a body naming any other id
    // is refused with 401.
    DesktopIdentity identity { "desk-1", "Studio", std::string (32, 'a'), "2026-01-01T00:00:00Z" };
    std::vector<std::string> lines;
    int sessionsStarted = 0;
    // The interface callback hands back the whole raw list on every call, so the route must do its
    // own skipping of the unreachable and loopback-flagged entries.
    LiveMicRoutes routes { *receiver.rx, identity, [] { return interfaces; },
                           [this] (const std::string& line) { lines.push_back (line); },
                           [this] { ++sessionsStarted; } };

    // The default local address belongs to both wlan0 and eth2. The default peer is the address
    // from which the started session later accepts packets.
    HttpReply start (const std::string& body, const std::string& localAddress = "192.168.1.20",
                     const std::string& peerAddress = "192.168.1.30")
    {
        HttpRequest request;
        request.method = "POST";
        request.path = "/api/v1/live/start-session";
        request.peerAddress = peerAddress;
        request.localAddress = localAddress;
        request.body = body;
        HttpReply reply;
        // The handler is called directly, so only the request fields set above reach it.
        routes.startSession (request, reply);
        return reply;
    }

    // Does a substring search over every collected line, so callers may pass a fragment. An empty
    // text matches as soon as any line exists, and nothing matches while `lines` is empty.
    bool logged (const std::string& text) const
    {
        for (const auto& line : lines)
            if (line.find (text) != std::string::npos)
                return true;
        return false;
    }
};

// Starts from a valid body and lets `update` replace or add top-level keys. For example, startBody
// ({ { "desktopId", "desk-2" } }) dumps desktopId "desk-2" with latencyMode still "balanced".
std::string startBody (json fields = json::object())
{
    json body = { { "desktopId", "desk-1" }, { "latencyMode", "balanced" } };
    body.update (fields);
    return body.dump();
}

TEST (LiveMicStartRoute, RefusalsLeaveTheRunningSessionAlone)
{
    // The candidate list a 409 must carry: eth1 is missing because it is unreachable, and lo:1
    // because it is flagged loopback. Only host, interface name, display name and route type are
    // listed per entry.
    const json noRoute = {
        { "ok", false },
        { "error", "Could not match request route to a reachable Engine interface." },
        // Reachable, not loopback, in enumeration order; both adapters of 192.168.1.20.
        { "availableCandidates",
          { { { "host", "192.168.1.20" }, { "interfaceName", "wlan0" }, { "displayName", "wlan0 adapter" }, { "routeType", "wifi_lan" } },
            { { "host", "192.168.1.20" }, { "interfaceName", "eth2" }, { "displayName", "eth2 adapter" }, { "routeType", "unknown" } },
            { { "host", "10.0.0.5" }, { "interfaceName", "eth0" }, { "displayName", "eth0 adapter" }, { "routeType", "unknown" } } } },
    };
    // The format cases get past route matching, since their log shows "Matched client IP", and are
    // then expected to end in this 503 reply.
    const json unbound = { { "ok", false }, { "error", "Could not bind UDP socket" } };
    // Each row gives the refused request, the local address it arrived on, the expected status and
    // reply, and a fragment some log line must contain. The mapped-loopback row expects the log to
    // show the address without its "::ffff:" prefix.
    const struct
    {
        const char* name;
        std::string body;
        std::string localAddress;
        int status;
        json reply; // null: only the error's beginning is fixed
        std::string errorPrefix;
        std::string logLine;
    } cases[] = {
        { "not JSON", "{not json", "192.168.1.20", 400, nullptr, "Invalid request format: ", "[Live Mic] start-session parse error: " },
        { "wrong type", startBody ({ { "latencyMode", 5 } }), "192.168.1.20", 400, nullptr, "Invalid request format: ", "start-session parse error" },
        { "other desktop", startBody ({ { "desktopId", "desk-2" } }), "192.168.1.20", 401,
          { { "ok", false }, { "error", "Invalid desktopId" } }, "", "[Live Mic] Rejected: desktopId mismatch. Got 'desk-2' expected 'desk-1'" },
        { "arrived on loopback", startBody(), "127.0.0.1", 409, noRoute, "", "no exact route match for Host=127.0.0.1" },
        { "arrived on mapped loopback", startBody(), "::ffff:127.0.0.1", 409, noRoute, "", "no exact route match for Host=127.0.0.1" },
        { "interface not reachable", startBody(), "10.0.0.6", 409, noRoute, "", "no exact route match for Host=10.0.0.6" },
        { "interface flagged loopback", startBody(), "10.0.0.8", 409, noRoute, "", "no exact route match for Host=10.0.0.8" },
        { "address of no interface", startBody(), "192.168.1.2", 409, noRoute, "", "no exact route match for Host=192.168.1.2" },
        { "bit depth 32", startBody ({ { "bitDepth", 32 } }), "192.168.1.20", 503, unbound, "", "Matched client IP" },
        { "44.1 kHz", startBody ({ { "sampleRate", 44100 } }), "192.168.1.20", 503, unbound, "", "Matched client IP" },
        { "rate beyond 32 bits", startBody ({ { "sampleRate", 1e30 } }), "192.168.1.20", 503, unbound, "", "Matched client IP" },
        { "stereo", startBody ({ { "channels", 2 } }), "192.168.1.20", 503, unbound, "", "Matched client IP" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh fixture per row keeps sessions and log lines from leaking between cases.
        LiveRoutes live;
        // The first start uses the defaults and must succeed. Its reply supplies the sessionId and
        // sessionGeneration the refusal must leave in place.
        const auto running = json::parse (live.start (startBody()).body);
        ASSERT_EQ (live.sessionsStarted, 1);
        // Cleared so the log checks below see only the refused request's lines.
        live.lines.clear();

        const auto reply = live.start (c.body, c.localAddress);
        EXPECT_EQ (reply.status, c.status);
        EXPECT_EQ (reply.contentType, "application/json");
        const auto body = json::parse (reply.body);
        if (c.reply.is_null())
        {
            EXPECT_EQ (body["ok"], false);
            // `rfind (prefix, 0) == 0` holds only when the error text begins with the prefix,
            // because the parser's own wording follows it.
            EXPECT_EQ (body["error"].get<std::string>().rfind (c.errorPrefix, 0), 0u) << body["error"];
        }
        else
            EXPECT_EQ (body, c.reply);
        EXPECT_TRUE (live.logged (c.logLine)) << c.logLine;
        EXPECT_FALSE (live.logged ("Started session"));

        // The receiver must still report the first session's id and generation as active after the
        // refusal.
        const auto after = live.receiver.rx->getStatus();
        EXPECT_EQ (after.sessionId, running["sessionId"]);
        EXPECT_EQ (after.generation, running["sessionGeneration"]);
        EXPECT_TRUE (after.active);
        EXPECT_EQ (live.sessionsStarted, 1);
    }
}

// Runs `work` on a thread of its own in a mount namespace of its own: what it mounts nobody
// else sees, and it goes with the thread. False when this process may not make one.
bool inMountNamespaceOfItsOwn (const std::function<void()>& work)
{
    // Written only on the inner thread and read after `join`. That ordering also keeps the
    // references the lambda captured alive for as long as it runs.
    bool made = false;
    std::thread ([&]
    {
        // After unsharing, the root is remounted recursively private so later mounts do not
        // propagate back to the namespace the test runs in. If either call fails, `made` stays
        // false and `work` never runs.
        made = ::unshare (CLONE_NEWNS) == 0 && ::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (made)
            work();
    }).join();
    return made;
}

// A small file system at `folder` with the Corvale folder in it, and a filler that takes
// every page of it.
void fillSmallDisk (const std::filesystem::path& folder)
{
    // A 256 KiB tmpfs is mounted over the folder. An ASSERT in a void function only returns early,
    // so the caller wraps this call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ (::mount ("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror (errno);
    // The folder is made before filling, so it exists but nothing more fits inside it.
    ASSERT_TRUE (std::filesystem::create_directory (folder / "Corvale"));
    const int fd = ::open ((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (fd, 0);
    const std::vector<char> page (4096, 'f');
    // Writes 4096-byte pages until a write returns zero or less.
    while (::write (fd, page.data(), page.size()) > 0)
        ;
    // Saved before `close`, which may overwrite errno. Only ENOSPC counts as a full disk; any
    // other error fails the test.
    const int error = errno;
    ::close (fd);
    ASSERT_EQ (error, ENOSPC);
}

// A ring file that cannot be made is no network fault: the reply says what is wrong and
// what to do, and a full disk has its own words.
TEST (LiveMicStartRoute, ARingThatCannotBeMadeIsNamedInTheRefusal)
{
    // `spoil` receives the scratch folder. The first row puts a one-byte file where the ring's
    // folder should be, and the second needs its own mounts.
    const struct
    {
        const char* name;
        std::function<void (const std::filesystem::path& folder)> spoil; // the ring's folder's folder
        bool ownMounts;
        std::string error;
    } rows[] = {
        { "a file where the folder should be", [] (const std::filesystem::path& folder)
          { std::ofstream (folder / "Corvale").put ('x'); }, false,
          "The live microphone's shared file could not be made on this computer. "
          "Check that the Corvale folder in the user's settings can be written, then try again." },
        { "a full disk", fillSmallDisk, true, "Not enough disk space for the live microphone. Free some space and try again." },
    };
    // Set when a namespace cannot be made. The skip is reported only after the loop, so the other
    // row still runs and its checks count.
    bool skipped = false;
    for (const auto& row : rows)
    {
        // Made and removed outside the namespace, where nothing is mounted on it.
        const corvale::test::ScratchFolder scratch { "corvale-noring" };
        const auto refuse = [&]
        {
            SCOPED_TRACE (row.name); // on the namespace's thread too
            ASSERT_NO_FATAL_FAILURE (row.spoil (scratch.path()));
            Receiver receiver (true, scratch.path() / "Corvale" / "LiveMicRingBuffer");
            DesktopIdentity identity { "desk-1", "Studio", std::string (32, 'a'), "2026-01-01T00:00:00Z" };
            int started = 0;
            // Log lines are dropped here, and `started` counts start callbacks, which must stay at
            // zero.
            LiveMicRoutes routes { *receiver.rx, identity, [] { return interfaces; }, [] (const std::string&) {}, [&] { ++started; } };

            HttpRequest request;
            request.method = "POST";
            request.path = "/api/v1/live/start-session";
            request.peerAddress = "192.168.1.30";
            request.localAddress = "192.168.1.20";
            request.body = startBody();
            HttpReply reply;
            routes.startSession (request, reply);
            EXPECT_EQ (reply.status, 503);
            EXPECT_EQ (json::parse (reply.body), (json { { "ok", false }, { "error", row.error } }));
            EXPECT_EQ (started, 0);
            // The receiver must remain "idle", with no half-started session left behind.
            EXPECT_EQ (receiver.rx->getStatus().state, "idle");
        };
        // The first row runs on the test thread; the full-disk row runs only inside its own
        // namespace.
        if (! row.ownMounts)
            refuse();
        else if (! inMountNamespaceOfItsOwn (refuse))
            skipped = true;
    }
    if (skipped)
        GTEST_SKIP() << "a full disk needs the right to mount a file system";
}

TEST (LiveMicStartRoute, MappedAddressesAreMatchedAndOnlyTheAskingPhoneFeedsTheSession)
{
    LiveRoutes live;
    // Both the arrival and the peer address come in IPv4-mapped form. The reply is expected to
    // carry plain dotted addresses.
    const auto reply = live.start (startBody(), "::ffff:192.168.1.20", "::ffff:192.168.1.30");
    ASSERT_EQ (reply.status, 200) << reply.body;
    const auto body = json::parse (reply.body);

    // The first adapter with the arrival address; every reachable, non-loopback host in order.
    EXPECT_EQ (body["activeHost"], "192.168.1.20");
    EXPECT_EQ (body["udpHost"], "192.168.1.20");
    // wlan0 wins over eth2 because it comes first in the enumeration with the arrival address.
    EXPECT_EQ (body["selectedInterfaceName"], "wlan0");
    EXPECT_EQ (body["routeType"], "wifi_lan");
    EXPECT_EQ (body["udpHosts"], json ({ "192.168.1.20", "192.168.1.20", "10.0.0.5" }));
    EXPECT_EQ (body["udpPort"], live.receiver.rx->getUdpPort());
    EXPECT_EQ (live.sessionsStarted, 1);
    EXPECT_TRUE (live.logged ("[Live Mic] Client connected via Host header IP: 192.168.1.20"));
    // The log lists every enumerated entry, including the loopback-flagged one that the reply
    // leaves out.
    EXPECT_TRUE (live.logged ("[Live Mic]   Candidate: 10.0.0.8 iface=lo:1 route=unknown label=Network loopback=Y private=Y"));
    EXPECT_TRUE (live.logged ("[Live Mic] Matched client IP to candidate: 192.168.1.20 (wifi_lan, wlan0)"));

    const auto status = live.receiver.rx->getStatus();
    EXPECT_EQ (status.sessionId, body["sessionId"]);
    EXPECT_EQ (status.activeRoute, "wifi_lan");

    // The fixture's packets carry the new session's id, so only the sender address differs between
    // the two sends below.
    live.receiver.sessionId = status.sessionId;
    // A packet from another host on the same network is not counted. The one from the plain form
    // of the asking peer is.
    live.receiver.send (live.receiver.packet (1, 960), "192.168.1.31");
    EXPECT_EQ (live.receiver.rx->getStatus().packetsReceived, 0u);
    live.receiver.send (live.receiver.packet (1, 960), "192.168.1.30");
    EXPECT_EQ (live.receiver.rx->getStatus().packetsReceived, 1u);
}
} // namespace

namespace
{
// Calls any LiveMicRoutes handler with this signature through a pointer to member. The request
// path is not set, since the handler is invoked directly.
HttpReply call (LiveRoutes& live, void (LiveMicRoutes::*route) (const HttpRequest&, HttpReply&), const json& body,
                const std::string& peer = "192.168.1.30")
{
    HttpRequest request;
    request.method = "POST";
    request.peerAddress = peer;
    request.localAddress = "192.168.1.20";
    request.body = body.dump();
    HttpReply reply;
    (live.routes.*route) (request, reply);
    return reply;
}

TEST (LiveMicSessionRoutes, AGenerationWrittenIntoTheRingFileDoesNotEndTheSession)
{
    // Any local process can write the ring file's generation; the session's is the engine's.
    LiveRoutes live;
    const auto started = json::parse (live.start (startBody()).body);
    const auto id = started["sessionId"].get<std::string>();
    const auto generation = started["sessionGeneration"].get<std::uint64_t>();
    // One packet from the asking peer reaches the session before its ring file is tampered with.
    live.receiver.send (live.receiver.packet (0, 960), "192.168.1.30");

    // Writes the generation field at byte offset 8 of the ring file, as any local process could.
    live.receiver.poke<std::uint64_t> (8, generation + 7);
    const json beat = { { "sessionId", id }, { "generation", generation } };
    auto reply = call (live, &LiveMicRoutes::heartbeat, beat);
    ASSERT_EQ (reply.status, 200) << reply.body;
    EXPECT_EQ (json::parse (reply.body)["sessionGeneration"], generation);
    EXPECT_EQ (live.receiver.field<std::uint64_t> (8), generation) << "the engine's own field is put right";

    live.receiver.poke<std::uint64_t> (8, generation + 7);
    // The receiver's own status keeps the engine's generation, whatever the file says.
    EXPECT_EQ (live.receiver.rx->getStatus().generation, generation);
    // A heartbeat quoting the file's generation is refused, since the engine's value is the
    // session's.
    reply = call (live, &LiveMicRoutes::heartbeat, { { "sessionId", id }, { "generation", generation + 7 } });
    EXPECT_EQ (reply.status, 409) << "the generation the file showed is not the session's";

    // The file's generation is overwritten again, and a stop naming the engine's generation still
    // succeeds.
    live.receiver.poke<std::uint64_t> (8, 1);
    reply = call (live, &LiveMicRoutes::stopSession, { { "sessionId", id }, { "generation", generation } });
    EXPECT_EQ (reply.status, 200) << reply.body;
    EXPECT_FALSE (live.receiver.rx->getStatus().active);
}
} // namespace

namespace
{
// The phone's latency mode reaches the Live Mic tab through the live status, and the log.
TEST (LiveMicStartRoute, TheLatencyModeIsKeptAsItMayBeShown)
{
    // Each row pairs the latency mode sent with the text expected in the status and the log. The
    // last row loses its newline and its 0x1b byte but keeps the rest.
    const std::pair<std::string, std::string> rows[] = {
        { "stable", "stable" },
        { "\xe2\x80\xae" "elbats" "\xe2\x80\xac\xe2\x80\x8b\xe2\x81\xa6", "elbats" },
        { "lo\xe2\x81\xa0w", "low" },
        { "low\n\x1b[2J", "low[2J" },
    };
    for (const auto& [sent, kept] : rows)
    {
        SCOPED_TRACE (kept);
        LiveRoutes live;
        ASSERT_EQ (live.start (startBody ({ { "latencyMode", sent } })).status, 200);
        EXPECT_EQ (live.receiver.rx->getStatus().latencyMode, kept);
        // The receiver's log is checked here, not the route's `lines`.
        EXPECT_TRUE (live.receiver.logged ("mode=" + kept + " generation="));
    }
}
} // namespace
