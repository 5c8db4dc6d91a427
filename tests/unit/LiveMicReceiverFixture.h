/*
 * Wraps a LiveMicReceiver so the tests can drive its packet path with a clock they move
 * themselves, and collects every log line it writes. The tests first construct a Receiver, which
 * maps the ring file unless mapRing is false. They then call start, which sets the session id and
 * bumps the generation that packet() copies into each packet. Datagrams reach the receiver through
 * send or sendBytes. Results are read back from the ring file by byte offset (field, ring,
 * written) and from the log (logged, logCount), and poke writes into the file in place.
 */
#pragma once

// A live-mic receiver driven through its packet path with a clock of the test's own; the
// ring is read back from the file, as the plug-in would see it.
#include "engine/links/LiveMicReceiver.h"
#include "engine/common/Identifiers.h"
#include "LiveMicTestPackets.h"
#include "tests/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace corvale::test
{
// The default source address for start and send; the tests show that a session only takes
// datagrams from the address it was started with.
inline constexpr const char* phone = "10.77.0.2";

class Receiver
{
public:
    // Without a clock of its own the receiver reads clockNs, which only the test moves.
    explicit Receiver (bool mapRing = true, std::filesystem::path ringPath = {}, LiveMicReceiver::Clock clock = {})
        : path (ringPath.empty() ? dir / "Corvale" / "LiveMicRingBuffer" : ringPath)
    {
        if (! clock)
            clock = [this] { return clockNs.load(); };
        rx = std::make_unique<LiveMicReceiver> (path.string(), std::move (clock));
        // Every log line is appended under logMutex, which logged and logCount also take, so
        // appending and searching never overlap.
        rx->setLogSink ([this] (const std::string& line)
        {
            std::lock_guard<std::mutex> lock (logMutex);
            lines.push_back (line);
        });
        // With mapRing false the constructor does not call ensureSharedMemory, so mapping is left
        // to a later call.
        if (mapRing)
            rx->ensureSharedMemory();
    }

    // Resetting rx first keeps lines, logMutex and clockNs alive while the receiver shuts down,
    // because they are declared after rx and would otherwise be destroyed before it, leaving its
    // log sink and clock pointing at dead members.
    ~Receiver() { rx.reset(); }

    // Whole milliseconds are turned into the nanoseconds the clock counts; for example, advanceMs
    // (5) adds 5,000,000.
    void advanceMs (std::uint64_t ms) { clockNs += ms * 1'000'000; }

    // Each call makes a fresh UUID and keeps it in sessionId, so packets built afterwards carry
    // the new id; it returns what startSession returns, a port above 0 on success or -1 when
    // refused.
    int start (const std::string& mode = "balanced", const std::string& source = phone)
    {
        sessionId = generateUuidV4();
        return rx->startSession (sessionId, 48000, 1, 16, mode, "wifi_lan", source);
    }

    // Call this only after start, since it copies the first 16 characters of the session id and
    // the current generation. Every sample is seq/1024, so seq 3 gives 0.0029296875, which
    // written() turns back into 3; seq 0 gives 0.0, which written() cannot tell from a concealed
    // packet.
    PacketSpec packet (std::uint32_t seq, std::size_t frames)
    {
        PacketSpec spec;
        spec.seq = seq;
        spec.sessionId = sessionId.substr (0, 16);
        spec.generation = rx->currentGeneration();
        spec.samples.assign (frames, static_cast<float> (seq) / 1024.0f);
        return spec;
    }

    void send (const PacketSpec& spec, const std::string& source = phone)
    {
        const auto bytes = makePacket (spec);
        sendBytes (bytes, source);
    }

    void sendBytes (const std::vector<std::uint8_t>& bytes, const std::string& source = phone)
    {
        rx->handleDatagram (bytes.data(), bytes.size(), source);
    }

    // Rereads the whole file on every call, so each read sees the file as it stands now; a missing
    // file yields an empty vector.
    std::vector<std::uint8_t> ring() const
    {
        std::ifstream in (path, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    // Copies sizeof (T) bytes from a fresh read at a header or sample offset, in the machine's
    // byte order.
    template <typename T>
    T field (std::size_t offset) const
    {
        const auto bytes = ring();
        T value {};
        std::memcpy (&value, bytes.data() + offset, sizeof (T));
        return value;
    }

    template <typename T>
    void poke (std::size_t offset, T value)
    {
        // Opening with in and out together writes over the bytes in place without truncating, so
        // the rest of the header and the samples stay as they were.
        std::fstream out (path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp (static_cast<std::streamoff> (offset));
        out.write (reinterpret_cast<const char*> (&value), sizeof (T));
    }

    // The ring's frames of this session as packet numbers, "-" for a concealed packet.
    std::string written (std::size_t packetFrames) const
    {
        const auto bytes = ring();
        std::uint64_t frames;
        // Offset 40 holds the number of frames the engine has written in this session; with zero
        // the loop never runs and the result is empty.
        std::memcpy (&frames, bytes.data() + 40, 8);
        std::string text;
        std::uint64_t runStart = 0;
        // Splits the written frames into runs of equal sample value; each run ends where the next
        // frame's value differs, or at the last frame. For example, with 960-frame packets 1, 2
        // and two concealed packets, the runs are 960, 960 and 1,920 frames, which prints "1 2 -
        // -".
        for (std::uint64_t k = 1; k <= frames; ++k)
        {
            float value, first;
            // Samples start at byte 240, four bytes each, and the frame index wraps every 48,000
            // frames.
            std::memcpy (&first, bytes.data() + 240 + 4 * (runStart % 48000), 4);
            if (k < frames)
                std::memcpy (&value, bytes.data() + 240 + 4 * (k % 48000), 4);
            if (k < frames && value == first)
                continue;
            const auto length = k - runStart;
            // A run that is not a whole number of packets cannot be mapped to packet numbers, so
            // the text so far is returned with the run's length appended.
            if (length % packetFrames != 0)
                return text + " <run of " + std::to_string (length) + " frames>";
            for (std::uint64_t p = 0; p < length / packetFrames; ++p)
                text += (text.empty() ? "" : " ") + (first == 0.0f ? std::string ("-") : std::to_string (static_cast<int> (first * 1024.0f)));
            runStart = k;
        }
        return text;
    }

    bool logged (const std::string& text)
    {
        std::lock_guard<std::mutex> lock (logMutex);
        for (const auto& line : lines)
            if (line.find (text) != std::string::npos)
                return true;
        return false;
    }

    // With the default empty text every line matches, because find of an empty string returns 0,
    // so this counts all log lines.
    std::size_t logCount (const std::string& text = {})
    {
        std::lock_guard<std::mutex> lock (logMutex);
        return static_cast<std::size_t> (std::count_if (lines.begin(), lines.end(),
                                                        [&] (const std::string& line) { return line.find (text) != std::string::npos; }));
    }

    corvale::test::ScratchFolder scratch { "corvale-rx" };
    // scratch is declared before dir, and dir before path, so dir is already set when the
    // constructor's default path is built from it.
    std::filesystem::path dir = scratch.path(), path;
    // Starts at 5,000,000 ms, so tests can subtract seconds from the current millisecond time
    // without going below zero.
    std::atomic<std::uint64_t> clockNs { 5'000'000'000'000 };
    std::unique_ptr<LiveMicReceiver> rx;
    std::string sessionId;

private:
    std::mutex logMutex;
    std::vector<std::string> lines;
};
} // namespace corvale::test
