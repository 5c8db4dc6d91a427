/*
 * Implements the WebRtcPeer interface on GStreamer's webrtcbin: one pipeline holding webrtcbin, an
 * optional appsrc for the music track, and the configured negotiated data channels. Each peer runs
 * a private GLib main loop on its own thread, and the stack's signal handlers only post work to
 * it, so every owner callback and every piece of verification state is handled on that one thread.
 * The owner calls startOffer, reads localDescription once gathering completes, then passes the
 * phone's answer to setRemoteAnswer, whose fingerprint gates every message and the connected
 * state. close drains and closes the channels, then stops the stack; the destructor frees the
 * objects.
 */
#include "engine/links/WebRtcPeer.h"

#include "engine/links/SdpText.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvale
{
namespace
{
// The appsrc holds at most this many RTP packets; being leaky downstream, a push onto a full queue
// drops the oldest packet instead of blocking the caller of sendRtp.
constexpr std::size_t rtpQueuePackets = 50;
// Upper bound on waiting in close for the on-close signals of the channels it has just closed.
constexpr auto channelCloseWait = std::chrono::milliseconds (1500);
// Extra pause after the on-close signals, before the pipeline stops, so the closes can still reach
// the phone.
constexpr auto closeGrace = std::chrono::milliseconds (100);
// One deadline shared by the drain loop over all channels and by the hand-over pause, so close
// spends at most this long before it closes the channels.
constexpr auto sendFlushWait = std::chrono::milliseconds (500);
// A message sent within this window before close gets until this long after its send to be handed
// over; the wait never goes past the flush deadline.
constexpr auto handOverWait = std::chrono::milliseconds (50);

// gst_init must run once per process; call_once makes concurrent first constructions run it only
// once.
void initGstreamerOnce()
{
    static std::once_flag once;
    std::call_once (once, [] { gst_init (nullptr, nullptr); });
}

// NEW and any value not listed here map to newState.
WebRtcPeer::State mapState (GstWebRTCPeerConnectionState state)
{
    switch (state)
    {
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return WebRtcPeer::State::connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return WebRtcPeer::State::connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return WebRtcPeer::State::disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return WebRtcPeer::State::failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return WebRtcPeer::State::closed;
        default: return WebRtcPeer::State::newState;
    }
}

// Three kinds of thread meet here: the owner's, which calls the public methods; GStreamer's own
// threads, which run the signal handlers; and the loop thread of `context`, which runs every
// posted task and every owner callback.
class GstWebRtcPeer final : public WebRtcPeer
{
public:
    // The loop thread starts before build, so the bus watch and any task posted during build have
    // a running loop. A throwing constructor runs no destructor, so the catch must itself join the
    // thread and free what exists before it rethrows.
    GstWebRtcPeer (const Configuration& config, Callbacks cb) : configuration (config), callbacks (std::move (cb))
    {
        initGstreamerOnce();
        context = g_main_context_new();
        loop = g_main_loop_new (context, FALSE);
        loopThread = std::thread ([this] {
            // Making the context the thread default lets sources that GLib code creates on this
            // thread attach to it rather than to the global default context.
            g_main_context_push_thread_default (context);
            g_main_loop_run (loop);
            g_main_context_pop_thread_default (context);
        });

        try
        {
            build();
        }
        catch (...)
        {
            stopStack();
            release();
            throw;
        }
    }

    // If close went through stopStack, the loop thread has been joined, so release can drop the
    // GStreamer objects with nothing else running on them.
    ~GstWebRtcPeer() override
    {
        close();
        if (loopThread.joinable())
            loopThread.detach(); // only when closed from our own context
        else
            release();
    }

    // Asynchronous: onOfferCreated receives the promise on a stack thread, edits the offer and
    // sets it as the local description; the result shows up later through onGatheringComplete and
    // localDescription.
    void startOffer() override
    {
        auto* promise = gst_promise_new_with_change_func (&GstWebRtcPeer::onOfferCreated, this, nullptr);
        g_signal_emit_by_name (webrtc, "create-offer", nullptr, promise);
    }

    // Returns an empty string until the posted gathering task has run, so a non-empty result
    // already holds every gathered candidate; the description from g_object_get is a copy and is
    // freed here.
    std::string localDescription() override
    {
        if (! gatheringDone)
            return {};
        GstWebRTCSessionDescription* description = nullptr;
        g_object_get (webrtc, "local-description", &description, nullptr);
        if (description == nullptr)
            return {};
        gchar* text = gst_sdp_message_as_text (description->sdp);
        std::string sdp = text != nullptr ? text : "";
        g_free (text);
        gst_webrtc_session_description_free (description);
        return sdp;
    }

    void setRemoteAnswer (const std::string& sdp) override
    {
        if (closing)
            throw std::runtime_error ("The connection is closed.");
        GstSDPMessage* message = nullptr;
        gst_sdp_message_new_from_text (sdp.c_str(), &message);
        // Text that parses into a message with no media section, for example an empty string, is
        // rejected like text that does not parse at all.
        if (message == nullptr || gst_sdp_message_medias_len (message) == 0)
        {
            if (message != nullptr)
                gst_sdp_message_free (message);
            throw std::runtime_error ("Could not parse the session description.");
        }
        {
            // The fingerprint is recorded before the remote description is set, so the loop
            // thread's verification on "connected" compares against this answer; the lock is
            // needed because remoteCertificateMatches reads it on that thread.
            std::lock_guard<std::mutex> lock (mutex);
            expectedFingerprint = sha256FingerprintOf (sdp);
        }
        auto* answer = gst_webrtc_session_description_new (GST_WEBRTC_SDP_TYPE_ANSWER, message);
        auto* promise = gst_promise_new();
        g_signal_emit_by_name (webrtc, "set-remote-description", answer, promise);
        gst_webrtc_session_description_free (answer);
        // Waiting is safe here: this is the caller's thread, never the stack's.
        gst_promise_wait (promise);
        std::string error;
        // A reply without an "error" field, or no reply at all, counts as success.
        if (const auto* reply = gst_promise_get_reply (promise))
            if (gst_structure_has_field (reply, "error"))
            {
                GError* gerror = nullptr;
                gst_structure_get (reply, "error", G_TYPE_ERROR, &gerror, nullptr);
                error = gerror != nullptr ? gerror->message : "Could not set the session description.";
                if (gerror != nullptr)
                    g_error_free (gerror);
            }
        gst_promise_unref (promise);
        if (! error.empty())
            throw std::runtime_error (error);
    }

    // Once the peer is rejected, every channel reads as not open, so sendText and sendBinary
    // refuse to send to an unverified peer; an index outside the configured channels also gives
    // false.
    bool isChannelOpen (int channel) override
    {
        auto* dc = channelAt (channel);
        if (dc == nullptr || rejected)
            return false;
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get (dc, "ready-state", &state, nullptr);
        return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    }

    // Used only by close, to decide whether to wait for a channel to open; false for a rejected
    // peer or an unknown index.
    bool isChannelOpening (int channel)
    {
        auto* dc = channelAt (channel);
        if (dc == nullptr || rejected)
            return false;
        // Until it opens, a negotiated channel reports no state at all (0), not "connecting".
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get (dc, "ready-state", &state, nullptr);
        return state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING
               && state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    }

    // Read from the stack itself: the state we report may still be on its way to our context.
    bool isLinkStarted()
    {
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get (webrtc, "connection-state", &state, nullptr);
        return state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING || state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    }

    // An unknown index reports 0; unlike the open checks, this does not look at the rejected flag.
    std::size_t bufferedAmount (int channel) override
    {
        auto* dc = channelAt (channel);
        guint64 amount = 0;
        if (dc != nullptr)
            g_object_get (dc, "buffered-amount", &amount, nullptr);
        return (std::size_t) amount;
    }

    // The size limit is the same maxMessageSize that editOffer advertises and that the receive
    // handlers enforce. The time of the send is noted even when the stack refuses it, and the
    // GError's text is dropped: only the boolean reaches the caller.
    bool sendText (int channel, const std::string& text) override
    {
        auto* dc = channelAt (channel);
        if (dc == nullptr || closing || text.size() > configuration.maxMessageSize || ! isChannelOpen (channel))
            return false;
        GError* error = nullptr;
        const bool ok = gst_webrtc_data_channel_send_string_full (dc, text.c_str(), &error);
        noteSent();
        if (error != nullptr)
            g_error_free (error);
        return ok;
    }

    // Same rules as sendText; the GBytes holds its own copy of `data`, so the caller's buffer may
    // be reused as soon as this returns.
    bool sendBinary (int channel, const std::uint8_t* data, std::size_t size) override
    {
        auto* dc = channelAt (channel);
        if (dc == nullptr || closing || size > configuration.maxMessageSize || ! isChannelOpen (channel))
            return false;
        GBytes* bytes = g_bytes_new (data, size);
        GError* error = nullptr;
        const bool ok = gst_webrtc_data_channel_send_data_full (dc, bytes, &error);
        noteSent();
        g_bytes_unref (bytes);
        if (error != nullptr)
            g_error_free (error);
        return ok;
    }

    // `connected` is set only after the certificate check, so no RTP is accepted before the peer
    // is verified.
    bool isTrackOpen() override { return appsrc != nullptr && connected && ! closing; }

    // The pushed buffer is owned by the appsrc from then on, and do-timestamp gives it a
    // timestamp; false for an empty packet, for a closed or unverified track, or when the appsrc
    // does not return GST_FLOW_OK.
    bool sendRtp (const std::uint8_t* data, std::size_t size) override
    {
        if (! isTrackOpen() || size == 0)
            return false;
        GstBuffer* buffer = gst_buffer_new_memdup (data, size);
        return gst_app_src_push_buffer (GST_APP_SRC (appsrc), buffer) == GST_FLOW_OK;
    }

    // The first call wins under the lock; clearing the callbacks, together with currentCallbacks
    // returning none once `closing` is set, keeps any owner callback from firing after close
    // begins. Worst case from another thread: 500 ms draining, 1500 ms for on-close, 100 ms grace,
    // then stopStack.
    void close() override
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (closing)
                return;
            closing = true;
            callbacks = {};
        }
        // The loop thread cannot join itself, so from our context the loop is only asked to quit
        // and stopStack is not run.
        if (std::this_thread::get_id() == loopThread.get_id())
        {
            // Never from our own context; the owner closes from its thread.
            g_main_loop_quit (loop);
            return;
        }

        // A channel's close can overtake messages still queued in the stack (the last one is
        // usually "ended"): let the queues drain first. Negotiated channels open on our side
        // a moment after the phone's; one still opening cannot be closed, and the phone would
        // never hear of it, so while the link is being made or up, let it open. Both within a bound.
        const bool linkUp = isLinkStarted();
        const auto flushDeadline = std::chrono::steady_clock::now() + sendFlushWait;
        // The deadline is shared: if channel 0 takes 400 ms to drain, channel 1 gets only the
        // remaining 100 ms.
        for (int i = 0; i < (int) channels.size(); ++i)
            while (std::chrono::steady_clock::now() < flushDeadline && ! rejected
                   && ((linkUp && isChannelOpening (i)) || (isChannelOpen (i) && bufferedAmount (i) > 0)))
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
        // The queue counts a message as gone just before the stack's thread hands it to the
        // association; a close in between drops it. Give a recent message time to get there.
        std::this_thread::sleep_until (std::min (flushDeadline, lastSendAt.load() + handOverWait));

        // Close the open channels and give the phone time to see it.
        int waiting = 0;
        // Only channels still open are closed and counted; the wait below ends when the on-close
        // count reaches that number, or after 1500 ms.
        for (int i = 0; i < (int) channels.size(); ++i)
            if (isChannelOpen (i))
            {
                ++waiting;
                gst_webrtc_data_channel_close (channels[(size_t) i]);
            }
        if (waiting > 0)
        {
            std::unique_lock<std::mutex> lock (mutex);
            closeCondition.wait_for (lock, channelCloseWait, [&] { return closedChannels >= waiting; });
            lock.unlock();
            std::this_thread::sleep_for (closeGrace);
        }
        stopStack();
    }

private:
    // Any throw here leaves partly built objects for the constructor's catch to stop and release.
    // The data channels are created only after the pipeline is playing, and their position in
    // configuration.channels becomes the index that every public method and callback uses.
    void build()
    {
        pipeline = gst_pipeline_new (nullptr);
        webrtc = gst_element_factory_make ("webrtcbin", nullptr);
        if (pipeline == nullptr || webrtc == nullptr)
            throw std::runtime_error ("The WebRTC stack (webrtcbin) is not available.");
        gst_bin_add (GST_BIN (pipeline), webrtc);
        // Max-bundle puts media and data on one transport, which is the DTLS transport that
        // remoteCertificateMatches inspects.
        g_object_set (webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        if (! configuration.iceServers.empty())
        {
            auto url = configuration.iceServers.front();
            if (url.rfind ("stun:", 0) == 0 && url.rfind ("stun://", 0) != 0)
                url = "stun://" + url.substr (5);
            g_object_set (webrtc, "stun-server", url.c_str(), nullptr);
        }

        GstWebRTCICE* ice = nullptr;
        g_object_get (webrtc, "ice-agent", &ice, nullptr);
        if (ice != nullptr)
        {
            NiceAgent* agent = nullptr;
            g_object_get (ice, "agent", &agent, nullptr);
            if (agent != nullptr)
            {
                // A phone that vanishes is noticed only with keepalive checks.
                g_object_set (agent, "keepalive-conncheck", TRUE, nullptr);
                // libnice gathers on the local addresses that have been added instead of on every
                // interface, so this keeps candidates on loopback.
                if (configuration.loopbackOnly)
                {
                    NiceAddress address;
                    nice_address_init (&address);
                    nice_address_set_from_string (&address, "127.0.0.1");
                    nice_agent_add_local_address (agent, &address);
                }
                // Both the agent and the ICE object came from g_object_get with a reference of
                // their own, which is dropped here.
                g_object_unref (agent);
            }
            gst_object_unref (ice);
        }

        if (configuration.hasMusicTrack)
            addMusicTrack();

        // Every handler is recorded through connectSignal, so stopStack can disconnect it before
        // the pipeline goes to NULL.
        connectSignal (webrtc, "notify::ice-gathering-state", G_CALLBACK (&GstWebRtcPeer::onGatheringState));
        connectSignal (webrtc, "notify::connection-state", G_CALLBACK (&GstWebRtcPeer::onConnectionState));

        GstBus* bus = gst_pipeline_get_bus (GST_PIPELINE (pipeline));
        // The watch is attached to our context, so onBusMessage runs on the loop thread.
        busSource = gst_bus_create_watch (bus);
        g_source_set_callback (busSource, (GSourceFunc) (void*) &GstWebRtcPeer::onBusMessage, this, nullptr);
        g_source_attach (busSource, context);
        gst_object_unref (bus);

        if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw std::runtime_error ("The WebRTC pipeline could not start.");

        for (const auto& spec : configuration.channels)
        {
            // Negotiated channels are opened by both sides with the same stream id and no in-band
            // handshake, so each spec's streamId must match the phone's channel.
            GstStructure* options = gst_structure_new ("options", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT,
                                                       spec.streamId, "protocol", G_TYPE_STRING, spec.protocol.c_str(),
                                                       "ordered", G_TYPE_BOOLEAN, spec.ordered ? TRUE : FALSE, nullptr);
            // A negative maxRetransmits leaves the option unset.
            if (spec.maxRetransmits >= 0)
                gst_structure_set (options, "max-retransmits", G_TYPE_INT, spec.maxRetransmits, nullptr);
            GstWebRTCDataChannel* channel = nullptr;
            g_signal_emit_by_name (webrtc, "create-data-channel", spec.label.c_str(), options, &channel);
            gst_structure_free (options);
            if (channel == nullptr)
                throw std::runtime_error ("The data channel " + spec.label + " could not be created.");
            channels.push_back (channel);
            connectSignal (channel, "on-close", G_CALLBACK (&GstWebRtcPeer::onChannelClose));
            connectSignal (channel, "on-message-string", G_CALLBACK (&GstWebRtcPeer::onChannelString));
            connectSignal (channel, "on-message-data", G_CALLBACK (&GstWebRtcPeer::onChannelData));
        }
    }

    void noteSent() { lastSendAt = std::chrono::steady_clock::now(); }

    // Builds the RTP caps from configuration. formatParameters is split on ';' and each
    // "key=value" piece becomes a string field: "minptime=10;useinbandfec=1" gives two fields,
    // while a piece without '=' is skipped and spaces are kept as part of the key. An extensionId
    // of 1 adds the field "extmap-1".
    void addMusicTrack()
    {
        const auto& t = configuration.musicTrack;
        GstCaps* caps = gst_caps_new_simple ("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                             G_TYPE_STRING, t.codec.c_str(), "payload", G_TYPE_INT, t.payloadType,
                                             "clock-rate", G_TYPE_INT, t.clockRate, "encoding-params", G_TYPE_STRING,
                                             std::to_string (t.channels).c_str(), "a-mid", G_TYPE_STRING, t.mid.c_str(),
                                             "ssrc", G_TYPE_UINT, t.ssrc, nullptr);
        GstStructure* s = gst_caps_get_structure (caps, 0);
        std::istringstream params (t.formatParameters);
        std::string param;
        while (std::getline (params, param, ';'))
        {
            const auto eq = param.find ('=');
            if (eq != std::string::npos)
                gst_structure_set (s, param.substr (0, eq).c_str(), G_TYPE_STRING, param.substr (eq + 1).c_str(), nullptr);
        }
        gst_structure_set (s, ("extmap-" + std::to_string (t.extensionId)).c_str(), G_TYPE_STRING, t.extensionUri.c_str(), nullptr);

        // The cname of the description and of the RTCP reports both come from the RTP bin.
        if (GstElement* rtpbin = gst_bin_get_by_name (GST_BIN (webrtc), "rtpbin"))
        {
            GstStructure* sdes = nullptr;
            g_object_get (rtpbin, "sdes", &sdes, nullptr);
            if (sdes != nullptr)
            {
                gst_structure_set (sdes, "cname", G_TYPE_STRING, t.cname.c_str(), nullptr);
                g_object_set (rtpbin, "sdes", sdes, nullptr);
                gst_structure_free (sdes);
            }
            gst_object_unref (rtpbin);
        }

        appsrc = gst_element_factory_make ("appsrc", nullptr);
        // Live and timestamped on push, so RTP packets can be pushed as they arrive without
        // timestamps of their own.
        g_object_set (appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                      "max-buffers", (guint64) rtpQueuePackets, nullptr);
        gst_app_src_set_leaky_type (GST_APP_SRC (appsrc), GST_APP_LEAKY_TYPE_DOWNSTREAM);
        gst_bin_add (GST_BIN (pipeline), appsrc);

        GstPad* source = gst_element_get_static_pad (appsrc, "src");
        // Requesting a sink pad makes webrtcbin create the transceiver that the pad reports below.
        GstPad* sink = gst_element_request_pad_simple (webrtc, "sink_%u");
        const bool linked = source != nullptr && sink != nullptr && gst_pad_link (source, sink) == GST_PAD_LINK_OK;
        if (linked)
        {
            GstWebRTCRTPTransceiver* transceiver = nullptr;
            g_object_get (sink, "transceiver", &transceiver, nullptr);
            if (transceiver != nullptr)
            {
                // The offer must not depend on whether the caps event of the source's own
                // thread has reached the pad yet: without these preferences an offer made
                // first leaves the music section out, and no cue ever reaches the phone.
                g_object_set (transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                              nullptr);
                gst_object_unref (transceiver);
            }
        }
        gst_caps_unref (caps);
        if (source != nullptr)
            gst_object_unref (source);
        if (sink != nullptr)
            gst_object_unref (sink);
        // Every reference taken above has been dropped by this point; the throw leaves the rest to
        // the constructor's cleanup.
        if (! linked)
            throw std::runtime_error ("The music track could not be added.");
    }

    // The handler receives `this` as its user data, which is why every static handler casts `data`
    // back to the peer.
    void connectSignal (gpointer object, const char* name, GCallback handler)
    {
        handlers.push_back ({ object, g_signal_connect (object, name, handler, this) });
    }

    // A null result makes every public method given a bad index return false or 0.
    GstWebRTCDataChannel* channelAt (int channel) const
    {
        return channel >= 0 && channel < (int) channels.size() ? channels[(size_t) channel] : nullptr;
    }

    // -1 for a channel that is not ours, which makes the receive handlers ignore the message.
    int channelIndex (GstWebRTCDataChannel* channel) const
    {
        for (size_t i = 0; i < channels.size(); ++i)
            if (channels[i] == channel)
                return (int) i;
        return -1;
    }

    // Runs `work` on our own context: the stack's threads must never block.
    void post (std::function<void()> work)
    {
        // The task lives on the heap until the source's destroy notify deletes it; returning
        // G_SOURCE_REMOVE makes it run at most once.
        auto* task = new std::function<void()> (std::move (work));
        GSource* source = g_idle_source_new();
        g_source_set_callback (
            source,
            [] (gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*> (data))();
                return G_SOURCE_REMOVE;
            },
            task, [] (gpointer data) { delete static_cast<std::function<void()>*> (data); });
        g_source_attach (source, context);
        g_source_unref (source);
    }

    // A copy taken under the lock lets the callback run without holding it; after close the copy
    // is empty.
    Callbacks currentCallbacks()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return closing ? Callbacks {} : callbacks;
    }

    // Duplicates are dropped on our context, so a closed state reported by both a channel's close
    // and a bus error reaches the owner once.
    void reportState (State state)
    {
        post ([this, state] {
            if (state == lastReported)
                return;
            lastReported = state;
            if (auto cb = currentCallbacks().onStateChange)
                cb (state);
        });
    }

    // The peer must be the one that signed the answer.
    bool remoteCertificateMatches()
    {
        std::string expected;
        {
            std::lock_guard<std::mutex> lock (mutex);
            expected = expectedFingerprint;
        }
        GstWebRTCSCTPTransport* sctp = nullptr;
        g_object_get (webrtc, "sctp-transport", &sctp, nullptr);
        GstWebRTCDTLSTransport* dtls = nullptr;
        if (sctp != nullptr)
        {
            g_object_get (sctp, "transport", &dtls, nullptr);
            gst_object_unref (sctp);
        }
        if (dtls == nullptr)
        {
            GArray* transceivers = nullptr;
            g_signal_emit_by_name (webrtc, "get-transceivers", &transceivers);
            if (transceivers != nullptr)
            {
                if (transceivers->len > 0)
                {
                    auto* transceiver = g_array_index (transceivers, GstWebRTCRTPTransceiver*, 0);
                    GstWebRTCRTPSender* sender = nullptr;
                    g_object_get (transceiver, "sender", &sender, nullptr);
                    if (sender != nullptr)
                    {
                        g_object_get (sender, "transport", &dtls, nullptr);
                        gst_object_unref (sender);
                    }
                }
                g_array_unref (transceivers);
            }
        }
        if (dtls == nullptr)
            return false;
        gchar* pem = nullptr;
        g_object_get (dtls, "remote-certificate", &pem, nullptr);
        gst_object_unref (dtls);
        const std::string certificate = pem != nullptr ? pem : "";
        g_free (pem);
        return ! expected.empty() && certificateFingerprint (certificate) == expected;
    }

    // Our context only. Nothing from the peer is handled before its certificate matched
    // the answer's fingerprint; a mismatch is a lost peer.
    bool peerVerified()
    {
        if (verification == Verification::unknown)
        {
            verification = remoteCertificateMatches() ? Verification::matched : Verification::rejected;
            if (verification == Verification::rejected)
            {
                rejected = true;
                reportState (State::failed);
            }
        }
        return verification == Verification::matched;
    }

    // connected is reported and `connected` set only for a verified peer; disconnected, failed and
    // closed clear `connected`, while connecting and new leave it as it was.
    void handleConnectionState (GstWebRTCPeerConnectionState gstState)
    {
        auto state = mapState (gstState);
        if (rejected)
            return;
        if (state == State::connected)
        {
            if (! peerVerified())
                return;
            connected = true;
        }
        else if (state != State::connecting && state != State::newState)
            connected = false;
        reportState (state);
    }

    // Runs on a stack thread. A missing offer is reported as a failed connection. Otherwise the
    // offer is rewritten by editOffer and set as the local description, which starts the candidate
    // gathering that onGatheringState watches.
    static void onOfferCreated (GstPromise* promise, gpointer data)
    {
        auto* self = static_cast<GstWebRtcPeer*> (data);
        GstWebRTCSessionDescription* offer = nullptr;
        if (const auto* reply = gst_promise_get_reply (promise))
            gst_structure_get (reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        gst_promise_unref (promise);
        if (offer == nullptr)
        {
            self->reportState (State::failed);
            return;
        }
        gchar* text = gst_sdp_message_as_text (offer->sdp);
        const std::string edited = editOffer (text != nullptr ? text : "", self->offerAdditions());
        g_free (text);
        gst_webrtc_session_description_free (offer);

        GstSDPMessage* message = nullptr;
        gst_sdp_message_new_from_text (edited.c_str(), &message);
        auto* local = gst_webrtc_session_description_new (GST_WEBRTC_SDP_TYPE_OFFER, message);
        // Not waited on: this runs on the stack's thread.
        g_signal_emit_by_name (self->webrtc, "set-local-description", local, nullptr);
        gst_webrtc_session_description_free (local);
    }

    // Gives editOffer whether there is a music track, the track's identifiers and the largest
    // message size to advertise.
    OfferAdditions offerAdditions() const
    {
        const auto& t = configuration.musicTrack;
        return { configuration.hasMusicTrack, t.ssrc, t.streamId, t.trackId, configuration.maxMessageSize };
    }

    // Only the complete state acts; the exchange makes onGatheringComplete fire once even if
    // completion is notified twice.
    static void onGatheringState (GstElement* element, GParamSpec*, gpointer data)
    {
        auto* self = static_cast<GstWebRtcPeer*> (data);
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get (element, "ice-gathering-state", &state, nullptr);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
            return;
        self->post ([self] {
            if (self->gatheringDone.exchange (true))
                return;
            if (auto cb = self->currentCallbacks().onGatheringComplete)
                cb();
        });
    }

    // The state is read on the stack thread at notify time and carried into the task, so each
    // change is handled in order on our context.
    static void onConnectionState (GstElement* element, GParamSpec*, gpointer data)
    {
        auto* self = static_cast<GstWebRtcPeer*> (data);
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get (element, "connection-state", &state, nullptr);
        self->post ([self, state] { self->handleConnectionState (state); });
    }

    // Runs on a stack thread and takes the lock that close waits on; reportState only posts, so no
    // owner callback runs under that lock. While closing, a channel's close is counted but not
    // reported.
    static void onChannelClose (GstWebRTCDataChannel*, gpointer data)
    {
        auto* self = static_cast<GstWebRtcPeer*> (data);
        std::lock_guard<std::mutex> lock (self->mutex);
        ++self->closedChannels;
        self->closeCondition.notify_all();
        if (! self->closing)
            self->reportState (State::closed);
    }

    // The size check is done on the stack thread, before the text is copied and posted; the
    // certificate check waits for our context, where verification state lives.
    static void onChannelString (GstWebRTCDataChannel* channel, gchar* text, gpointer data)
    {
        auto* self = static_cast<GstWebRtcPeer*> (data);
        const int index = self->channelIndex (channel);
        if (index < 0 || text == nullptr)
            return;
        std::string message (text);
        // Larger than we advertised: never handled.
        if (message.size() > self->configuration.maxMessageSize)
            return;
        self->post ([self, index, message = std::move (message)] {
            if (! self->peerVerified())
                return;
            if (auto cb = self->currentCallbacks().onText)
                cb (index, message);
        });
    }

    // Same path as text: size checked here, bytes copied into the task, and delivered only to a
    // verified peer.
    static void onChannelData (GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data)
    {
        auto* self = static_cast<GstWebRtcPeer*> (data);
        const int index = self->channelIndex (channel);
        if (index < 0 || bytes == nullptr)
            return;
        gsize size = 0;
        const auto* raw = static_cast<const std::uint8_t*> (g_bytes_get_data (bytes, &size));
        if (size > self->configuration.maxMessageSize)
            return;
        std::vector<std::uint8_t> message (raw, raw + size);
        self->post ([self, index, message = std::move (message)] {
            if (! self->peerVerified())
                return;
            if (auto cb = self->currentCallbacks().onBinary)
                cb (index, message);
        });
    }

    // Every error message on the bus is reported as closed; reportState keeps repeats from
    // reaching the owner.
    static gboolean onBusMessage (GstBus*, GstMessage* message, gpointer data)
    {
        auto* self = static_cast<GstWebRtcPeer*> (data);
        // A phone that closes shows up only as an error of the SCTP element.
        if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
            self->reportState (State::closed);
        return G_SOURCE_CONTINUE;
    }

    // Everything stops here; the objects stay until the destructor, so a late call finds
    // a closed connection rather than freed memory.
    void stopStack()
    {
        // Handlers are disconnected first, so the stack posts no new work while it goes to NULL;
        // the loop is then quit and its thread joined, after which only the calling thread touches
        // the objects.
        for (auto& [object, id] : handlers)
            if (g_signal_handler_is_connected (object, id))
                g_signal_handler_disconnect (object, id);
        handlers.clear();
        if (pipeline != nullptr)
            gst_element_set_state (pipeline, GST_STATE_NULL);
        if (busSource != nullptr)
        {
            g_source_destroy (busSource);
            g_source_unref (busSource);
            busSource = nullptr;
        }
        g_main_loop_quit (loop);
        if (loopThread.joinable())
            loopThread.join();
    }

    // The pipeline owns webrtcbin and the appsrc once they are added, so it alone is unreferenced;
    // webrtcbin is unreferenced on its own only when it exists without a pipeline. The channels
    // hold references of their own from create-data-channel.
    void release()
    {
        for (auto* channel : channels)
            gst_object_unref (channel);
        channels.clear();
        if (pipeline != nullptr)
            gst_object_unref (pipeline);
        else if (webrtc != nullptr)
            gst_object_unref (webrtc);
        pipeline = webrtc = appsrc = nullptr;
        g_main_loop_unref (loop);
        g_main_context_unref (context);
    }

    const Configuration configuration;
    std::mutex mutex; // guards callbacks, closing, expectedFingerprint, closedChannels
    std::condition_variable closeCondition;
    Callbacks callbacks;
    std::atomic<bool> closing { false };
    std::atomic<bool> connected { false };
    std::atomic<bool> gatheringDone { false };
    // Read by the owner's thread in the open checks, set on our context by peerVerified.
    std::atomic<bool> rejected { false };
    enum class Verification { unknown, matched, rejected };
    Verification verification = Verification::unknown; // our context only
    std::string expectedFingerprint;
    // Counts every on-close signal from the start, including a close by the phone before close was
    // called.
    int closedChannels = 0;
    // Starts at the steady clock's epoch, which makes close's hand-over wait return at once when
    // nothing was ever sent.
    std::atomic<std::chrono::steady_clock::time_point> lastSendAt {};
    State lastReported = State::newState; // our context only

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread loopThread;
    GSource* busSource = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* appsrc = nullptr;
    std::vector<GstWebRTCDataChannel*> channels;
    std::vector<std::pair<gpointer, gulong>> handlers;
};
} // namespace

// The only way to obtain this implementation; construction errors from build propagate to the
// caller as std::runtime_error.
std::unique_ptr<WebRtcPeer> createGstWebRtcPeer (const WebRtcPeer::Configuration& configuration, WebRtcPeer::Callbacks callbacks)
{
    return std::make_unique<GstWebRtcPeer> (configuration, std::move (callbacks));
}
} // namespace corvale
