// The engine's side of a remote session with a singer's phone: the host that owns the one
// session, and the session with its peer connection, time limits and channel messages.
#pragma once

#include "engine/links/MusicCueStreamer.h"
#include "engine/links/RemoteAnswerChecks.h"
#include "engine/links/RemoteTakeReceiver.h"
#include "engine/links/ServiceEndpoints.h"
#include "engine/links/WebRtcPeer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvale
{
class LiveMicReceiver;

// At most `maxBytes` bytes, cut back to the last complete UTF-8 character.
std::string cutUtf8 (const std::string& text, std::size_t maxBytes);
// "xxxx-xxxx-xxxx" from the SHA-256 of offer, "\n" and answer.
std::string remoteSecurityCode (const std::string& offer, const std::string& answer);

struct RemoteSessionOptions
{
    std::function<std::chrono::steady_clock::time_point()> clock; // the monotonic clock unless a test brings its own
    WebRtcPeerFactory peerFactory;                                // the GStreamer stack unless a test brings its own
    std::string stunServerUrl = corvale::stunServerUrl();
    std::function<void()> sessionStarted; // after createInvitation has made a session: tick it from now on
};

// The engine's side of a remote session with a singer's phone: one peer connection with the
// music track and two data channels, the invitation, the answer checks, approval, the time
// limits and the control messages on the channels; its takes arrive through a RemoteTakeReceiver.
class RemoteSessionHost
{
public:
    using RemoteTakeCommit = RemoteTakeReceiver::Commit;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    using Options = RemoteSessionOptions;

    RemoteSessionHost (LiveMicReceiver& liveMicReceiver, std::string recordingsPath, RemoteTakeCommit takeCallback,
                       std::string cueFolder, Options options = {});
    ~RemoteSessionHost();

    RemoteSessionHost (const RemoteSessionHost&) = delete;
    RemoteSessionHost& operator= (const RemoteSessionHost&) = delete;

    nlohmann::json createInvitation (const std::string& desktopId, const std::string& desktopName, bool useStunServer);
    nlohmann::json acceptAnswer (const nlohmann::json& answer);
    nlohmann::json decideApproval();
    void endSession();
    void tick (bool pluginActive);
    bool hasSession() { return currentSession() != nullptr; }
    nlohmann::json status();
    bool sendCueMedia (const std::vector<std::uint8_t>& packet, const nlohmann::json& timing);

    class Session;

private:
    std::shared_ptr<Session> currentSession();

    std::shared_ptr<Session> session;
    std::mutex mutex;
    LiveMicReceiver& liveMicReceiver;
    std::string recordingsPath;
    RemoteTakeCommit takeCallback;
    Options options;
    std::unique_ptr<MusicCueStreamer> cueStreamer;
};

class RemoteSessionHost::Session : public std::enable_shared_from_this<Session>
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr int controlChannelIndex = 0;
    static constexpr int audioChannelIndex = 1;

    Session (LiveMicReceiver& receiver, RemoteTakeCommit takeCallback, std::string recordingsPath, Clock clock);
    ~Session();

    void handleControlMessage (const std::string& text);
    void handleTakeChunk (const std::vector<std::uint8_t>& bytes);
    void sendControl (const nlohmann::json& message);
    nlohmann::json statusJson() const;
    void stopRemoteLiveMic();

    void onPeerStateChange (WebRtcPeer::State state);
    void onGatheringStateChange();
    void onControlTextMessage (const std::string& text) { handleControlMessage (text); }
    void onControlBinaryMessage (const std::vector<std::uint8_t>& bytes) { handleTakeChunk (bytes); }
    void onAudioChannelMessage (const std::vector<std::uint8_t>& bytes);

    TimePoint now() const { return clock(); }

    std::mutex mutex;
    std::shared_ptr<WebRtcPeer> peerConnection;
    bool hasMusicTrack = false;
    nlohmann::json cueFeedback;
    LiveMicReceiver& liveMicReceiver;
    std::string sessionId;
    std::string desktopId;
    std::string desktopName;
    std::string singerName;
    std::string localDescription;
    std::string remoteDescription;
    std::string securityCode;
    std::string state = "gathering";
    std::string error;
    std::string liveId;
    std::int64_t expiresAtMs = 0;
    TimePoint expiresAt;
    TimePoint lastActivityAt;
    TimePoint connectDeadline = TimePoint::max();
    bool approved = false;
    bool ended = false;
    bool answerPending = false; // an answer is with the stack; others wait their turn
    bool mirrorCue = false;
    std::uint64_t liveGeneration = 0;
    RemoteTakeReceiver takes; // under the mutex, as all above

private:
    // One control message type: whether it waits for approval, and its handler (under the mutex).
    struct ControlHandler
    {
        const char* type;
        bool needsApproval;
        void (Session::*handle) (const nlohmann::json& message);
    };
    static const ControlHandler* controlHandler (const std::string& type);

    void handleMessageLocked (const nlohmann::json& message);
    void handleTextLocked (const std::string& text);
    void handleCueFeedback (const nlohmann::json& message);
    void handleHello (const nlohmann::json& message);
    void handleHeartbeat (const nlohmann::json& message);
    void handleLiveStart (const nlohmann::json& message);
    void handleLiveStop (const nlohmann::json& message);
    void handleTakeStart (const nlohmann::json& message);
    void handleTakeFinish (const nlohmann::json& message);
    void handleTakeCancel (const nlohmann::json& message);
    void handleTakePause (const nlohmann::json& message);
    Clock clock;
};
} // namespace corvale
