// The live-mic routes over the LiveMicReceiver: the request checks, the route match of a
// start and the JSON of every reply.
#include "engine/server/LiveMicRoutes.h"

#include "engine/common/Identifiers.h"
#include "engine/common/JsonNumbers.h"
#include "engine/links/LiveMicReceiver.h"
#include "engine/server/AccessRules.h"
#include "engine/server/JsonReplies.h"
#include "engine/server/Pairing.h"
#include "platform/MonotonicClock.h"
#include "platform/TextRules.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvale
{
namespace
{
using nlohmann::json;

// Bodies sent verbatim by sendFixedJson, so their key order is as written here, unlike replies
// built through sendJson, whose keys come out sorted.
constexpr const char* sessionChanged = R"({"ok":false,"error":"Live session has expired or changed"})";
constexpr const char* invalidStop = R"({"ok":false,"error":"Invalid stop request"})";

// A refused start, in words the phone shows: the network's fault only where it is.
std::string startRefusalText (LiveMicReceiver::StartRefusal refusal)
{
    using Refusal = LiveMicReceiver::StartRefusal;
    // Only ringNoSpace and ringFailed have their own texts; every other refusal, none included,
    // falls through to the socket text.
    if (refusal == Refusal::ringNoSpace)
        return "Not enough disk space for the live microphone. Free some space and try again.";
    if (refusal == Refusal::ringFailed)
        return "The live microphone's shared file could not be made on this computer. "
               "Check that the Corvale folder in the user's settings can be written, then try again.";
    return "Could not bind UDP socket";
}

// The body is written as given, with no JSON serialization, so it must already be valid JSON.
void sendFixedJson (HttpReply& response, int status, const char* body)
{
    response.status = status;
    response.setContent (body, "application/json");
}

// With emptyIsObject an empty body reads as {}, so every field takes its default; start passes
// false, so an empty body fails to parse and gets its 400.
json parseBody (const std::string& body, bool emptyIsObject)
{
    if (body.empty() && emptyIsObject)
        return json::object();
    return json::parse (body);
}

// An integer field. Numbers beyond 32 bits (or fractions out of range) come back as -1,
// which no check accepts, rather than as an undefined conversion; other types throw.
int intField (const json& body, const char* key, int fallback)
{
    const auto found = body.find (key);
    if (found == body.end())
        return fallback;
    // Unsigned is checked first because the parser marks non-negative integers as unsigned: 48000
    // takes this branch, while 3000000000 exceeds the int maximum and yields -1.
    if (found->is_number_unsigned())
    {
        const auto value = found->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t> (std::numeric_limits<int>::max()) ? static_cast<int> (value) : -1;
    }
    // Negative integers land here: -3000000000 is below the int minimum and yields -1.
    if (found->is_number_integer())
    {
        const auto value = found->get<std::int64_t>();
        return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max() ? static_cast<int> (value) : -1;
    }
    if (found->is_number_float())
    {
        const auto value = found->get<double>();
        // A fraction is truncated toward zero, so 44100.7 becomes 44100. The 2e9 bound keeps the
        // cast under the int maximum of 2147483647, and a non-finite value gives -1.
        return std::isfinite (value) && std::fabs (value) < 2.0e9 ? static_cast<int> (value) : -1;
    }
    // A non-number goes to the reader's own conversion. The type error it raises is a
    // json::exception, which readStartRequest answers with a 400.
    return found->get<int>(); // throws the reader's type error
}

// A number no session generation can be: refused like a value of the wrong type.
struct InvalidGeneration : std::runtime_error
{
    // This message becomes the error text of the 400 reply in heartbeat.
    InvalidGeneration() : std::runtime_error ("Invalid generation") {}
};

// The body's "generation" (default 0). A number is converted only when it is a whole number
// of 64 bits or less (converting any other would be undefined, clamping it could name a real
// generation); other types convert as the reader does, or raise its type error.
std::uint64_t generationField (const json& body)
{
    // Only an object is searched. For an array or scalar body, the value call below raises the
    // reader's type error, which is caught as a json::exception.
    if (body.is_object())
    {
        const auto found = body.find ("generation");
        if (found != body.end() && found->is_number())
        {
            if (const auto generation = exactNumber<std::uint64_t> (*found))
                return *generation;
            // A number that exactNumber cannot give as a 64-bit unsigned is refused outright
            // rather than defaulted, so it can never pass the generation comparison.
            throw InvalidGeneration();
        }
    }
    // An absent key gives 0; a present non-number is left to value's own conversion.
    return body.value ("generation", std::uint64_t { 0 });
}

// The order written here is not the order sent, because the object's keys come out sorted. Both
// "generation" and "sessionGeneration" carry s.generation.
json liveStatusJson (const LiveMicReceiverStatus& s)
{
    return {
        { "isStreaming", s.isStreaming },
        { "active", s.active },
        { "state", s.state },
        { "startedBy", s.startedBy },
        { "stoppedBy", s.stoppedBy },
        { "stopReason", s.stopReason },
        { "updatedAtMs", s.updatedAtMs },
        { "lastPacketAtMs", s.lastPacketAtMs },
        { "lastHeartbeatMs", s.lastHeartbeatMs },
        { "lastReadAgeMs", s.lastReadAgeMs },
        { "sampleRate", s.sampleRate },
        { "channels", s.channels },
        { "bitDepth", s.bitDepth },
        { "latencyMode", s.latencyMode },
        { "currentLevelDb", s.currentLevelDb },
        { "packetsReceived", s.packetsReceived },
        { "packetsLost", s.packetsLost },
        { "packetLossPercent", s.packetLossPercent },
        { "jitterMs", s.jitterMs },
        { "estimatedLatencyMs", s.estimatedLatencyMs },
        { "ringBufferFillMs", s.ringBufferFillMs },
        { "jitterBufferFillMs", s.jitterBufferFillMs },
        { "sharedMemoryFillMs", s.sharedMemoryFillMs },
        { "packetDurationMs", s.packetDurationMs },
        { "jitterBufferTargetMs", s.jitterBufferTargetMs },
        { "jitterBufferMinMs", s.jitterBufferMinMs },
        { "jitterBufferMaxMs", s.jitterBufferMaxMs },
        { "pluginBufferFillMs", s.pluginBufferFillMs },
        { "sharedMemoryTargetMs", s.sharedMemoryTargetMs },
        { "pluginSafetyBufferMs", s.pluginSafetyBufferMs },
        { "lastPacketAgeMs", s.lastPacketAgeMs },
        { "udpPort", s.udpPort },
        { "bytesReceived", s.bytesReceived },
        { "framesWritten", s.framesWritten },
        { "framesRead", s.framesRead },
        { "underrunCount", s.underrunCount },
        { "overrunCount", s.overrunCount },
        { "lateBufferDropCount", s.lateBufferDropCount },
        { "packetReceivedTimestampNs", s.packetReceivedTimestampNs },
        { "sharedMemoryWriteTimestampNs", s.sharedMemoryWriteTimestampNs },
        { "androidCaptureTimestampNs", s.androidCaptureTimestampNs },
        { "androidPacketCreatedTimestampNs", s.androidPacketCreatedTimestampNs },
        { "androidPacketSentTimestampNs", s.androidPacketSentTimestampNs },
        { "generation", s.generation },
        { "sessionGeneration", s.generation },
        { "currentRmsDb", s.currentRmsDb },
        { "activeRoute", s.activeRoute },
        // The full id is what a stop or heartbeat from the network must name; never shown here.
        { "sessionId", s.sessionId.substr (0, 8) },
        { "ipcValid", s.ipcValid },
        { "ipcVersion", s.ipcVersion },
        { "ipcExpectedVersion", s.ipcExpectedVersion },
        { "ipcFileSize", s.ipcFileSize },
        { "ipcExpectedSize", s.ipcExpectedSize },
        { "pluginReadActive", s.pluginReadActive },
    };
}

// The same filter builds the 409's availableCandidates and the start reply's udpHosts, so both
// list the same hosts.
bool isReachableNonLoopback (const NetworkCandidate& c)
{
    return c.isLocallyReachable && ! c.isLoopback;
}
} // namespace

// The receiver and identity are held by reference and must outlive the routes. sessionStarted runs
// after each successful receiver start.
LiveMicRoutes::LiveMicRoutes (LiveMicReceiver& liveMicReceiver, const DesktopIdentity& desktopIdentity,
                              CandidateSource candidateSource, LogSink logSink, std::function<void()> started)
    : receiver (liveMicReceiver),
      identity (desktopIdentity),
      candidates (std::move (candidateSource)),
      log (std::move (logSink)),
      sessionStarted (std::move (started))
{
}

void LiveMicRoutes::status (HttpReply& response)
{
    // Reports whatever the receiver holds, active or not, always with status 200.
    sendIndentedJson (response, 200, liveStatusJson (receiver.getStatus()));
}

void LiveMicRoutes::ping (HttpReply& response)
{
    // Reads no request body and always answers 200.
    sendIndentedJson (response, 200, { { "ok", true }, { "timestamp", platform::millisecondCounter() } });
}

void LiveMicRoutes::heartbeat (const HttpRequest& request, HttpReply& response)
{
    // These stay at their defaults when a field is absent. An empty sessionId then fails the check
    // below, and source becomes "android".
    std::string sessionId, source;
    std::uint64_t generation = 0;
    try
    {
        const auto body = parseBody (request.body, true);
        sessionId = body.value ("sessionId", std::string());
        generation = generationField (body);
        source = body.value ("source", std::string ("android"));
    }
    catch (const json::exception& error)
    {
        // A parse or type error ends here as a 400 carrying the reader's message; the receiver is
        // not touched.
        return sendIndentedJson (response, 400, { { "ok", false }, { "error", error.what() } });
    }
    catch (const InvalidGeneration& error)
    {
        // A generation number that cannot be an unsigned 64-bit value is refused the same way as a
        // type error.
        return sendIndentedJson (response, 400, { { "ok", false }, { "error", error.what() } });
    }

    // The session's generation is the receiver's own, never a copy read back from the ring
    // file, which any local process can write.
    const auto before = receiver.getStatus();
    // Any one mismatch gives a 409. For example, if the receiver's current generation is 7 and the
    // body names 6, the phone is told the session changed, even when the session id matches.
    if (! before.active || sessionId.empty() || sessionId != before.sessionId || generation != receiver.currentGeneration())
        return sendFixedJson (response, 409, sessionChanged);

    // The values passed are the ones just checked. The status is read again afterwards, so the
    // reply shows the state after the heartbeat.
    receiver.heartbeat (sessionId, generation, source);
    const auto after = receiver.getStatus();
    sendIndentedJson (response, 200,
                      { { "ok", true }, { "active", after.active }, { "state", after.state }, { "sessionGeneration", after.generation } });
}

// Runs four steps: read the body, match the arrival route, start the receiver, reply. Each helper
// writes its own error reply and returns empty, so this method only stops.
void LiveMicRoutes::startSession (const HttpRequest& request, HttpReply& response)
{
    const auto start = readStartRequest (request, response);
    if (! start)
        return;

    // The phone must have reached us on an interface it can stream to.
    const auto localAddress = stripIPv4MappedPrefix (request.localAddress);
    // The candidates are enumerated once, for both the route match and the reply's udpHosts. The
    // matched pointer refers into this vector, so it must live until replyStarted.
    const auto enumerated = candidates();
    const auto* match = matchArrivalRoute (enumerated, localAddress, response);
    if (match == nullptr)
        return;

    // A fresh id is made for each start; the full id goes to the phone only in the success reply.
    const auto sessionId = generateUuidV4();
    const auto udpPort = beginReceiverSession (*start, sessionId, *match, request, response);
    if (! udpPort)
        return;
    replyStarted (response, *start, sessionId, *udpPort, *match, localAddress, enumerated);
}

std::optional<LiveMicRoutes::StartRequest> LiveMicRoutes::readStartRequest (const HttpRequest& request,
                                                                           HttpReply& response) const
{
    try
    {
        const auto body = parseBody (request.body, false);
        // The raw body is logged, escaped, before any check, so refused requests also appear in
        // the log.
        log ("[Live Mic] start-session request: " + escapeForLog (request.body));

        const auto desktopId = body.value ("desktopId", std::string());
        if (desktopId != identity.desktopId)
        {
            // The received id comes from the network and is escaped; the expected one is the
            // engine's own.
            log ("[Live Mic] Rejected: desktopId mismatch. Got '" + escapeForLog (desktopId) + "' expected '" + identity.desktopId + "'");
            // A mismatch ends with 401 before any format field is read.
            sendIndentedJson (response, 401, { { "ok", false }, { "error", "Invalid desktopId" } });
            return std::nullopt;
        }
        StartRequest start;
        // Defaults are 48000 Hz, 1 channel and 16 bits. An out-of-range number arrives here as -1
        // and is passed on to receiver.startSession unchanged.
        start.sampleRate = intField (body, "sampleRate", 48000);
        start.channels = intField (body, "channels", 1);
        start.bitDepth = intField (body, "bitDepth", 16);
        start.latencyMode = platform::cleanShownText (body.value ("latencyMode", std::string ("balanced"))); // the status shows it
        return start;
    }
    catch (const json::exception& error)
    {
        // This catches every json error in the block, including the type errors raised by intField
        // and value.
        log ("[Live Mic] start-session parse error: " + escapeForLog (error.what()));
        // The parser's message is appended to the error text; jsonReplyText replaces any invalid
        // UTF-8 it quotes from the body.
        sendIndentedJson (response, 400, { { "ok", false }, { "error", std::string ("Invalid request format: ") + error.what() } });
        return std::nullopt;
    }
}

const NetworkCandidate* LiveMicRoutes::matchArrivalRoute (const std::vector<NetworkCandidate>& enumerated,
                                                          const std::string& localAddress, HttpReply& response) const
{
    // The text is fixed (peers' logs and tests look for it), though the address is the local
    // one the request arrived on, not a Host header.
    log ("[Live Mic] Client connected via Host header IP: " + localAddress);
    for (const auto& c : enumerated)
        log ("[Live Mic]   Candidate: " + c.host + " iface=" + c.interfaceName + " route=" + c.routeType + " label=" + c.label
             + " loopback=" + (c.isLoopback ? "Y" : "N") + " private=" + (c.isPrivateIPv4 ? "Y" : "N"));

    // matchLiveRoute gives an index into enumerated, or nothing when no candidate matches the
    // arrival address.
    const auto matched = matchLiveRoute (enumerated, localAddress);
    if (! matched)
    {
        log ("[Live Mic] Rejected start-session: no exact route match for Host=" + localAddress);
        // Only reachable, non-loopback candidates are listed, so the phone sees the hosts it could
        // stream to.
        auto available = json::array();
        for (const auto& c : enumerated)
            if (isReachableNonLoopback (c))
                available.push_back ({ { "host", c.host }, { "interfaceName", c.interfaceName },
                                       { "displayName", c.displayName }, { "routeType", c.routeType } });
        sendIndentedJson (response, 409,
                          { { "ok", false },
                            { "error", "Could not match request route to a reachable Engine interface." },
                            { "availableCandidates", available } });
        return nullptr;
    }
    // The returned pointer refers into the caller's vector and is valid only while that vector
    // lives.
    const auto& match = enumerated[*matched];
    log ("[Live Mic] Matched client IP to candidate: " + match.host + " (" + match.routeType + ", " + match.interfaceName + ")");
    return &match;
}

std::optional<int> LiveMicRoutes::beginReceiverSession (const StartRequest& start, const std::string& sessionId,
                                                        const NetworkCandidate& match, const HttpRequest& request,
                                                        HttpReply& response)
{
    // Only the phone that asked may stream into the session.
    auto refusal = LiveMicReceiver::StartRefusal::none;
    // The receiver reports why it refused through the pointer; refusal stays none unless it writes
    // one. A port of 0 or below means the start failed.
    const int udpPort = receiver.startSession (sessionId, start.sampleRate, start.channels, start.bitDepth, start.latencyMode,
                                               match.routeType, stripIPv4MappedPrefix (request.peerAddress), &refusal);
    if (udpPort <= 0)
    {
        // A failed start answers 503 with the text chosen by startRefusalText.
        sendIndentedJson (response, 503, { { "ok", false }, { "error", startRefusalText (refusal) } });
        return std::nullopt;
    }
    // Called only after the receiver has started, and before the success reply is written.
    sessionStarted();
    return udpPort;
}

void LiveMicRoutes::replyStarted (HttpReply& response, const StartRequest& start, const std::string& sessionId, int udpPort,
                                  const NetworkCandidate& match, const std::string& localAddress,
                                  const std::vector<NetworkCandidate>& enumerated)
{
    // The status is read after the start so the reply carries the buffer figures the receiver
    // chose for this session.
    const auto started = receiver.getStatus();
    auto udpHosts = json::array();
    for (const auto& c : enumerated)
        if (isReachableNonLoopback (c))
            udpHosts.push_back (c.host);

    // The format is pcm_s24le only for a bitDepth of exactly 24; any other depth is reported as
    // pcm_s16le.
    sendIndentedJson (response, 200,
                      { { "ok", true },
                        { "sessionId", sessionId },
                        { "sessionGeneration", receiver.currentGeneration() },
                        { "udpPort", udpPort },
                        { "udpHost", match.host },
                        { "routeType", match.routeType },
                        { "selectedInterfaceName", match.interfaceName },
                        { "activeHost", localAddress },
                        { "sampleRate", start.sampleRate },
                        { "channels", start.channels },
                        { "format", start.bitDepth == 24 ? "pcm_s24le" : "pcm_s16le" },
                        { "packetDurationMs", started.packetDurationMs },
                        { "jitterBufferTargetMs", started.jitterBufferTargetMs },
                        { "jitterBufferMinMs", started.jitterBufferMinMs },
                        { "jitterBufferMaxMs", started.jitterBufferMaxMs },
                        { "estimatedLatencyMs", started.estimatedLatencyMs },
                        { "status", "starting" },
                        { "udpHosts", udpHosts } });
    log ("[Live Mic] Started session on UDP port " + std::to_string (udpPort) + " (udpHost: " + match.host
         + ", iface: " + match.interfaceName + ", route: " + match.routeType + ")");
}

// A loopback caller may stop with an empty body and without naming the session. A network caller
// must send a body whose sessionId and generation match the current session.
void LiveMicRoutes::stopSession (const HttpRequest& request, HttpReply& response)
{
    // These defaults apply when the body omits the fields, or when a loopback caller sends no body
    // at all.
    std::string stoppedBy = "unknown", reason = "user_stop";
    const bool fromLoopback = isLoopbackRequest (request);

    if (! request.body.empty())
    {
        try
        {
            // A non-empty body is parsed directly, with no empty-as-object rule. A non-object body
            // then fails at the value calls and ends in the 400 below.
            const auto body = json::parse (request.body);
            const auto current = receiver.getStatus();
            // A loopback caller skips the session check, so it can stop whatever session is
            // current.
            if (! fromLoopback)
            {
                const auto sessionId = body.value ("sessionId", std::string());
                const auto generation = generationField (body);
                // The same check as heartbeat: an empty id, a different id or a stale generation
                // gives a 409, and nothing is stopped.
                if (sessionId.empty() || sessionId != current.sessionId || generation != receiver.currentGeneration())
                    return sendFixedJson (response, 409, sessionChanged);
            }
            stoppedBy = body.value ("stoppedBy", stoppedBy);
            reason = body.value ("reason", reason);
        }
        catch (const json::exception&)
        {
            // A parse or type error stops nothing and answers with the fixed invalid-stop body.
            return sendFixedJson (response, 400, invalidStop);
        }
        catch (const InvalidGeneration&)
        {
            // A generation that is out of range is refused like a malformed body.
            return sendFixedJson (response, 400, invalidStop);
        }
    }
    else if (! fromLoopback)
    {
        // A network caller with no body gets a bare 400 with empty content, not a JSON error.
        response.status = 400;
        response.setContent ("", "application/json");
        return;
    }

    // Reached only by a loopback caller or by a network caller whose session check passed.
    receiver.stopSession (stoppedBy, reason);
    // The generation is read after the stop, so the reply shows the receiver's value after it
    // stopped.
    sendIndentedJson (response, 200,
                      { { "ok", true },
                        { "status", "stopped" },
                        { "stoppedBy", stoppedBy },
                        { "stopReason", reason },
                        { "sessionGeneration", receiver.currentGeneration() } });
    // stoppedBy and reason come from the caller, so both are escaped before logging.
    log ("[Live Mic] Session stopped via API by " + escapeForLog (stoppedBy) + " reason=" + escapeForLog (reason));
}
} // namespace corvale
