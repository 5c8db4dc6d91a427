// The peer connection a remote session speaks through, in plain terms, and the GStreamer
// stack that implements it.
#pragma once

#include "engine/links/CueStreamFormat.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvale
{
// One WebRTC peer connection in plain terms: its configuration, one optional send-only
// audio track that takes whole RTP packets, pre-negotiated data channels, the local offer
// and the remote answer. The WebRTC stack stays behind this interface.
class WebRtcPeer
{
public:
    enum class State { newState, connecting, connected, disconnected, failed, closed };

    struct MusicTrack
    {
        std::string mid;
        int payloadType = cueRtpPayloadType;
        std::string codec;       // "OPUS"
        int clockRate = cueOpusSampleRate;
        int channels = cueOpusChannels;
        std::string formatParameters; // "key=value;key=value"
        std::uint32_t ssrc = 0;
        std::string cname, streamId, trackId;
        int extensionId = cueCaptureTimeExtensionId;
        std::string extensionUri;
    };

    struct DataChannel
    {
        std::string label, protocol;
        int streamId = 0;
        bool ordered = true;
        int maxRetransmits = -1; // -1: reliable
    };

    struct Configuration
    {
        std::vector<std::string> iceServers; // "stun:host:port"
        bool loopbackOnly = false;           // ICE on 127.0.0.1 only
        std::size_t maxMessageSize = 32768;
        bool hasMusicTrack = false;
        MusicTrack musicTrack;
        std::vector<DataChannel> channels;   // index = channel number in the calls below
    };

    // Every callback runs on the peer's own thread, never on one of the stack's; none of
    // them runs once close() has begun.
    struct Callbacks
    {
        std::function<void()> onGatheringComplete;
        std::function<void (State)> onStateChange;
        std::function<void (int channel, const std::string&)> onText;
        std::function<void (int channel, const std::vector<std::uint8_t>&)> onBinary;
    };

    virtual ~WebRtcPeer() = default;

    // Sets the local offer; gathering starts, and onGatheringComplete follows.
    virtual void startOffer() = 0;
    // The local description with every gathered candidate; empty before gathering completes.
    virtual std::string localDescription() = 0;
    // Raises std::runtime_error with the stack's text when the answer cannot be used.
    virtual void setRemoteAnswer (const std::string& sdp) = 0;

    virtual bool isChannelOpen (int channel) = 0;
    virtual std::size_t bufferedAmount (int channel) = 0;
    virtual bool sendText (int channel, const std::string& text) = 0;
    virtual bool sendBinary (int channel, const std::uint8_t* data, std::size_t size) = 0;

    virtual bool isTrackOpen() = 0;
    virtual bool sendRtp (const std::uint8_t* data, std::size_t size) = 0;

    // Detaches the callbacks, closes the channels (the phone sees the close) and tears the
    // connection down. Blocks briefly; never call it from a callback.
    virtual void close() = 0;
};

using WebRtcPeerFactory = std::function<std::unique_ptr<WebRtcPeer> (const WebRtcPeer::Configuration&, WebRtcPeer::Callbacks)>;

// The GStreamer implementation.
std::unique_ptr<WebRtcPeer> createGstWebRtcPeer (const WebRtcPeer::Configuration& configuration, WebRtcPeer::Callbacks callbacks);
} // namespace corvale
