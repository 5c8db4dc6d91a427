// The rooms service calls and the signalling worker that drives a remote session's room.
#include "engine/links/SignalingClient.h"

#include "engine/links/RemoteSessionHost.h"
#include "engine/links/RoomsReplies.h"
#include "engine/links/ServiceEndpoints.h"
#include "platform/HttpsClient.h"

#include <openssl/rand.h>

namespace corvale
{
namespace
{
// Reply size bound passed to the HTTPS client as maxReplyBytes for every rooms call.
constexpr std::size_t replyLimit = 65'536;
constexpr long connectLimitMs = 5'000;
constexpr long callLimitMs = 5'000;
constexpr long endCallLimitMs = 2'000; // best effort, and it may delay the engine's stop
constexpr std::size_t queuedCommandLimit = 4;
// How long an active worker waits for a command before running a pass anyway, so polls and time
// limits advance about ten times a second.
constexpr auto passWait = std::chrono::milliseconds (100);
// How long after "create" the host may take to produce an invitation before discoveryTimedOut.
constexpr auto gatheringLimit = std::chrono::seconds (20);
// Interval between polls, and between retries of the connected report.
constexpr auto pollInterval = std::chrono::seconds (2);

constexpr const char configurationInvalid[] = "Signaling configuration is invalid.";
constexpr const char tooManyAttempts[] = "Too many connection attempts. Wait a minute and retry.";
constexpr const char requestGone[] = "The singer request expired or was canceled. Generate a new code.";
constexpr const char requestFailed[] = "Signaling request failed. Generate a new code and retry.";
constexpr const char noSecureIdentity[] = "Secure connection identity unavailable.";
constexpr const char discoveryTimedOut[] = "Network discovery timed out. Generate a new code.";
constexpr const char invalidCode[] = "Invalid code from signaling service.";
constexpr const char approvalChanged[] = "Singer approval changed. Generate a new code.";
constexpr const char sessionEnded[] = "Remote session ended. Generate a new code to reconnect.";
constexpr const char codeExpired[] = "Connection code expired. Generate a new code.";

bool namesHost (const std::string& url)
{
    const std::string scheme = "https://";
    if (url.rfind (scheme, 0) != 0 || url.empty() || url.back() != '/')
        return false;
    const auto hostEnd = url.find ('/', scheme.size());
    const auto authority = url.substr (scheme.size(), hostEnd - scheme.size());
    return ! authority.empty() && authority.front() != ':' && authority.find ('@') == std::string::npos;
}

bool isSixDigits (const std::string& text)
{
    if (text.size() != 6)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string newProducerKey()
{
    unsigned char bytes[32];
    if (RAND_bytes (bytes, sizeof (bytes)) != 1)
        throw SignalingError (noSecureIdentity);
    static const char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve (64);
    for (const unsigned char b : bytes)
    {
        key += digits[b >> 4];
        key += digits[b & 0x0F];
    }
    return key;
}

std::int64_t integerOr (const nlohmann::json& object, const char* key, std::int64_t fallback)
{
    const auto it = object.find (key);
    // Only a JSON integer counts; a float, string or missing key gives the fallback.
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}
} // namespace

//==============================================================================
nlohmann::json httpsPostJsonTo (const std::string& baseUrl, const std::string& endpoint, const nlohmann::json& body,
                                const std::atomic<bool>* cancel)
{
    // Checked on every call, so an unusable base URL from the environment is refused before any
    // request is sent.
    if (! namesHost (baseUrl))
        throw SignalingError (configurationInvalid);

    platform::HttpsRequest request;
    request.url = baseUrl + endpoint;
    request.method = platform::HttpsRequest::Method::post;
    request.body = body.dump();
    request.connectTimeoutMs = connectLimitMs;
    // The end call gets 2 seconds instead of 5, since it may hold up the engine's stop.
    request.totalTimeoutMs = endpoint == "rooms/end" ? endCallLimitMs : callLimitMs;
    request.maxReplyBytes = replyLimit;
    request.maxRedirects = 0;
    request.cancel = cancel;

    const auto reply = platform::httpsRequest (request);
    // Only completed 2xx replies are parsed. 429 and 410 get their own messages, and everything
    // else, including transport failure and cancellation, becomes serviceUnavailable.
    if (reply.completed() && reply.status >= 200 && reply.status <= 299)
        return rooms::parseReply (reply.body);
    if (reply.completed() && reply.status == 429)
        throw SignalingError (tooManyAttempts);
    if (reply.completed() && reply.status == 410)
        throw SignalingError (requestGone);
    throw SignalingError (rooms::serviceUnavailable);
}

nlohmann::json httpsPostJson (const std::string& endpoint, const nlohmann::json& body)
{
    return httpsPostJsonTo (signalingBaseUrl(), endpoint, body);
}

//==============================================================================
SignalingClient::SignalingClient (RemoteSessionHost& h, std::string id, std::string name, Transport t, bool stun, Clocks c)
    : host (h), desktopId (std::move (id)), desktopName (std::move (name)), transport (std::move (t)), useStunServer (stun),
      clocks (std::move (c)), state ({ { "ok", true }, { "state", "idle" } })
{
    // The room's end is the stop's own call: it has its own short limit and is never cut.
    if (! transport)
        transport = [this] (const std::string& endpoint, const nlohmann::json& body)
        { return httpsPostJsonTo (signalingBaseUrl(), endpoint, body, endpoint == "rooms/end" ? nullptr : &stopping); };
    if (! clocks.monotonic)
        clocks.monotonic = [] { return std::chrono::steady_clock::now(); };
    if (! clocks.wallMs)
        clocks.wallMs = []
        {
            return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    // The worker starts last, after transport and both clocks are filled in, since run() uses them
    // at once.
    worker = std::thread ([this] { run(); });
}

SignalingClient::~SignalingClient()
{
    {
        // stopRequested is set under the mutex so the worker's wait predicate cannot miss it
        // between its check and its wait.
        std::lock_guard<std::mutex> lock (mutex);
        stopRequested = true;
    }
    // Cancels an HTTPS call already in flight, except rooms/end, so join waits at most for that
    // bounded end call.
    stopping = true;
    wakeCondition.notify_all();
    // run() closes the room on its way out, so the room is ended before the destructor returns.
    if (worker.joinable())
        worker.join();
    std::lock_guard<std::mutex> lock (mutex);
    commands.clear();
}

nlohmann::json SignalingClient::create()
{
    return replaceCommands ("create", "starting");
}

nlohmann::json SignalingClient::replaceCommands (const char* command, const char* shownState)
{
    // Dropping the queue means a create or end supersedes queued decisions; the shown state
    // changes at once, before the worker acts.
    nlohmann::json copy;
    {
        std::lock_guard<std::mutex> lock (mutex);
        commands.clear();
        commands.push_back ({ command, {}, false });
        state = { { "ok", true }, { "state", shownState } };
        copy = state;
    }
    wakeCondition.notify_all();
    return copy;
}

nlohmann::json SignalingClient::decide (const std::string& requestId, bool approved)
{
    // The id is checked before queueing, so a malformed id never reaches the service.
    if (! rooms::isRequestId (requestId))
        throw std::invalid_argument ("Invalid request");
    nlohmann::json copy;
    {
        std::lock_guard<std::mutex> lock (mutex);
        // At most 4 queued commands; the returned state is the current one, unchanged by the
        // queued decision.
        if (commands.size() >= queuedCommandLimit)
            throw SignalingError ("Busy");
        commands.push_back ({ "decision", requestId, approved });
        copy = state;
    }
    wakeCondition.notify_all();
    return copy;
}

nlohmann::json SignalingClient::end()
{
    return replaceCommands ("end", "stopping");
}

nlohmann::json SignalingClient::status()
{
    // Returns a copy taken under the lock, since publish() replaces state from the worker thread.
    std::lock_guard<std::mutex> lock (mutex);
    return state;
}

//==============================================================================
void SignalingClient::run()
{
    // An exception leaving this thread would end the engine: every pass is caught whole.
    bool stop = false;
    while (! stop)
    {
        try
        {
            // runPass reports stop through its argument; the loop ends only then.
            runPass (stop);
        }
        catch (...)
        {
            // Publishing failed (out of memory, a host status that is not JSON): the next pass
            // publishes again.
        }
    }
    try
    {
        // The only place a stop closes the room; a failure there is dropped, since the thread is
        // ending anyway.
        closeRoom();
    }
    catch (...)
    {
    }
}

void SignalingClient::runPass (bool& stop)
{
    SignalingCommand command;
    bool haveCommand = false;
    {
        std::unique_lock<std::mutex> lock (mutex);
        const auto woken = [this] { return stopRequested || ! commands.empty(); };
        // With no room and no session nothing changes on its own: only a command or the stop
        // can wake the worker of an idle engine.
        if (settled)
            wakeCondition.wait (lock, woken);
        else
            wakeCondition.wait_for (lock, passWait, woken);
        // Stop is checked before a command is taken, so commands still queued at stop are never
        // run.
        if (stopRequested)
        {
            stop = true;
            return; // the room is closed on the way out
        }
        if (! commands.empty())
        {
            command = std::move (commands.front());
            commands.pop_front();
            haveCommand = true;
        }
    }

    settled = false; // until this pass is published
    const auto now = clocks.monotonic();
    // A failed command or advance goes to fail(), which closes the room and shows "unavailable"
    // with the message; an exception of another type shows serviceUnavailable.
    try
    {
        if (haveCommand)
            handleCommand (command, now);
        advance (now);
    }
    catch (const std::exception& failure)
    {
        fail (failure.what());
    }
    catch (...)
    {
        fail (rooms::serviceUnavailable);
    }
    publish();
    // Settled only with no room and an idle or unavailable state, so the next wait has no timeout
    // and the idle worker sleeps until a command or the stop.
    settled = ! hasRoom() && (localState == "idle" || localState == "unavailable");
}

void SignalingClient::handleCommand (const SignalingCommand& command, TimePoint now)
{
    if (command.name == "create" || command.name == "end")
    {
        // Create and end both first close any room and clear the error; create then asks the host
        // for an invitation, makes a fresh producer key and starts the gathering clock.
        closeRoom();
        error.clear();
        localState = "idle";
        if (command.name == "create")
        {
            host.createInvitation (desktopId, desktopName, useStunServer);
            producerKey = newProducerKey();
            startedAt = now;
            localState = "starting";
        }
        return;
    }
    // A decision without a room is dropped silently.
    if (command.name == "decision" && hasRoom())
    {
        auto body = roomCredentials();
        body["requestId"] = command.requestId;
        body["approved"] = command.approved;
        postJson ("rooms/decision", body);
        // On approval the request is remembered for the poll's checks and the list is cleared;
        // nextPollAt = now makes the next advance poll at once to fetch the answer.
        if (command.approved)
        {
            selectedRequestId = command.requestId;
            localState = "connecting";
            requests = nlohmann::json::array();
        }
        nextPollAt = now;
    }
}

void SignalingClient::advance (TimePoint now)
{
    auto hostStatus = host.status();

    if (localState == "starting" && ! hasRoom())
    {
        // Until the host shows an invitation, only the 20-second gathering limit can end the wait.
        if (! hostStatus.contains ("invitation"))
        {
            if (now - startedAt > gatheringLimit)
                throw SignalingError (discoveryTimedOut);
        }
        else
        {
            room = postJson ("rooms", { { "producerKey", producerKey }, { "invitation", hostStatus["invitation"] } });
            // Without a usable expiry the code expires at once; a far one is held to the bound.
            const auto expiry = room.find ("expiresAtMs");
            // A missing or non-number expiry becomes 0, so the expiry check below fails the code
            // on this same pass; a far expiry is held to 24 hours ahead.
            room["expiresAtMs"] = expiry == room.end() ? 0 : rooms::expiryWithin (*expiry, clocks.wallMs()).value_or (0);
            // A missing or non-string code throws from at() or get, and ends in fail() like any
            // other refusal.
            code = room.at ("code").get<std::string>();
            if (! isSixDigits (code))
                throw SignalingError (invalidCode);
            localState = "waiting";
            nextPollAt = now;
        }
    }

    // Polls every 2 seconds while a room is open and the connection is not yet reached or
    // reported.
    if (hasRoom() && ! connectedReported && localState != "connected" && now >= nextPollAt)
    {
        const auto poll = postJson ("rooms/poll", roomCredentials());
        nextPollAt = now + pollInterval;
        requests = rooms::pollRequests (poll, clocks.wallMs());
        // After the producer's decision, the service must still name that request as selected; a
        // different or missing one raises approvalChanged. A non-string selectedRequestId throws
        // from get.
        if (! selectedRequestId.empty())
        {
            const auto selected = poll.contains ("selectedRequestId") ? poll["selectedRequestId"].get<std::string>() : std::string();
            if (selected != selectedRequestId)
                throw SignalingError (approvalChanged);
            // The answer is handed to the host once, however many polls repeat it.
            if (poll.contains ("answer") && ! answerApplied)
            {
                host.acceptAnswer (poll["answer"]);
                answerApplied = true;
            }
        }
    }

    // Read again, since accepting the answer may have changed the host's state.
    hostStatus = host.status();
    if (! selectedRequestId.empty() && answerApplied && hostStatus.value ("state", std::string()) == "approval")
    {
        // The producer's approval at the service is what approves the singer's peer.
        host.decideApproval();
        hostStatus = host.status();
    }

    const auto hostState = hostStatus.value ("state", std::string());
    if (hostState == "connected")
    {
        // Once connected, code and requests are cleared; the connected report is retried each
        // interval until it succeeds, then the producer key is dropped.
        localState = "connected";
        code.clear();
        requests = nlohmann::json::array();
        if (! connectedReported && now >= nextPollAt)
        {
            try
            {
                postJson ("rooms/connected", roomCredentials());
                connectedReported = true;
                producerKey.clear();
            }
            catch (const std::exception&)
            {
                // tried again on the next interval
            }
            nextPollAt = now + pollInterval;
        }
    }
    else if ((localState == "connected" || hasRoom()) && (hostState == "idle" || hostState == "unavailable"))
    {
        throw SignalingError (sessionEnded);
    }

    // The code expires only before connection; the stored expiry is compared with the wall clock,
    // and 0 means already expired.
    if (hasRoom() && localState != "connected" && clocks.wallMs() >= integerOr (room, "expiresAtMs", 0))
        throw SignalingError (codeExpired);

    // Moves to "approval" while requests are listed and back to "waiting" when none remain and
    // none is selected.
    if (localState == "waiting" && ! requests.empty())
        localState = "approval";
    else if (localState == "approval" && selectedRequestId.empty() && requests.empty())
        localState = "waiting";
}

void SignalingClient::fail (const std::string& text)
{
    // The error stays shown until the next create or end clears it.
    error = text;
    closeRoom();
    localState = "unavailable";
}

void SignalingClient::publish()
{
    // The host's status with "invitation" removed, overlaid with the worker's own fields.
    auto published = host.status();
    if (! published.is_object())
        published = nlohmann::json::object();
    published.erase ("invitation");
    published["state"] = localState;
    published["code"] = code;
    published["requests"] = requests;
    published["error"] = error;
    published["expiresAtMs"] = hasRoom() ? integerOr (room, "expiresAtMs", 0) : 0;

    std::lock_guard<std::mutex> lock (mutex);
    // Skipped while commands are queued: replaceCommands already set the state for a newer
    // command, and this pass's view must not overwrite it; a later pass publishes.
    if (commands.empty())
        state = std::move (published);
}

void SignalingClient::closeRoom()
{
    // The host's session ends first; the service is told only when a room exists and was never
    // reported connected, and a failure there is ignored.
    host.endSession();
    if (hasRoom() && ! connectedReported)
    {
        try
        {
            postJson ("rooms/end", roomCredentials());
        }
        catch (...)
        {
        }
    }
    // Every room field is reset, so the next create starts from nothing.
    room = nlohmann::json::object();
    producerKey.clear();
    code.clear();
    selectedRequestId.clear();
    requests = nlohmann::json::array();
    answerApplied = false;
    connectedReported = false;
}

nlohmann::json SignalingClient::postJson (const std::string& endpoint, const nlohmann::json& body)
{
    auto reply = transport (endpoint, body);
    const auto ok = reply.is_object() ? reply.find ("ok") : reply.end();
    // A 2xx reply counts only when it is an object whose "ok" is boolean true; anything else
    // raises requestFailed.
    if (! reply.is_object() || ok == reply.end() || ! ok->is_boolean() || ! ok->get<bool>())
        throw SignalingError (requestFailed);
    return reply;
}

nlohmann::json SignalingClient::roomCredentials() const
{
    // at() throws nlohmann::json::out_of_range when the room has no "roomId".
    return { { "roomId", room.at ("roomId") }, { "producerKey", producerKey } };
}
} // namespace corvale
