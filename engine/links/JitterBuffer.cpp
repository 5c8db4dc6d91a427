#include "engine/links/JitterBuffer.h"

#include <algorithm>

namespace corvale
{
void JitterBuffer::reset (int target, int max, int frames)
{
    packets.clear();
    expected = 0;
    awaitingFirstPacket = true;
    targetPackets = static_cast<std::size_t> (std::max (1, target));
    maxPackets = static_cast<std::size_t> (std::max (target, max));
    packetFrames = static_cast<std::size_t> (std::max (1, frames));
}

JitterBuffer::Insert JitterBuffer::insert (std::uint32_t seq, std::vector<float> samples, Sink& sink)
{
    if (awaitingFirstPacket)
    {
        expected = seq;
        awaitingFirstPacket = false;
    }
    if (isLate (seq))
        return Insert::late;

    packets[seq] = std::move (samples);
    drain (sink);
    return Insert::queued;
}

void JitterBuffer::drain (Sink& sink)
{
    while (! packets.empty())
    {
        const auto first = packets.begin();
        if (first->first == expected)
        {
            sink.writePacket (first->second);
            packets.erase (first);
            ++expected;
            continue;
        }
        if (first->first < expected)
        {
            packets.erase (first);
            continue;
        }

        // The expected packet is missing: wait for it while the buffer is below its target.
        if (packets.size() < std::min (targetPackets, maxPackets))
            return;

        // Silence for a gap the buffer could have held; a longer jump (a phone that skipped
        // ahead, or a forged sequence number) restarts the sequence instead, so the writer
        // never pours out unbounded silence.
        if (first->first - expected > maxPackets)
        {
            sink.resynchronised (expected, first->first);
            expected = first->first;
            continue;
        }
        sink.concealPacket (packetFrames);
        ++expected;
    }
}
} // namespace corvale
