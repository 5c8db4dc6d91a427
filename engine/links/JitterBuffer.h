#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace corvale
{
// Puts packets back in sequence order and conceals the missing ones: when the reader behind
// the sink would otherwise run dry, and at the latest once enough later packets wait behind
// them. Not thread-safe: the receiver holds its mutex around it.
class JitterBuffer
{
public:
    // Where drained audio goes.
    struct Sink
    {
        virtual ~Sink() = default;
        virtual void writePacket (const std::vector<float>& samples) = 0;
        // One missing packet, to be replaced by `frames` of silence.
        virtual void concealPacket (std::size_t frames) = 0;
        // A gap too large to conceal: the sequence restarts at `to` without silence.
        virtual void resynchronised (std::uint32_t from, std::uint32_t to) = 0;
        // The monotonic ns by which a missing packet must be concealed so that the reader
        // never runs dry, asked with everything written so far; nothing when no reader says.
        virtual std::optional<std::uint64_t> concealBy() = 0;
    };

    enum class Insert { queued, late };

    // A new session: empty, waiting for its first packet.
    void reset (int targetPackets, int maxPackets, int packetFrames);
    void clear();

    // Queues a packet (a queued duplicate is replaced); the caller drains next. A packet
    // older than the next one to write is late and left to the caller.
    Insert insert (std::uint32_t seq, std::vector<float> samples);
    // Writes what can be written in sequence; a missing packet waits while the reader can
    // still play and the buffer is below its target, else it is concealed.
    void drain (Sink& sink, std::uint64_t nowNs);

    // While a packet is missing and the reader's deadline is known: when it falls due.
    std::optional<std::uint64_t> concealDeadline() const { return deadline; }
    // Asks the sink again (an earlier answer moves the deadline forward, a later one does
    // not), and once the deadline has come conceals the missing packet and drains behind it.
    // True when it did.
    bool concealDue (std::uint64_t nowNs, Sink& sink);

    // Older than the next packet to write (never before the first packet).
    bool isLate (std::uint32_t seq) const { return ! awaitingFirstPacket && seq < expected; }

private:
    void skipMissing (Sink& sink);

    std::map<std::uint32_t, std::vector<float>> packets;
    std::uint32_t expected = 0;
    bool awaitingFirstPacket = true;
    std::size_t targetPackets = 4;
    std::size_t maxPackets = 8;
    std::size_t packetFrames = 960;
    std::optional<std::uint64_t> deadline;
};
} // namespace corvale
