/*
 * Receives the phone's live-microphone audio as CVLP packets and writes it through a jitter buffer
 * into a memory-mapped ring that a reader process drains. Packets arrive either as UDP datagrams
 * read on a dedicated thread or handed in from a remote session's channel. startSession checks the
 * format, maps or re-checks the ring file, bumps the generation and resets the status. After that,
 * packets must match the session id prefix and generation and, for datagrams, the source address.
 * One mutex guards the status, jitter buffer and ring for both the receive loop and the public
 * calls. The loop also conceals missing packets by their deadlines and ends sessions whose packets
 * or heartbeats stop. getStatus merges the stored status with live figures read from the ring
 * header.
 */
#include "engine/links/LiveMicReceiver.h"

#include "engine/common/Addresses.h"
#include "platform/MonotonicClock.h"
#include "shared/LiveMicReaderStamp.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>

namespace corvale
{
namespace ring = liveMicRing;

namespace
{
// Limits checked by checkSessionTimeouts, in milliseconds, against the last packet (or the session
// start) and against the last heartbeat.
constexpr std::uint64_t packetTimeoutMs = 3000;
constexpr std::uint64_t heartbeatTimeoutMs = 8000;
constexpr int fallbackUdpPort = 8081;
// Large enough for any UDP datagram, so a read never cuts one short.
constexpr int maxDatagramSize = 65536;
// The wait during a session with no pending deadline, and also the pause after a socket error.
constexpr int receiveWaitMs = 100;
// With no session there is no time-out to watch: only a datagram, a session start or the
// shutdown (each ends the wait at once) needs an answer. Without a wake handle a session
// started during the wait is checked within a second, far inside the shortest time-out.
constexpr int idleReceiveWaitMs = 1000;
// Each kind of stale packet (wrong session, wrong generation) is logged at most this many times
// over the receiver's whole life, because the counters are never reset.
constexpr int staleLogLimit = 8;
// While a missing packet waits, the loop looks at the readers' stamp this often: each
// instance stamps at its own blocks, and the one that runs dry first can change.
constexpr int deadlineRecheckMs = 1;

// Two 32-bit draws are joined into 64 bits, then the top two bits and the low 16 bits are cleared.
// startSession adds one per session, so generations count up from this random base.
std::uint64_t makeGenerationBase()
{
    std::random_device device;
    const std::uint64_t high = device();
    const std::uint64_t low = device();
    return ((high << 32) | low) & 0x3FFFFFFFFFFF0000ull;
}

// "%f" prints six decimals, so -100 becomes "-100.000000".
std::string sixDecimals (float value)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%f", static_cast<double> (value));
    return text;
}

// Figures from the ring header, which any local process can write, end up in 32-bit status
// fields: worked out in 64 bits and held to what those can show.
std::int32_t clampToInt32 (std::int64_t value)
{
    return static_cast<std::int32_t> (std::clamp<std::int64_t> (value, 0, std::numeric_limits<std::int32_t>::max()));
}

// The unsigned overload needs only the upper bound.
std::int32_t clampToInt32 (std::uint64_t value)
{
    return static_cast<std::int32_t> (std::min<std::uint64_t> (value, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t framesToMs (std::uint64_t frames, std::int32_t rate)
{
    // A rate of 0 or less gives 0 instead of dividing by it.
    if (rate <= 0)
        return 0;
    // Whole seconds first, so that no count of frames overflows on its way to milliseconds.
    const auto r = static_cast<std::uint64_t> (rate);
    const auto seconds = frames / r;
    if (seconds > static_cast<std::uint64_t> (std::numeric_limits<std::int32_t>::max() / 1000))
        return std::numeric_limits<std::int32_t>::max();
    // Example: 4800 frames at 48000 Hz gives 0 whole seconds plus 4800 * 1000 / 48000 = 100 ms.
    // More than 2147483 whole seconds returns INT32_MAX.
    return clampToInt32 (seconds * 1000 + frames % r * 1000 / r);
}
} // namespace

// What the jitter buffer drains into: the ring, and the session's loss counters.
class LiveMicReceiver::RingSink final : public JitterBuffer::Sink
{
public:
    // Made fresh for each drain or concealment, carrying that pass's time, which concealBy
    // measures the reader's run-dry moment from. Every caller holds the receiver's mutex, since
    // the sink writes status and the ring.
    RingSink (LiveMicReceiver& r, std::uint64_t now) : receiver (r), nowNs (now) {}

    void writePacket (const std::vector<float>& samples) override { receiver.writeSamples (samples.data(), samples.size()); }

    // A packet the buffer gave up on counts as lost and its frames as dropped in the ring header.
    // The same number of frames of silence is written in its place.
    void concealPacket (std::size_t frames) override
    {
        receiver.status.packetsLost += 1;
        if (receiver.ring.isMapped())
            receiver.ring.addDroppedFrames (frames);
        receiver.writeSilence (frames);
    }

    void resynchronised (std::uint32_t from, std::uint32_t to) override
    {
        receiver.log ("Sequence jumped from " + std::to_string (from) + " to " + std::to_string (to) + "; resynchronised");
    }

    // Gives the latest moment to conceal: concealLeadNs before the reader runs the ring dry,
    // floored at 0. With no ring or no run-dry estimate, no deadline comes from here.
    std::optional<std::uint64_t> concealBy() override
    {
        if (! receiver.ring.isMapped())
            return std::nullopt;
        const auto dry = receiver.ring.readerRunsDryAtNs (nowNs);
        if (! dry)
            return std::nullopt;
        return *dry > concealLeadNs ? *dry - concealLeadNs : 0;
    }

private:
    LiveMicReceiver& receiver;
    std::uint64_t nowNs;
};

//==============================================================================
LiveMicReceiver::LiveMicReceiver (std::string path, Clock c)
    : clock (std::move (c)),
      ringFile (std::move (path), ring, [this] (const std::string& line) { log (line); }, [this] { return nowMs(); }),
      generation (makeGenerationBase())
{
    // The thread starts only when a port was bound. Without it no datagram is read, and
    // startSession refuses with StartRefusal::socket.
    bindSocket();
    if (socket != nullptr && udpPort > 0)
    {
        running = true;
        receiveThread = std::thread ([this] { receiveLoop(); });
    }
}

LiveMicReceiver::~LiveMicReceiver()
{
    // The steps run in order: clear the flag, then wake the wait and shut the socket so a pending
    // wait or read returns, then join. This keeps the receive thread from touching the session or
    // ring while they are torn down.
    running = false;
    socketWait.wake();
    if (socket != nullptr)
        socket->shutdown();
    if (receiveThread.joinable())
        receiveThread.join();

    // stopSession takes the mutex itself, so it must run before the lock below.
    stopSession ("engine", "shutdown");

    std::lock_guard<std::mutex> lock (mutex);
    ringFile.close();
    socket.reset();
}

void LiveMicReceiver::setLogSink (std::function<void (const std::string&)> sink)
{
    std::lock_guard<std::mutex> lock (logMutex);
    logSink = std::move (sink);
}

// Serialised by its own mutex, separate from the session mutex, so it can be called while that
// mutex is held.
void LiveMicReceiver::log (const std::string& line)
{
    std::lock_guard<std::mutex> lock (logMutex);
    if (logSink)
        logSink (line);
    else
        std::cout << "[LiveMicReceiver] " << line << "\n" << std::flush;
}

std::uint64_t LiveMicReceiver::nowNs() const
{
    // Uses the injected clock when one was given, otherwise the platform's monotonic clock.
    return clock ? clock() : platform::monotonicNanoseconds();
}

//==============================================================================
void LiveMicReceiver::bindSocket()
{
    // Port 0 lets the system pick a free port. The fixed fallback is tried only if that fails, and
    // udpPort ends at 0 when both fail.
    socket = std::make_unique<juce::DatagramSocket> (false);
    if (socket->bindToPort (0))
    {
        udpPort = socket->getBoundPort();
        log ("Permanent UDP socket bound to 0.0.0.0:" + std::to_string (udpPort));
        return;
    }

    udpPort = fallbackUdpPort;
    if (socket->bindToPort (fallbackUdpPort))
    {
        log ("Permanent UDP socket bound to fallback port " + std::to_string (fallbackUdpPort));
        return;
    }

    log ("ERROR: Could not bind permanent UDP socket!");
    udpPort = 0;
}

void LiveMicReceiver::receiveLoop()
{
    log ("Receive thread started, waiting for UDP packets on port " + std::to_string (udpPort));
    // One buffer is reused for every datagram.
    std::vector<std::uint8_t> buffer (maxDatagramSize);
    while (running)
    {
        int waitMs = 0;
        {
            std::lock_guard<std::mutex> lock (mutex);
            // Time-outs, ring recovery, due concealment and the next wait length are all worked
            // out under the mutex. The socket wait then runs without it, so other calls are not
            // blocked meanwhile.
            checkSessionTimeouts();
            // A session without a ring gets one again as soon as it can be made.
            if (status.isStreaming && ! ring.isMapped())
                checkRingFile();
            const auto now = nowNs();
            concealDueGap (now);
            waitMs = receiveWaitMsAt (now);
            // Published for wakeForDeadline. The maximum value marks a wait with no end, so any
            // deadline set meanwhile wakes the loop.
            loopWaitEndsNs = waitMs < 0 ? std::numeric_limits<std::uint64_t>::max()
                                        : now + static_cast<std::uint64_t> (waitMs) * 1'000'000;
        }

        bool woken = false;
        // A waitMs of -1 is only chosen when the wait can be woken (see receiveWaitMsAt).
        const int ready = socketWait.wait (socket->getRawSocketHandle(), waitMs, &woken);
        // Cleared right after the wait, so a deadline set from another thread before the next wait
        // always wakes it.
        loopWaitEndsNs = 0;
        if (woken)
            ++wakeUps;
        if (ready < 0)
        {
            // A socket error must not turn the loop into a spin.
            if (running)
                std::this_thread::sleep_for (std::chrono::milliseconds (receiveWaitMs));
            continue;
        }
        if (ready == 0)
            continue;

        juce::String sender;
        int senderPort = 0;
        // Non-blocking read, since the wait has already reported the socket readable.
        const int size = socket->read (buffer.data(), maxDatagramSize, false, sender, senderPort);
        // Only a positive size is handled. The sender's IPv4-mapped prefix is stripped so it
        // compares equal to the address given at session start.
        if (size > 0)
            handleDatagram (buffer.data(), static_cast<std::size_t> (size), stripIPv4MappedPrefix (sender.toStdString()));
    }
    log ("Receive thread exiting.");
}

int LiveMicReceiver::receiveWaitMsAt (std::uint64_t now) const
{
    // With no session, the wait has no end when a wake can cut it short; otherwise the one-second
    // poll is used.
    if (! status.active)
        return socketWait.canWake() ? -1 : idleReceiveWaitMs;
    // A missing packet's deadline ends the wait at that moment, rounded up to the next ms,
    // and the readers' stamp is looked at again meanwhile.
    const auto due = jitterBuffer.concealDeadline();
    if (! due)
        return receiveWaitMs;
    // A deadline already past gives 0. Otherwise the rest is rounded up and held to 1 ms: 2.3 ms
    // ahead gives (2300000 + 999999) / 1000000 = 3, then min(3, 1) = 1. Without a deadline the 100
    // ms wait applies.
    return *due <= now ? 0 : static_cast<int> (std::min<std::uint64_t> ((*due - now + 999'999) / 1'000'000, deadlineRecheckMs));
}

void LiveMicReceiver::concealDueGap (std::uint64_t now)
{
    // Only a waiting gap writes here; the file is checked when it may.
    if (! status.isStreaming || ! jitterBuffer.concealDeadline())
        return;
    // The ring is re-checked before silence is written into it.
    checkRingFile();
    RingSink sink (*this, now);
    // Timing and fill are recorded only when the buffer actually concealed something.
    if (jitterBuffer.concealDue (now, sink))
        noteDrained (now / 1'000'000);
}

void LiveMicReceiver::drainJitterBuffer (std::uint64_t now)
{
    RingSink sink (*this, now);
    jitterBuffer.drain (sink, now);
    noteDrained (now / 1'000'000);
}

// After every drain: the write time and the fill the status reports.
void LiveMicReceiver::noteDrained (std::uint64_t now)
{
    if (ring.isMapped())
        ring.setLastWriteMs (now);
    // Both fill fields take the ring's fill in ms; they are 0 with no ring.
    const auto fillMs = ring.isMapped() ? framesToMs (ring.fillFrames(), status.sampleRate) : 0;
    status.ringBufferFillMs = status.jitterBufferFillMs = fillMs;
    status.jitterMs = static_cast<std::int32_t> (std::lround (jitterEwmaMs));
}

// A deadline set on another thread (the remote session's audio channel) that falls before
// the receive loop's present wait ends ends that wait; one wake per deadline. So does one set
// while the loop is between two waits: its next pass would see the deadline anyway, and the
// wake costs it one pass more. The loop's own packets set deadlines its next wait takes in.
void LiveMicReceiver::wakeForDeadline()
{
    if (std::this_thread::get_id() == receiveThread.get_id())
        return;
    const auto due = jitterBuffer.concealDeadline();
    const auto waitEnds = loopWaitEndsNs.load();
    if (! due || (waitEnds != 0 && *due >= waitEnds))
        return;
    // The deadline becomes the new wait end, so a later call with the same or a later deadline
    // does not wake the loop again.
    loopWaitEndsNs = *due;
    socketWait.wake();
}

//==============================================================================
void LiveMicReceiver::ensureSharedMemory()
{
    std::lock_guard<std::mutex> lock (mutex);
    if (! ring.isMapped())
        ringFile.open (generation);
}

bool LiveMicReceiver::checkRingFile()
{
    return ringFile.check (generation, status.isStreaming);
}

//==============================================================================
void LiveMicReceiver::applyLatencyMode (const std::string& text)
{
    const auto mode = latencyModeFor (text);
    // Uses status.sampleRate, so the rate must be set before this call. With the default mode at
    // 48000 Hz this gives 960 packet frames, 3840 target frames, 4 target packets and 8 max
    // packets.
    const int rate = status.sampleRate;
    status.packetDurationMs = mode.packetDurationMs;
    status.jitterBufferTargetMs = mode.jitterBufferTargetMs;
    status.jitterBufferMinMs = mode.jitterBufferMinMs;
    status.jitterBufferMaxMs = mode.jitterBufferMaxMs;
    status.sharedMemoryTargetMs = mode.sharedMemoryTargetMs;
    status.pluginSafetyBufferMs = mode.pluginSafetyBufferMs;
    status.estimatedLatencyMs = mode.estimatedLatencyMs();
    packetFrames = mode.packetFrames (rate);
    targetFrames = mode.targetFrames (rate);
    targetPackets = mode.targetPackets();
    maxPackets = mode.maxPackets();
}

LiveMicRingWriter::TrimSettings LiveMicReceiver::trimSettings() const
{
    LiveMicRingWriter::TrimSettings settings;
    settings.packetFrames = static_cast<std::uint64_t> (packetFrames);
    settings.sharedMemoryTargetMs = static_cast<std::uint64_t> (status.sharedMemoryTargetMs);
    return settings;
}

int LiveMicReceiver::startSession (const std::string& sessionId, int sampleRate, int channels, int bitDepth,
                                   const std::string& latencyMode, const std::string& route,
                                   const std::string& sourceAddress, StartRefusal* refusal)
{
    // On a refusal, the reason goes through refusal when it is given. On success, refusal is left
    // unwritten.
    const auto refuse = [refusal] (StartRefusal why)
    {
        if (refusal != nullptr)
            *refusal = why;
        return -1;
    };
    // Checked before taking the mutex.
    if (sampleRate != 48000 || channels != 1 || (bitDepth != 16 && bitDepth != 24))
        return refuse (StartRefusal::format);

    std::lock_guard<std::mutex> lock (mutex);
    if (socket == nullptr || udpPort <= 0)
        return refuse (StartRefusal::socket);
    // A ring that could not be made before (a full disk, say) is tried again with each start.
    if (ring.isMapped())
        checkRingFile();
    else
        ringFile.open (generation);
    // The file's last result tells a full disk apart from other failures.
    if (! ring.isMapped())
        return refuse (ringFile.lastResult() == platform::PreparedFile::noSpace ? StartRefusal::ringNoSpace : StartRefusal::ringFailed);

    const auto now = nowMs();
    // Bumped only once the ring is ready, so a refused start leaves the generation as it was. From
    // here, packets carrying the old generation are dropped.
    generation += 1;

    auto& s = status;
    s.sampleRate = 48000;
    s.channels = 1;
    s.bitDepth = bitDepth;
    s.latencyMode = latencyMode;
    s.activeRoute = route;
    s.sessionId = sessionId;
    s.generation = generation;
    s.isStreaming = s.active = true;
    s.state = "starting";
    s.startedBy = "android";
    s.stoppedBy.clear();
    s.stopReason.clear();
    s.updatedAtMs = now;
    s.lastPacketAtMs = 0;
    // Until a packet or heartbeat arrives, the session start is the reference for both time-outs.
    sessionStartedMs = s.lastHeartbeatMs = now;
    s.packetsReceived = s.packetsLost = 0;
    s.packetLossPercent = 0.0f;
    s.jitterMs = s.ringBufferFillMs = s.jitterBufferFillMs = s.pluginBufferFillMs = 0;
    s.bytesReceived = s.framesWritten = s.framesRead = s.underrunCount = s.overrunCount = s.lateBufferDropCount = 0;
    s.packetReceivedTimestampNs = s.sharedMemoryWriteTimestampNs = 0;
    s.androidCaptureTimestampNs = s.androidPacketCreatedTimestampNs = s.androidPacketSentTimestampNs = 0;
    s.currentLevelDb = s.currentRmsDb = -100.0f;
    s.udpPort = udpPort;

    // Must come after sampleRate is set, since the frame counts are derived from it.
    applyLatencyMode (latencyMode);

    jitterBuffer.reset (targetPackets, maxPackets, packetFrames);
    lastArrivalNs = 0;
    jitterEwmaMs = 0.0;
    // Packets are matched against only the first 16 characters of the session id.
    sessionIdPrefix = sessionId.substr (0, 16);
    udpSourceAddress = sourceAddress;

    LiveMicRingWriter::SessionSettings settings;
    settings.generation = generation;
    settings.packetDurationMs = static_cast<std::uint32_t> (s.packetDurationMs);
    settings.targetLatencyFrames = static_cast<std::uint32_t> (targetFrames);
    // 48 frames per ms at the fixed 48 kHz rate, so a 20 ms safety buffer gives 960 frames.
    settings.safetyFrames = static_cast<std::uint32_t> (s.pluginSafetyBufferMs * 48);
    settings.route = route;
    ringFile.startSession (settings);
    // Wakes the receive loop out of an idle or endless wait.
    socketWait.wake(); // the receive thread now watches this session's time-outs

    log ("Session started: sampleRate=48000 mode=" + latencyMode + " generation=" + std::to_string (generation)
         + " udpPort=" + std::to_string (udpPort));
    return udpPort;
}

void LiveMicReceiver::stopSession (const std::string& stoppedBy, const std::string& stopReason)
{
    std::lock_guard<std::mutex> lock (mutex);
    // Even with no session streaming, this still records who stopped it and why, and clears the
    // buffers. The "Session stopped." line is logged only when a session was streaming.
    status.active = false;
    if (status.isStreaming)
    {
        status.isStreaming = false;
        log ("Session stopped.");
    }
    status.state = "stopped";
    status.stoppedBy = stoppedBy;
    status.stopReason = stopReason;
    status.updatedAtMs = nowMs();

    jitterBuffer.clear();
    status.currentLevelDb = status.currentRmsDb = -100.0f;
    status.ringBufferFillMs = status.jitterBufferFillMs = status.jitterMs = status.lastPacketAgeMs = 0;
    lastArrivalNs = 0;
    jitterEwmaMs = 0.0;

    // The ring is stopped only when one is mapped.
    if (checkRingFile())
        ring.stop();
}

void LiveMicReceiver::heartbeat (const std::string& sessionId, std::uint64_t sessionGeneration, const std::string&)
{
    std::lock_guard<std::mutex> lock (mutex);
    // A heartbeat counts only for the streaming session with the same non-empty id and the current
    // non-zero generation. Any other is ignored without a log line.
    if (status.isStreaming && ! sessionId.empty() && sessionId == status.sessionId && sessionGeneration != 0
        && sessionGeneration == generation)
        status.lastHeartbeatMs = status.updatedAtMs = nowMs();
}

std::uint64_t LiveMicReceiver::currentGeneration()
{
    std::lock_guard<std::mutex> lock (mutex);
    return generation;
}

void LiveMicReceiver::checkSessionTimeouts()
{
    if (! status.active)
        return;
    const auto now = nowMs();
    // Example: a session started at 1000 ms with no packets gives 3001 > 3000 at 4001 ms, so
    // packet_timeout. Packet silence is tested first, so it is the reason when both limits have
    // passed.
    const auto reference = status.lastPacketAtMs != 0 ? status.lastPacketAtMs : sessionStartedMs;
    if (now - reference > packetTimeoutMs)
        timeOut ("packet_timeout", now);
    else if (now - status.lastHeartbeatMs > heartbeatTimeoutMs)
        timeOut ("heartbeat_timeout", now);
}

void LiveMicReceiver::timeOut (const char* reason, std::uint64_t now)
{
    // Runs with the mutex held. It ends the session in status and lowers the ring's live flag but
    // leaves the jitter buffer and ring contents; stopSession clears those.
    status.isStreaming = status.active = false;
    status.state = "timed_out";
    status.stoppedBy = "engine";
    status.stopReason = reason;
    status.updatedAtMs = now;
    if (checkRingFile())
        ring.lowerLiveFlag();
}

LiveMicReceiverStatus LiveMicReceiver::getStatus()
{
    std::lock_guard<std::mutex> lock (mutex);
    // The ring file is checked and time-outs applied before copying, so the copy reflects this
    // moment.
    checkRingFile();
    checkSessionTimeouts();
    // A due concealment is part of the state as of now (the receive loop makes it on time).
    concealDueGap (nowNs());
    // From here, reported fields are filled into the copy; status itself is not changed.
    auto copy = status;

    if (ring.isMapped())
    {
        const auto& h = ring.header();
        copy.ipcVersion = ring::load (h.version);
        copy.ipcFileSize = ring::fileSize;
        // Valid only if both the header's magic and its version match this code's.
        copy.ipcValid = std::memcmp (h.magic, ring::magic, sizeof (ring::magic)) == 0 && copy.ipcVersion == ring::version;
    }

    // Without a streaming session, only the ring's identity fields are added.
    if (! status.isStreaming)
    {
        copy.active = false;
        return copy;
    }

    if (ring.isMapped())
    {
        const auto& h = ring.header();
        const auto now = nowMs();
        const auto lastWrite = ring::load (h.lastWriteMs);
        const auto heartbeat = ring::load (h.pluginHeartbeatMs);

        // The age is 0 when nothing has been written yet or the stored time is ahead of now.
        copy.lastPacketAgeMs = lastWrite != 0 && now >= lastWrite ? clampToInt32 (now - lastWrite) : 0;
        copy.lastPacketAtMs = lastWrite;
        copy.lastReadAgeMs = heartbeat != 0 ? liveMicHeartbeatAgeMs (heartbeat, now) : 0;
        copy.pluginReadActive = liveMicHeartbeatIsRecent (heartbeat, now);

        if (copy.lastPacketAgeMs > static_cast<std::int32_t> (packetTimeoutMs) && lastWrite != 0)
        {
            // Left to the receiver's own time-out check for its state; the reader stops now.
            copy.isStreaming = copy.active = false;
            copy.state = "timed_out";
            copy.stopReason = "packet_timeout";
            ring.lowerLiveFlag();
        }

        // Trimmed here only when no reader is recently active or the header is invalid; otherwise
        // each write trims with the same settings.
        if (! copy.pluginReadActive || ! copy.ipcValid)
            ring.trimForStatus (trimSettings());
        const auto fillMs = framesToMs (ring.fillFrames(), copy.sampleRate);
        copy.sharedMemoryFillMs = copy.ringBufferFillMs = fillMs;
        // The reported jitter-buffer fill is the ring fill capped at the mode's maximum.
        copy.jitterBufferFillMs = std::min (fillMs, copy.jitterBufferMaxMs);

        // The plug-in's own figure, as any local process may have left it: never more than the ring holds.
        copy.pluginBufferFillMs = static_cast<std::int32_t> (std::min (ring::load (h.pluginBufferFillMs), static_cast<std::uint32_t> (ring::lengthMs)));
        // From here, the header's counters and timestamps replace the status's own figures in the
        // copy.
        copy.framesWritten = ring::load (h.framesWritten);
        copy.framesRead = ring::load (h.framesRead);
        copy.bytesReceived = ring::load (h.bytesReceived);
        copy.currentRmsDb = ring::load (h.rmsDb);
        copy.underrunCount = ring::load (h.underrunCount);
        copy.overrunCount = ring::load (h.overrunCount);
        copy.lateBufferDropCount = ring::load (h.lateDropCount);
        copy.packetReceivedTimestampNs = ring::load (h.packetReceivedNs);
        copy.sharedMemoryWriteTimestampNs = ring::load (h.lastWriteNs);
        copy.androidCaptureTimestampNs = ring::load (h.androidCaptureTimestampNs);
        copy.androidPacketCreatedTimestampNs = ring::load (h.androidPacketCreatedTimestampNs);
        copy.androidPacketSentTimestampNs = ring::load (h.androidPacketSentTimestampNs);
    }

    const auto counted = copy.packetsLost + copy.packetsReceived;
    // A fraction, not a percentage: 1 lost out of 20 counted gives 0.05.
    if (counted > 0)
        copy.packetLossPercent = static_cast<float> (copy.packetsLost) / static_cast<float> (counted);
    copy.jitterMs = static_cast<std::int32_t> (std::lround (jitterEwmaMs));
    std::int64_t hostBlockMs = 0;
    if (ring.isMapped())
    {
        const auto block = ring::load (ring.header().hostBlockSize);
        const auto hostRate = ring::load (ring.header().hostSampleRate);
        // Block time counts only when the reader's block size and rate pass the plausibility
        // check. For example, 512 frames at 48000 Hz gives 10 ms by integer division.
        if (isPlausibleReaderPace (block, hostRate))
            hostBlockMs = static_cast<std::int64_t> (block) * 1000 / hostRate;
    }
    // Worked in 64 bits, then clamped. Example: 80 ms ring fill, 20 ms packets and a 10 ms block
    // give 110 ms.
    copy.estimatedLatencyMs = clampToInt32 (std::max<std::int64_t> ({ copy.sharedMemoryFillMs, copy.pluginBufferFillMs, 0 })
                                            + copy.packetDurationMs + hostBlockMs);
    return copy;
}

//==============================================================================
void LiveMicReceiver::handlePacket (const std::uint8_t* data, std::size_t size)
{
    // This path comes from the remote session's channel, so no source address is checked.
    auto parsed = parseCvlpPacket (data, size);
    if (! parsed.packet)
        return log (parsed.warning);
    acceptPacket (*parsed.packet, size, nullptr);
}

bool LiveMicReceiver::acceptsDatagramFrom (const std::string& sourceAddress) const
{
    return status.isStreaming && ! udpSourceAddress.empty() && sourceAddress == udpSourceAddress;
}

void LiveMicReceiver::handleDatagram (const std::uint8_t* data, std::size_t size, const std::string& sourceAddress)
{
    // Anyone on the LAN can reach this port and learn the session's port and generation;
    // only the phone that opened the session may feed it, and nobody else gets a log line.
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (! acceptsDatagramFrom (sourceAddress))
            return;
    }
    // Parsed outside the mutex. acceptPacket checks the source again under the lock, because the
    // session may have changed in between.
    auto parsed = parseCvlpPacket (data, size);
    if (! parsed.packet)
        return log (parsed.warning);
    acceptPacket (*parsed.packet, size, &sourceAddress);
}

void LiveMicReceiver::acceptPacket (const CvlpPacket& packet, std::size_t size, const std::string* sourceAddress)
{
    std::lock_guard<std::mutex> lock (mutex);
    if (! status.isStreaming)
        return;
    if (sourceAddress != nullptr && ! acceptsDatagramFrom (*sourceAddress))
        return;

    // Compared with the prefix stored at session start; a mismatch is dropped.
    if (packet.sessionId != sessionIdPrefix)
    {
        if (staleSessionLogs < staleLogLimit)
        {
            ++staleSessionLogs;
            log ("Ignoring stale Live Mic UDP packet: seq=" + std::to_string (packet.seq));
        }
        return;
    }
    // A packet generation of 0 is not checked; any other value must equal the current generation.
    if (packet.generation != 0 && packet.generation != generation)
    {
        if (staleGenerationLogs < staleLogLimit)
        {
            ++staleGenerationLogs;
            log ("Ignoring stale Live Mic UDP generation: packet=" + std::to_string (packet.generation)
                 + " active=" + std::to_string (generation));
        }
        return;
    }

    const auto t = nowNs();
    const auto now = t / 1'000'000;
    if (lastArrivalNs != 0)
    {
        const double gapMs = static_cast<double> (t - lastArrivalNs) / 1'000'000.0;
        // Moves 1/16 of the way towards the gap's deviation from the packet duration. Example: 20
        // ms packets and a 24 ms gap give a deviation of 4; from 0 the estimate becomes 0.25.
        jitterEwmaMs += (std::fabs (gapMs - status.packetDurationMs) - jitterEwmaMs) / 16.0;
    }
    lastArrivalNs = t;

    // State, times and the ring header are updated before decoding, so even a packet in an
    // unsupported format keeps the session from timing out.
    status.state = "streaming";
    status.active = true;
    status.updatedAtMs = status.lastPacketAtMs = now;
    status.packetReceivedTimestampNs = t;
    if (packet.longHeader)
    {
        status.androidCaptureTimestampNs = packet.captureNs;
        status.androidPacketCreatedTimestampNs = packet.createdNs;
        status.androidPacketSentTimestampNs = packet.sentNs;
    }
    if (checkRingFile())
    {
        ring.recordAcceptedPacket (size, t);
        if (packet.longHeader)
            ring.recordPhoneTimes (packet.captureNs, packet.createdNs, packet.sentNs);
    }

    std::vector<float> samples;
    if (! decodeCvlpPayload (packet.format, packet.payload, packet.payloadSize, samples))
    {
        log ("WARNING: Unsupported packet format " + std::to_string (packet.format));
        return;
    }
    if (samples.empty())
        return;

    // A packet the buffer has already passed is not counted as received; its frames go to the
    // ring's dropped count.
    if (jitterBuffer.isLate (packet.seq))
    {
        if (ring.isMapped())
            ring.addDroppedFrames (samples.size());
        return;
    }

    status.packetsReceived += 1;
    status.bytesReceived += size;
    jitterBuffer.insert (packet.seq, std::move (samples));
    // Drains first, then offers any new concealment deadline to a loop that may be sleeping past
    // it.
    drainJitterBuffer (t);
    wakeForDeadline();

    // Only the first three accepted packets of each session are logged.
    if (status.packetsReceived < 4)
        log ("Packet #" + std::to_string (status.packetsReceived) + ": seq=" + std::to_string (packet.seq)
             + " format=" + std::to_string (packet.format) + " payload=" + std::to_string (packet.payloadSize) + "B"
             + " level=" + sixDecimals (status.currentLevelDb) + "dB" + " rms=" + sixDecimals (status.currentRmsDb) + "dB"
             + " generation=" + std::to_string (generation));
}

//==============================================================================
void LiveMicReceiver::writeSamples (const float* samples, std::size_t frames)
{
    if (! ring.isMapped())
        return;
    // Runs only with a mapped ring, and a null samples pointer writes silence. The result's peak
    // and RMS become the level figures, and its write index becomes the frames-written count.
    const auto result = ring.writeBlock (samples, frames, trimSettings(), nowNs());
    if (result.trim.overrun)
        status.overrunCount += 1;
    if (result.trim.lateDrop)
        status.lateBufferDropCount += 1;
    status.currentLevelDb = result.peakDb;
    status.currentRmsDb = result.rmsDb;
    status.framesWritten = result.writeIndex;
}

void LiveMicReceiver::writeSilence (std::size_t frames)
{
    writeSamples (nullptr, frames);
}
} // namespace corvale
