#pragma once

#include "engine/links/CvlpPacket.h"
#include "engine/links/JitterBuffer.h"
#include "engine/links/LiveMicReceiverStatus.h"
#include "engine/links/LiveMicRing.h"
#include "engine/links/LiveMicRingFile.h"
#include "platform/SocketWait.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace juce
{
class DatagramSocket;
} // namespace juce

namespace corvale
{
// The engine's end of the phone's live microphone: a UDP socket bound for the life of the
// engine, its receive thread, the CVLP packet path with the jitter buffer, the live-mic ring
// file writer, and the session side (start, stop, heartbeats, time-outs, status).
class LiveMicReceiver
{
public:
    // Monotonic nanoseconds; the machine-wide clock unless a test brings its own.
    using Clock = std::function<std::uint64_t()>;

    explicit LiveMicReceiver (std::string ringFilePath, Clock clock = {});
    ~LiveMicReceiver();

    LiveMicReceiver (const LiveMicReceiver&) = delete;
    LiveMicReceiver& operator= (const LiveMicReceiver&) = delete;

    void setLogSink (std::function<void (const std::string&)> sink);

    // Maps the ring file unless it is mapped already.
    void ensureSharedMemory();

    // Why a session could not start.
    enum class StartRefusal
    {
        none,
        format,      // not 48 kHz mono at 16 or 24 bits
        socket,      // no UDP port
        ringNoSpace, // no ring file: the disk or the user's quota is full
        ringFailed   // no ring file, for another cause
    };

    // Returns the UDP port to announce, or -1 when no session can start (and then, with
    // `refusal`, why). Only datagrams from udpSourceAddress reach the session; with it empty
    // (a session whose audio comes over a remote session's data channel) no datagram does.
    int startSession (const std::string& sessionId, int sampleRate, int channels, int bitDepth,
                      const std::string& latencyMode, const std::string& route,
                      const std::string& udpSourceAddress = {}, StartRefusal* refusal = nullptr);
    void stopSession (const std::string& stoppedBy, const std::string& stopReason);
    void heartbeat (const std::string& sessionId, std::uint64_t generation, const std::string& source);
    std::uint64_t currentGeneration();
    LiveMicReceiverStatus getStatus();

    // One packet of a remote session's audio channel.
    void handlePacket (const std::uint8_t* data, std::size_t size);
    // One UDP datagram and the address it came from (without "::ffff:").
    void handleDatagram (const std::uint8_t* data, std::size_t size, const std::string& sourceAddress);

    int getUdpPort() const { return udpPort; }
    // How often another thread ended the receive loop's wait (a session start, a missing
    // packet's deadline, the shutdown).
    std::uint64_t receiveLoopWakeUps() const { return wakeUps.load(); }
    const std::string& getRingFilePath() const { return ringFile.path(); }

private:
    class RingSink;

    void log (const std::string& line);
    void bindSocket();
    void receiveLoop();
    // Before each pass that touches the ring; true when one is mapped.
    bool checkRingFile();
    void acceptPacket (const CvlpPacket& packet, std::size_t size, const std::string* sourceAddress);
    bool acceptsDatagramFrom (const std::string& sourceAddress) const;
    void applyLatencyMode (const std::string& text);
    void checkSessionTimeouts();
    void timeOut (const char* reason, std::uint64_t nowMs);
    void concealDueGap (std::uint64_t nowNs);
    // Writes what the jitter buffer can give the ring, after every inserted packet.
    void drainJitterBuffer (std::uint64_t nowNs);
    void noteDrained (std::uint64_t nowMs);
    void wakeForDeadline();
    int receiveWaitMsAt (std::uint64_t nowNs) const;
    void writeSamples (const float* samples, std::size_t frames);
    void writeSilence (std::size_t frames);
    LiveMicRingWriter::TrimSettings trimSettings() const;
    std::uint64_t nowNs() const;
    std::uint64_t nowMs() const { return nowNs() / 1'000'000; }

    std::mutex logMutex;
    std::function<void (const std::string&)> logSink;
    Clock clock;
    std::unique_ptr<juce::DatagramSocket> socket;
    int udpPort = 0;
    std::atomic<bool> running { false };
    platform::SocketWait socketWait;
    std::thread receiveThread;

    // Guards everything below and every write to the ring header.
    std::mutex mutex;
    LiveMicReceiverStatus status;
    JitterBuffer jitterBuffer;
    int packetFrames = 960;
    int targetFrames = 3840;
    int targetPackets = 4;
    int maxPackets = 8;
    LiveMicRingWriter ring;
    // The file the ring is mapped from, made or adopted by the engine.
    LiveMicRingFile ringFile;
    std::uint64_t lastArrivalNs = 0;
    double jitterEwmaMs = 0.0;
    std::uint64_t generation = 0;
    std::uint64_t sessionStartedMs = 0;
    std::string sessionIdPrefix;
    std::string udpSourceAddress;
    int staleSessionLogs = 0;
    int staleGenerationLogs = 0;
    // When the receive loop's present wait ends (monotonic ns; 0 while it is not waiting),
    // so that a deadline set from another thread wakes it only when it would sleep past it.
    std::atomic<std::uint64_t> loopWaitEndsNs { 0 };
    std::atomic<std::uint64_t> wakeUps { 0 };
};
} // namespace corvale
