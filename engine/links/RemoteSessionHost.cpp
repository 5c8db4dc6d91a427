// The remote session: the invitation, taking the answer, approval, the time limits and the
// control messages on the data channels.
#include "engine/links/RemoteSessionHost.h"

#include "engine/common/Identifiers.h"
#include "engine/common/JsonNumbers.h"
#include "engine/common/Sha256.h"
#include "engine/links/LiveMicReceiver.h"
#include "engine/links/RemoteTakeTransfer.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <regex>

namespace corvale
{
namespace
{
constexpr std::size_t nameBytes = 80;
constexpr std::size_t largestMessage = 32768;
constexpr std::size_t sendQueueLimit = 65535;
constexpr std::size_t liveMicMessageBytes = 1993;
constexpr auto invitationLife = std::chrono::seconds (600);
constexpr auto iceConnectLimit = std::chrono::seconds (45);
constexpr auto activityLimit = std::chrono::seconds (15);

constexpr const char answerRefused[] = "Invitation expired, already used or belongs to another session.";
constexpr const char connectionLost[] = "Direct connection lost or blocked by NAT/firewall. Try another network and a new invitation.";
constexpr const char iceTimedOut[] = "Direct ICE connection timed out. Try another network; relay servers are not used.";
using remotetake::genericFailure;

// With the STUN server, the peer gets one Opus music track whose payload type, clock rate,
// channels, SSRC and extension id come from the shared cue constants, so cue packets match what
// the offer announces. Without it, the peer is kept to loopback with no music track, and
// sendCueMedia then refuses every non-empty packet.
WebRtcPeer::Configuration peerConfiguration (bool useStunServer, const std::string& stunServerUrl)
{
    WebRtcPeer::Configuration config;
    if (useStunServer)
    {
        config.iceServers.push_back (stunServerUrl);
        config.hasMusicTrack = true;
        auto& t = config.musicTrack;
        t.mid = "corvale-music";
        t.payloadType = cueRtpPayloadType;
        t.codec = "OPUS";
        t.clockRate = cueOpusSampleRate;
        t.channels = cueOpusChannels;
        t.formatParameters = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=" + std::to_string (cueOpusBitRate);
        t.ssrc = cueRtpSsrc;
        t.cname = "corvale-music";
        t.streamId = "corvale-cue";
        t.trackId = "corvale-music";
        t.extensionId = cueCaptureTimeExtensionId;
        t.extensionUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
    }
    else
    {
        config.loopbackOnly = true;
    }
    // Both configurations carry the same two data channels, control and audio, and the same
    // 32768-byte message cap that handleControlMessage also enforces.
    config.maxMessageSize = largestMessage;
    config.channels = { { "corvale-control", "corvale.remote.v1.control", 0, true, -1 },
                        { "corvale-audio", "corvale.remote.v1.audio", 2, false, 0 } };
    return config;
}

// The singer's name of an answer or a "hello" as the status shows it: cleaned first, so the
// cut keeps 80 bytes of what can be shown.
std::string singerNameOf (const nlohmann::json& message)
{
    return cutUtf8 (platform::cleanShownText (message.value ("name", std::string ("Singer"))), nameBytes);
}

std::int64_t wallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

//==============================================================================
std::string cutUtf8 (const std::string& text, std::size_t maxBytes)
{
    // A text that already fits is returned whole.
    if (text.size() <= maxBytes)
        return text;
    // With maxBytes 2, "a" followed by the two-byte "é" (0xC3 0xA9) has 0xA9 at byte 2, a
    // continuation byte, so end backs up to 1 and the result is "a".
    std::size_t end = maxBytes;
    // Back up over continuation bytes to the start of the character that did not fit.
    while (end > 0 && ((unsigned char) text[end] & 0xC0) == 0x80)
        --end;
    return text.substr (0, end);
}

std::string remoteSecurityCode (const std::string& offer, const std::string& answer)
{
    // Hashes offer and answer joined by a newline and shows the first 12 hex digits in groups of
    // four; a digest starting "0123456789ab" gives "0123-4567-89ab".
    const auto digest = sha256Hex (offer + "\n" + answer);
    return digest.substr (0, 4) + "-" + digest.substr (4, 4) + "-" + digest.substr (8, 4);
}

//==============================================================================
RemoteSessionHost::RemoteSessionHost (LiveMicReceiver& receiver, std::string recordings, RemoteTakeCommit callback,
                                      std::string cueFolder, Options opts)
    : liveMicReceiver (receiver), recordingsPath (std::move (recordings)), takeCallback (std::move (callback)),
      options (std::move (opts))
{
    // Empty options fall back to the steady clock and the default peer factory.
    if (! options.clock)
        options.clock = [] { return std::chrono::steady_clock::now(); };
    if (! options.peerFactory)
        options.peerFactory = createGstWebRtcPeer;
    // The streamer's sink captures this, so the streamer has to stop before the host's members go,
    // which the destructor ensures.
    cueStreamer = std::make_unique<MusicCueStreamer> (
        [this] (const std::vector<std::uint8_t>& packet, const nlohmann::json& timing) { return sendCueMedia (packet, timing); },
        std::move (cueFolder));
}

RemoteSessionHost::~RemoteSessionHost()
{
    // No cue packet may arrive while the session goes.
    cueStreamer.reset();
    // Ending the session last sends "ended" and closes the peer while every other member still
    // exists.
    endSession();
}

std::shared_ptr<RemoteSessionHost::Session> RemoteSessionHost::currentSession()
{
    // Returns a shared copy, so callers can keep using the session after the host lock is
    // released, even if endSession replaces it meanwhile.
    std::lock_guard<std::mutex> lock (mutex);
    return session;
}

nlohmann::json RemoteSessionHost::createInvitation (const std::string& desktopId, const std::string& desktopName, bool useStunServer)
{
    // Only one session exists at a time: any previous one is ended, with its "ended" message,
    // before the new one is built.
    endSession();

    auto next = std::make_shared<Session> (liveMicReceiver, takeCallback, recordingsPath, options.clock);
    next->desktopId = desktopId;
    next->desktopName = cutUtf8 (desktopName, nameBytes);

    // Callbacks hold only a weak pointer. The session owns the peer and the peer holds these
    // callbacks, so a strong capture would form a cycle. Once the session is gone, late events are
    // dropped.
    std::weak_ptr<Session> weak = next;
    WebRtcPeer::Callbacks callbacks;
    callbacks.onGatheringComplete = [weak] {
        if (auto s = weak.lock())
            s->onGatheringStateChange();
    };
    callbacks.onStateChange = [weak] (WebRtcPeer::State state) {
        if (auto s = weak.lock())
            s->onPeerStateChange (state);
    };
    callbacks.onText = [weak] (int channel, const std::string& text) {
        if (channel != Session::controlChannelIndex)
            return; // text on the audio channel is ignored
        if (auto s = weak.lock())
            s->onControlTextMessage (text);
    };
    callbacks.onBinary = [weak] (int channel, const std::vector<std::uint8_t>& bytes) {
        if (auto s = weak.lock())
        {
            if (channel == Session::controlChannelIndex)
                s->onControlBinaryMessage (bytes);
            else
                s->onAudioChannelMessage (bytes);
        }
    };

    // The factory's result becomes a shared pointer so acceptAnswer and endSession can hold the
    // peer outside the session lock.
    auto peer = options.peerFactory (peerConfiguration (useStunServer, options.stunServerUrl), std::move (callbacks));
    std::shared_ptr<WebRtcPeer> peerPointer = std::move (peer);
    {
        // The peer is stored before startOffer because onGatheringStateChange reads peerConnection
        // and returns when it is null.
        std::lock_guard<std::mutex> lock (next->mutex);
        next->peerConnection = peerPointer;
        next->hasMusicTrack = useStunServer;
    }
    {
        std::lock_guard<std::mutex> lock (mutex);
        session = next;
    }
    if (options.sessionStarted)
        options.sessionStarted();
    // The returned status includes the invitation only if onGatheringStateChange has already
    // stored the local description.
    peerPointer->startOffer();
    return status();
}

nlohmann::json RemoteSessionHost::acceptAnswer (const nlohmann::json& answer)
{
    // The file and its description are checked before any session state is looked at, so a
    // malformed answer never touches the session.
    validateRemoteDescription (answer);
    auto current = currentSession();
    if (! current)
        throw RemoteSessionError ("Create an invitation first.");

    // An answer is takeable only while the session is live, has its own offer and no answer yet,
    // names this session's id, and arrives before expiry.
    const auto takeable = [&answer] (const Session& s) {
        return ! s.ended && ! s.localDescription.empty() && s.remoteDescription.empty()
               && answer.value ("sessionId", std::string()) == s.sessionId && s.now() < s.expiresAt;
    };
    const auto sdp = answer.at ("sdp").get<std::string>();
    std::shared_ptr<WebRtcPeer> peer;
    {
        std::lock_guard<std::mutex> lock (current->mutex);
        // answerPending keeps a second answer out while the lock is released around
        // setRemoteAnswer.
        if (! takeable (*current) || current->answerPending)
            throw RemoteSessionError (answerRefused);
        current->answerPending = true;
        peer = current->peerConnection;
    }

    // The invitation is used up only by an answer the stack has taken; one it refuses leaves
    // the session waiting for a valid answer.
    struct ClearPending
    {
        Session& s;
        // Runs on every exit, including when setRemoteAnswer throws, so a refused answer clears
        // the flag and a later valid answer can still be taken.
        ~ClearPending()
        {
            std::lock_guard<std::mutex> lock (s.mutex);
            s.answerPending = false;
        }
    } clearPending { *current };
    // The peer is called without the session lock held.
    if (peer)
        peer->setRemoteAnswer (sdp);

    {
        std::lock_guard<std::mutex> lock (current->mutex);
        // Checked again because the session may have ended or expired while the lock was released.
        // Storing remoteDescription then makes takeable false for every later answer.
        if (! takeable (*current))
            throw RemoteSessionError (answerRefused);
        current->remoteDescription = sdp;
        current->securityCode = remoteSecurityCode (current->localDescription, sdp);
        current->singerName = singerNameOf (answer);
        current->state = "connecting";
        // ICE now has 45 seconds; tick marks the session unavailable when that passes without
        // approval.
        current->connectDeadline = current->now() + iceConnectLimit;
    }
    return status();
}

nlohmann::json RemoteSessionHost::decideApproval()
{
    auto current = currentSession();
    if (! current)
        throw RemoteSessionError ("No incoming session.");
    {
        std::lock_guard<std::mutex> lock (current->mutex);
        // Approval is possible only in the "approval" state, which handleHello sets, and only
        // before the invitation expires.
        if (current->ended || current->state != "approval" || current->now() >= current->expiresAt)
            throw RemoteSessionError ("No pending approval.");
        current->approved = true;
        current->state = "connected";
        // Approval starts the 15-second activity limit that tick checks.
        current->lastActivityAt = current->now();
        current->sendControl ({ { "type", "approved" }, { "sessionId", current->sessionId } });
    }
    return status();
}

void RemoteSessionHost::endSession()
{
    // The session is detached from the host first, so from here on currentSession returns null to
    // callbacks and cue sends.
    std::shared_ptr<Session> old;
    {
        std::lock_guard<std::mutex> lock (mutex);
        old = std::move (session);
        session.reset();
    }
    if (! old)
        return;
    std::shared_ptr<WebRtcPeer> peer;
    {
        std::lock_guard<std::mutex> lock (old->mutex);
        old->approved = false;
        old->ended = true;
        // A failure to send the goodbye must not stop the cleanup below.
        try
        {
            old->sendControl ({ { "type", "ended" } });
        }
        catch (...)
        {
        }
        old->stopRemoteLiveMic();
        old->takes.closeTakeFile();
        // The peer is moved out and closed after the session lock is released; a state callback
        // from the close then finds ended set and returns.
        peer = std::move (old->peerConnection);
    }
    if (peer)
        peer->close();
}

void RemoteSessionHost::tick (bool pluginActive)
{
    auto current = currentSession();
    if (! current)
        return;
    bool mustEnd = false;
    {
        std::lock_guard<std::mutex> lock (current->mutex);
        const auto now = current->now();
        // An approved session whose last activity was 16 s ago passes the 15-second limit and
        // ends. An unapproved one ends at invitation expiry, 600 s after creation. An inactive
        // plug-in ends the session at once.
        mustEnd = ! pluginActive || (current->approved && now - current->lastActivityAt > activityLimit)
                  || (! current->approved && now >= current->expiresAt);
        // A missed ICE deadline only marks the session unavailable; it stays until the expiry test
        // above ends it.
        if (! current->approved && current->state == "connecting" && now >= current->connectDeadline)
        {
            current->state = "unavailable";
            current->error = iceTimedOut;
        }
        // checkStall runs under the session lock, like the other take calls here.
        current->takes.checkStall (now);
    }
    // endSession runs after the session lock is released, because it takes the host mutex and then
    // the session mutex itself.
    if (mustEnd)
        endSession();
}

nlohmann::json RemoteSessionHost::status()
{
    // Lock order is host mutex, then session mutex; the session lock is released before
    // cueStreamer->status() runs.
    std::lock_guard<std::mutex> lock (mutex);
    if (! session)
        return { { "ok", true }, { "state", "idle" } };
    nlohmann::json result;
    {
        std::lock_guard<std::mutex> sessionLock (session->mutex);
        result = session->statusJson();
    }
    result["music"] = cueStreamer ? cueStreamer->status() : nlohmann::json::object();
    return result;
}

bool RemoteSessionHost::sendCueMedia (const std::vector<std::uint8_t>& packet, const nlohmann::json& timing)
{
    // Returning false tells the streamer that the packet did not go out on the music track.
    auto current = currentSession();
    if (! current)
        return false;
    std::lock_guard<std::mutex> lock (current->mutex);
    // Nothing, not even timing, reaches a session that is not approved.
    if (current->ended || ! current->approved)
        return false;
    try
    {
        // The timing message goes on the control channel first, tagged with the session id; an
        // empty packet is a status-only message and counts as sent.
        auto message = timing;
        message["sessionId"] = current->sessionId;
        current->sendControl (message);
        if (packet.empty())
            return true;
        auto* peer = current->peerConnection.get();
        if (peer == nullptr || ! current->hasMusicTrack || ! peer->isTrackOpen())
            return false;
        const bool sent = peer->sendRtp (packet.data(), packet.size());
        // When the phone's hello asked for "timestamped-opus-v1", the same RTP packet is also
        // copied onto the audio data channel. The copy is skipped when that channel's queue is
        // over 65535 bytes. The return value reflects only the RTP send.
        if (current->mirrorCue && peer->isChannelOpen (Session::audioChannelIndex)
            && peer->bufferedAmount (Session::audioChannelIndex) <= sendQueueLimit)
            peer->sendBinary (Session::audioChannelIndex, packet.data(), packet.size());
        return sent;
    }
    catch (...)
    {
        return false;
    }
}

//==============================================================================
RemoteSessionHost::Session::Session (LiveMicReceiver& receiver, RemoteTakeCommit callback, std::string recordings, Clock c)
    : liveMicReceiver (receiver),
      takes (mutex, std::move (recordings), std::move (callback),
             { [this] (const nlohmann::json& message) { sendControl (message); }, [this] { return now(); },
               [this] { return ended; }, [this] { return approved; },
               [this] (const std::string& text) { handleTextLocked (text); },
               [this]
               {
                   // The last callback marks the session failed: it revokes approval, shows the
                   // generic failure and stops the live mic, changing session fields directly.
                   approved = false;
                   state = "unavailable";
                   error = genericFailure;
                   stopRemoteLiveMic();
               } }),
      clock (std::move (c))
{
    sessionId = newUuidString();
    const auto created = clock();
    // One lifetime yields two expiries. expiresAtMs is in wall-clock milliseconds, 600000 ms
    // ahead, for the status and the invitation. expiresAt uses the injectable clock and is what
    // the checks compare against.
    expiresAtMs = wallClockMs() + std::chrono::duration_cast<std::chrono::milliseconds> (invitationLife).count();
    expiresAt = created + invitationLife;
    // The activity timer starts at creation; handleHello and handleHeartbeat move it forward.
    lastActivityAt = created;
}

RemoteSessionHost::Session::~Session()
{
    // The commit worker calls back into the session: it ends before any of it goes.
    takes.stop();
    // After takes has stopped, any peer still held is closed; endSession has already moved it out
    // when it ended the session.
    if (peerConnection)
        peerConnection->close();
}

nlohmann::json RemoteSessionHost::Session::statusJson() const
{
    // status() calls this under the session lock.
    nlohmann::json result = { { "ok", true },
                              { "state", state },
                              { "error", error },
                              { "sessionId", sessionId },
                              { "phoneName", singerName },
                              { "securityCode", securityCode },
                              { "approved", approved },
                              { "receivingBytes", takes.receivedBytes() },
                              { "takeBytes", takes.declaredBytes() },
                              { "expiresAtMs", expiresAtMs },
                              { "cueFeedback", cueFeedback } };
    // The invitation is shown only in the "invitation" state, so it disappears once an answer
    // moves the state to "connecting".
    if (state == "invitation" && ! localDescription.empty())
        result["invitation"] = { { "app", "CorvaleRemote" }, { "desktopId", desktopId },  { "expiresAtMs", expiresAtMs },
                                 { "name", desktopName },     { "sdp", localDescription }, { "sessionId", sessionId },
                                 { "type", "offer" },         { "v", 1 } };
    return result;
}

void RemoteSessionHost::Session::onGatheringStateChange()
{
    std::lock_guard<std::mutex> lock (mutex);
    if (ended || ! peerConnection)
        return;
    // An empty description means it is not ready yet; the state stays unchanged until a later call
    // brings one.
    auto description = peerConnection->localDescription();
    if (description.empty())
        return;
    localDescription = std::move (description);
    state = "invitation";
}

void RemoteSessionHost::Session::onPeerStateChange (WebRtcPeer::State peerState)
{
    // Only lost, failed or closed connections matter; other peer states are ignored here.
    if (peerState != WebRtcPeer::State::disconnected && peerState != WebRtcPeer::State::failed
        && peerState != WebRtcPeer::State::closed)
        return;
    std::lock_guard<std::mutex> lock (mutex);
    if (ended)
        return;
    // The session is not ended: it stays unavailable, with its live mic stopped and take file
    // closed, until tick or endSession removes it.
    approved = false;
    state = "unavailable";
    error = connectionLost;
    stopRemoteLiveMic();
    takes.closeTakeFile();
}

void RemoteSessionHost::Session::sendControl (const nlohmann::json& message)
{
    // Messages are dropped silently when the control channel is closed or its queue exceeds 65535
    // bytes; callers learn nothing of it.
    if (! peerConnection || ! peerConnection->isChannelOpen (controlChannelIndex)
        || peerConnection->bufferedAmount (controlChannelIndex) > sendQueueLimit)
        return;
    try
    {
        // Strict UTF-8: a text that cannot be written is not sent.
        const auto text = message.dump();
        peerConnection->sendText (controlChannelIndex, text);
    }
    catch (...)
    {
    }
}

void RemoteSessionHost::Session::handleControlMessage (const std::string& text)
{
    // Oversized texts are dropped before the lock is taken, at the same 32768-byte limit set for
    // the channels.
    if (text.size() > largestMessage)
        return;
    std::lock_guard<std::mutex> lock (mutex);
    if (ended)
        return;
    handleTextLocked (text);
}

void RemoteSessionHost::Session::handleTextLocked (const std::string& text)
{
    try
    {
        const auto message = remotetake::parseControlMessage (text);
        // A message that is not an object gets an empty type.
        const auto type = message.is_object() ? message.value ("type", std::string()) : std::string();
        // When the take transfer claims the message while waiting for a commit, no handler sees
        // it.
        if (takes.waitsForCommit (type, text))
            return;
        handleMessageLocked (message);
    }
    catch (...)
    {
        // The reason is not sent: the phone learns only that the operation failed.
        takes.discardTakeFile();
        sendControl ({ { "type", "error" }, { "error", genericFailure } });
    }
}

const RemoteSessionHost::Session::ControlHandler* RemoteSessionHost::Session::controlHandler (const std::string& type)
{
    // type, needs approval, handler
    static const ControlHandler handlers[] = {
        { "hello", false, &Session::handleHello },
        { "heartbeat", false, &Session::handleHeartbeat },
        { "cue_feedback", true, &Session::handleCueFeedback },
        { "live_start", true, &Session::handleLiveStart },
        { "live_stop", true, &Session::handleLiveStop },
        { "take_start", true, &Session::handleTakeStart },
        { "take_finish", true, &Session::handleTakeFinish },
        { "take_cancel", true, &Session::handleTakeCancel },
        { "take_pause", true, &Session::handleTakePause },
    };
    // A linear search over the table; an unknown type gives null.
    for (const auto& handler : handlers)
        if (type == handler.type)
            return &handler;
    return nullptr;
}

void RemoteSessionHost::Session::handleMessageLocked (const nlohmann::json& message)
{
    const auto type = message.value ("type", std::string());
    const auto* handler = controlHandler (type);
    // Other types, and before approval all but "hello" and "heartbeat", are ignored.
    if (handler == nullptr || (handler->needsApproval && ! approved))
        return;
    (this->*handler->handle) (message);
}

void RemoteSessionHost::Session::handleCueFeedback (const nlohmann::json& message)
{
    // Feedback with another session id, or with none, is ignored.
    if (message.value ("sessionId", std::string()) != sessionId)
        return;
    // Numbers are clamped before conversion. A key of another type fails the whole message:
    // the phone gets the generic error and the last feedback stays.
    const auto number = [&message] (const char* key) -> const nlohmann::json& {
        static const nlohmann::json zero = 0;
        const auto found = message.find (key);
        if (found == message.end())
            return zero;
        if (! found->is_number())
            throw std::invalid_argument (key);
        return *found;
    };
    // bufferMs 25000 becomes 10000 and -5 becomes 0; negative underruns become 0; a missing key
    // counts as 0.
    nlohmann::json feedback = { { "bufferMs", std::clamp<std::int64_t> (clampedNumber<std::int64_t> (number ("bufferMs"), 0), 0, 10000) },
                                { "underruns", std::max<std::int64_t> (clampedNumber<std::int64_t> (number ("underruns"), 0), 0) },
                                { "decodedFrames", clampedNumber<std::uint64_t> (number ("decodedFrames"), 0) } };
    const auto loss = message.find ("packetLossPercent");
    // Loss is optional and, unlike the others, a non-number is skipped instead of failing the
    // message; 140 becomes 100.
    if (loss != message.end() && loss->is_number())
        feedback["packetLossPercent"] = std::clamp (loss->get<double>(), 0.0, 100.0);
    // The feedback is replaced whole, so keys missing from this message keep no old values.
    cueFeedback = std::move (feedback);
}

void RemoteSessionHost::Session::handleHello (const nlohmann::json& message)
{
    // Only a 64-digit lowercase hex resume key is passed to the take transfer; any other is
    // ignored.
    static const std::regex resumeKeyPattern ("[a-f0-9]{64}");
    // Set on every hello, so a later hello without this transport turns mirroring off.
    mirrorCue = message.value ("musicTransport", std::string()) == "timestamped-opus-v1";
    const auto key = message.value ("resumeKey", std::string());
    if (std::regex_match (key, resumeKeyPattern))
        takes.setResumeKey (key);
    // A name already taken from the answer wins over the hello's.
    if (singerName.empty())
        singerName = singerNameOf (message);
    // A repeated hello after approval keeps the session connected and replies "approved" again.
    state = approved ? "connected" : "approval";
    lastActivityAt = now();
    sendControl ({ { "type", approved ? "approved" : "waiting" }, { "sessionId", sessionId } });
}

void RemoteSessionHost::Session::handleHeartbeat (const nlohmann::json&)
{
    // Heartbeats refresh activity before approval too, but tick applies the activity limit only
    // once the session is approved.
    lastActivityAt = now();
    if (! approved)
        return;
    // The live mic is kept alive only while the receiver's current session is this session's.
    if (liveMicReceiver.getStatus().sessionId == liveId)
        liveMicReceiver.heartbeat (liveId, liveGeneration, "remote");
    sendControl ({ { "type", "heartbeat" }, { "sessionId", sessionId } });
}

void RemoteSessionHost::Session::handleLiveStart (const nlohmann::json&)
{
    // The receiver allows one microphone session at a time.
    if (liveMicReceiver.getStatus().active)
    {
        sendControl ({ { "type", "error" }, { "error", "Another microphone session is active." } });
        return;
    }
    liveId = newUuidString();
    // A positive result means the receiver accepted the session; its generation goes to the phone
    // along with the live id.
    if (liveMicReceiver.startSession (liveId, 48000, 1, 16, "remote", "remote_p2p") > 0)
    {
        liveGeneration = liveMicReceiver.currentGeneration();
        sendControl ({ { "type", "live_ready" }, { "liveId", liveId }, { "generation", liveGeneration } });
    }
    else
    {
        // On failure the id is cleared, so audio channel messages are dropped again.
        liveId.clear();
        sendControl ({ { "type", "error" }, { "error", "Plugin monitor unavailable." } });
    }
}

void RemoteSessionHost::Session::handleLiveStop (const nlohmann::json&)
{
    stopRemoteLiveMic();
    sendControl ({ { "type", "live_stopped" } });
}

void RemoteSessionHost::Session::handleTakeStart (const nlohmann::json& message)
{
    takes.start (message.at ("metadata"));
}

void RemoteSessionHost::Session::handleTakeFinish (const nlohmann::json&)
{
    takes.finish (singerName, sessionId);
}

void RemoteSessionHost::Session::handleTakeCancel (const nlohmann::json&)
{
    takes.cancel();
}

void RemoteSessionHost::Session::handleTakePause (const nlohmann::json&)
{
    takes.pause();
}

void RemoteSessionHost::Session::onAudioChannelMessage (const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock (mutex);
    // Only messages of exactly 1993 bytes, from an approved session with a running live mic, are
    // forwarded.
    if (ended || ! approved || liveId.empty() || bytes.size() != liveMicMessageBytes)
        return;
    liveMicReceiver.handlePacket (bytes.data(), bytes.size());
}

void RemoteSessionHost::Session::stopRemoteLiveMic()
{
    // The receiver is stopped only if it still runs this session's live mic, so one started
    // elsewhere is left alone.
    if (! liveId.empty() && liveMicReceiver.getStatus().sessionId == liveId)
        liveMicReceiver.stopSession ("remote", "session_ended");
    liveId.clear();
}

void RemoteSessionHost::Session::handleTakeChunk (const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock (mutex);
    // Chunks that arrive after the end or before approval are dropped.
    if (ended || ! approved)
        return;
    takes.receiveChunk (bytes);
}
} // namespace corvale
