// Drives one RemoteSessionHost for the end-to-end tests, one JSON command per line on
// standard input and one JSON reply per line on standard output, until the signalling
// client exists to drive it. The clock is the monotonic one plus an offset the test moves.
#include "engine/links/LiveMicReceiver.h"
#include "engine/links/MusicCueStreamer.h"
#include "engine/links/RemoteSessionHost.h"

#include <nlohmann/json.hpp>
#include <opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

using namespace corvale;
using json = nlohmann::json;

namespace
{
// Milliseconds added to the steady clock by testClock. Only the "advance" command changes it. It
// is atomic so the host can read the clock through testClock on any thread while the command loop
// writes it.
std::atomic<std::int64_t> clockOffsetMs { 0 };

std::chrono::steady_clock::time_point testClock()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds (clockOffsetMs.load());
}

// Each byte becomes two lowercase hex digits, high nibble first, so 0xA7 gives "a7" and an empty
// vector gives an empty string.
std::string hex (const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Real cue packets: a stereo 440 Hz tone in 20 ms Opus frames, framed as the cue streamer
// frames them.
json sendCue (RemoteSessionHost& host, int count)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    json packets = json::array();
    // 960 frames is 20 ms at 48 kHz, interleaved left and right, so the buffer holds 1920 floats.
    std::vector<float> pcm (960 * 2);
    for (int i = 0; i < count; ++i)
    {
        for (int f = 0; f < 960; ++f)
            pcm[(size_t) f * 2] = pcm[(size_t) f * 2 + 1] = 0.4f * (float) std::sin (2.0 * M_PI * 440.0 * (i * 960 + f) / 48000.0);
        std::uint8_t opus[1500];
        const int bytes = opus_encode_float (encoder, pcm.data(), 960, opus, sizeof (opus));
        // RTP timestamps start at 1000 and step by 960, so packet 2 carries 2920. Capture times
        // step by 20 ms.
        const auto ts = (std::uint32_t) (1000 + i * 960);
        const std::int64_t captureMs = 1700000000000LL + i * 20;
        // Sequence numbers start at 500 and only the first packet is flagged. A negative encode
        // result is clamped to an empty payload.
        const auto packet = buildCueRtpPacket ((std::uint16_t) (500 + i), ts, captureMs, i == 0, opus, (size_t) std::max (bytes, 0));
        json timing = { { "type", "cue_timing" }, { "rtpTimestamp", ts }, { "captureTimeMs", captureMs } };
        const bool sent = host.sendCueMedia (packet, timing);
        packets.push_back ({ { "sent", sent }, { "packet", hex (packet) } });
        // Paces the packets at real time, one per 20 ms.
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    opus_encoder_destroy (encoder);
    // After the media, a status message goes out with an empty packet.
    const bool statusSent = host.sendCueMedia ({}, { { "type", "cue_status" }, { "state", "streaming" } });
    return { { "packets", packets }, { "statusSent", statusSent } };
}

json waitForState (RemoteSessionHost& host, const std::string& state, int timeoutMs)
{
    // The deadline uses the raw steady clock, not testClock, so "advance" does not shorten a wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    auto status = host.status();
    // Polls every 20 ms and returns the last status whether or not the state was reached, so the
    // caller must check "state". A missing "state" field reads as empty.
    while (status.value ("state", "") != state && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        status = host.status();
    }
    return status;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 4)
    {
        std::cerr << "usage: corvale_remote_driver RING_FILE RECORDINGS STUN_URL\n";
        return 2;
    }
    // Replies alone go to standard output; every log line goes to standard error.
    const int replyFd = dup (STDOUT_FILENO);
    dup2 (STDERR_FILENO, STDOUT_FILENO);
    FILE* replies = fdopen (replyFd, "w");

    LiveMicReceiver receiver (argv[1]);
    receiver.setLogSink ([] (const std::string& text) { std::cerr << text << std::endl; });
    receiver.ensureSharedMemory();
    RemoteSessionOptions options;
    // The host times everything through testClock, so "advance" moves its timers forward.
    options.clock = testClock;
    options.stunServerUrl = argv[3];
    // The host is held by pointer so "destroy" can tear it down mid-run. The approval callback
    // always answers ok false.
    auto host = std::make_unique<RemoteSessionHost> (
        receiver, argv[2], [] (const json&, const std::string&) { return json { { "ok", false } }; },
        std::filesystem::path (argv[1]).parent_path().string(), options);

    std::string line;
    while (std::getline (std::cin, line))
    {
        json reply;
        try
        {
            const auto command = json::parse (line);
            const auto name = command.at ("cmd").get<std::string>();
            // Leaves the loop without writing a reply.
            if (name == "quit")
                break;
            // "live" and "destroy" are checked before the missing-host test, so both still work
            // after a destroy.
            if (name == "live")
            {
                const auto s = receiver.getStatus();
                reply = { { "ok", true }, { "active", s.active }, { "sessionId", s.sessionId }, { "state", s.state },
                          { "packetsReceived", s.packetsReceived }, { "generation", receiver.currentGeneration() } };
            }
            else if (name == "destroy")
            {
                host.reset();
                reply = { { "ok", true } };
            }
            else if (! host)
                reply = { { "ok", false }, { "error", "no host" } };
            else if (name == "invite")
            {
                // Uses a fixed identifier. The name defaults to "Studio" and STUN to off, and the
                // reply waits up to 15 s for the "invitation" state.
                host->createInvitation ("3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b", command.value ("name", "Studio"),
                                        command.value ("stun", false));
                reply = waitForState (*host, "invitation", 15000);
            }
            else if (name == "status")
                reply = host->status();
            else if (name == "wait_state")
                reply = waitForState (*host, command.at ("state"), command.value ("timeoutMs", 10000));
            else if (name == "answer")
                reply = host->acceptAnswer (command.at ("answer"));
            else if (name == "approve")
                reply = host->decideApproval();
            else if (name == "tick")
            {
                host->tick (command.value ("pluginActive", true));
                reply = host->status();
            }
            else if (name == "advance")
            {
                clockOffsetMs += command.at ("ms").get<std::int64_t>();
                reply = { { "ok", true } };
            }
            else if (name == "end")
            {
                host->endSession();
                reply = host->status();
            }
            else if (name == "cue")
                reply = sendCue (*host, command.value ("count", 10));
            else
                reply = { { "ok", false }, { "error", "unknown command" } };
        }
        catch (const std::exception& e)
        {
            // Bad JSON, a missing "cmd" or a wrong field type all end up here as ok false with the
            // message, and the loop goes on.
            reply = { { "ok", false }, { "error", e.what() } };
        }
        const auto text = reply.dump() + "\n";
        std::fwrite (text.data(), 1, text.size(), replies);
        // Flushing after each line lets the reader see every reply as soon as it is written.
        std::fflush (replies);
    }
    // Reached on "quit" or end of input.
    host.reset();
    return 0;
}
