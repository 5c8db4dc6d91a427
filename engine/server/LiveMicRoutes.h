// The live-mic routes' work: each request checked, the LiveMicReceiver called and its answers
// shaped as JSON. It holds only what the routes use, so a test can drive them without a
// server; the route table's pairing and plug-in lease checks have run before.
#pragma once

#include "engine/server/DesktopIdentity.h"
#include "engine/server/HttpServer.h"
#include "engine/server/NetworkCandidates.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvale
{
class LiveMicReceiver;

class LiveMicRoutes
{
public:
    // The raw interface enumeration, asked once per start.
    using CandidateSource = std::function<std::vector<NetworkCandidate>()>;
    using LogSink = std::function<void (const std::string&)>;

    // sessionStarted is told after each start the receiver took (a live session keeps the
    // engine up).
    LiveMicRoutes (LiveMicReceiver& receiver, const DesktopIdentity& identity, CandidateSource candidates,
                   LogSink log, std::function<void()> sessionStarted);

    void status (HttpReply& response);
    void ping (HttpReply& response);
    void heartbeat (const HttpRequest& request, HttpReply& response);
    void startSession (const HttpRequest& request, HttpReply& response);
    void stopSession (const HttpRequest& request, HttpReply& response);

private:
    struct StartRequest
    {
        int sampleRate = 0;
        int channels = 0;
        int bitDepth = 0;
        std::string latencyMode;
    };

    // The steps of a start: the body read and its desktop checked, the arrival address matched
    // to an interface the phone can stream to, the receiver's session begun, the reply. The
    // first three write the refusal themselves and give nothing back.
    std::optional<StartRequest> readStartRequest (const HttpRequest& request, HttpReply& response) const;
    const NetworkCandidate* matchArrivalRoute (const std::vector<NetworkCandidate>& candidates,
                                               const std::string& localAddress, HttpReply& response) const;
    std::optional<int> beginReceiverSession (const StartRequest& start, const std::string& sessionId,
                                             const NetworkCandidate& match, const HttpRequest& request,
                                             HttpReply& response);
    void replyStarted (HttpReply& response, const StartRequest& start, const std::string& sessionId, int udpPort,
                       const NetworkCandidate& match, const std::string& localAddress,
                       const std::vector<NetworkCandidate>& candidates);

    LiveMicReceiver& receiver;
    const DesktopIdentity& identity;
    const CandidateSource candidates;
    const LogSink log;
    const std::function<void()> sessionStarted;
};
} // namespace corvale
