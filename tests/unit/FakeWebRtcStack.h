#pragma once

// A stand-in for the WebRTC stack, shared by the tests of the remote session host and of
// the signalling client that drives it.
#include "engine/links/LiveMicReceiver.h"
#include "engine/links/RemoteSessionHost.h"
#include "engine/links/WebRtcPeer.h"
#include "tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

namespace corvale::testing
{
using json = nlohmann::json;

// Records what the host sends and lets a test play the stack's callbacks.
struct FakeStack
{
    struct Peer : WebRtcPeer
    {
        FakeStack& stack;
        explicit Peer (FakeStack& s) : stack (s) {}
        void startOffer() override { stack.offerStarted = true; }
        std::string localDescription() override { return stack.gathered ? stack.offer : std::string(); }
        void setRemoteAnswer (const std::string& sdp) override
        {
            if (! stack.refusal.empty())
                throw std::runtime_error (std::exchange (stack.refusal, {}));
            stack.remote = sdp;
            ++stack.answersSet;
        }
        bool isChannelOpen (int) override { return stack.open; }
        std::size_t bufferedAmount (int) override { return stack.buffered; }
        bool sendText (int channel, const std::string& text) override
        {
            std::lock_guard<std::mutex> lock (stack.textMutex);
            stack.texts.push_back ({ channel, json::parse (text) });
            return true;
        }
        bool sendBinary (int channel, const std::uint8_t* data, std::size_t size) override
        {
            stack.binaries.push_back ({ channel, std::vector<std::uint8_t> (data, data + size) });
            return true;
        }
        bool isTrackOpen() override { return stack.trackOpen; }
        bool sendRtp (const std::uint8_t* data, std::size_t size) override
        {
            stack.rtp.emplace_back (data, data + size);
            return true;
        }
        void close() override { stack.closed = true; }
    };

    WebRtcPeer::Configuration config;
    WebRtcPeer::Callbacks callbacks;
    std::string offer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n";
    std::string remote;
    std::string refusal; // the stack refuses the next answer with this text
    std::atomic<bool> gathered { false };
    std::atomic<int> answersSet { 0 };
    bool open = true, trackOpen = true, closed = false, offerStarted = false;
    std::size_t buffered = 0;
    std::mutex textMutex;
    std::vector<std::pair<int, json>> texts;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> binaries;
    std::vector<std::vector<std::uint8_t>> rtp;

    WebRtcPeerFactory factory()
    {
        return [this] (const WebRtcPeer::Configuration& c, WebRtcPeer::Callbacks cb) {
            config = c;
            callbacks = std::move (cb);
            return std::make_unique<Peer> (*this);
        };
    }
    void completeGathering()
    {
        gathered = true;
        callbacks.onGatheringComplete();
    }
    void phoneSays (const json& message) { callbacks.onText (0, message.dump()); }
    // What was sent but the host's own cue streamer's "cue_status" notices, which come on
    // its thread whenever it notices that no feed is on.
    std::vector<json> textsButCueStatus()
    {
        std::lock_guard<std::mutex> lock (textMutex);
        std::vector<json> out;
        for (const auto& entry : texts)
            if (entry.second.value ("type", "") != "cue_status")
                out.push_back (entry.second);
        return out;
    }
    std::vector<std::string> types()
    {
        std::vector<std::string> out;
        for (const auto& message : textsButCueStatus())
            out.push_back (message.value ("type", ""));
        return out;
    }
    void clearTexts()
    {
        std::lock_guard<std::mutex> lock (textMutex);
        texts.clear();
    }
};

// What a host under test stands on: a scratch folder with the live-mic receiver's ring in
// it and the fake stack. Each test makes the host itself, with these options.
struct RemoteHostParts
{
    test::ScratchFolder scratch { "corvale-remote" };
    std::filesystem::path folder = scratch.path();
    LiveMicReceiver receiver { (folder / "LiveMicRingBuffer").string() };
    FakeStack stack;

    RemoteSessionOptions hostOptions (std::function<std::chrono::steady_clock::time_point()> clock)
    {
        RemoteSessionOptions options;
        options.clock = std::move (clock);
        options.peerFactory = stack.factory();
        return options;
    }
};

inline const std::string answerSdp = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 AB:CD\r\n"
                                     "a=ice-ufrag:abcd\r\n";
} // namespace corvale::testing
