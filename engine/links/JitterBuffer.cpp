#include "engine/links/JitterBuffer.h"

#include <algorithm>

namespace corvale
{
void JitterBuffer::reset (int target, int max, int frames)
{
    clear();
    expected = 0;
    awaitingFirstPacket = true;
    targetPackets = static_cast<std::size_t> (std::max (1, target));
    maxPackets = static_cast<std::size_t> (std::max (target, max));
    packetFrames = static_cast<std::size_t> (std::max (1, frames));
}

void JitterBuffer::clear()
{
    packets.clear();
    deadline.reset();
}

JitterBuffer::Insert JitterBuffer::insert (std::uint32_t seq, std::vector<float> samples)
{
    if (awaitingFirstPacket)
    {
        expected = seq;
        awaitingFirstPacket = false;
    }
    if (isLate (seq))
        return Insert::late;

    packets[seq] = std::move (samples);
    return Insert::queued;
}

bool JitterBuffer::concealDue (std::uint64_t nowNs, Sink& sink)
{
    if (! deadline || packets.empty())
        return false;
    // The readers may have said more since: after a write (the packet before this one
    // concealed) the reader that now runs dry first can be another one, and its stamp comes
    // only with its next block. The earlier deadline stands.
    if (const auto due = sink.concealBy(); due && *due < *deadline)
        deadline = due;
    if (nowNs < *deadline)
        return false;
    skipMissing (sink);
    drain (sink, nowNs);
    return true;
}

void JitterBuffer::drain (Sink& sink, std::uint64_t nowNs)
{
    deadline.reset();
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

        // The expected packet is missing: wait for it while the reader can still play from
        // what is written and the buffer is below its target. The wait is the reader's to
        // spend, not the whole target a second time on top of what the reader holds.
        if (packets.size() < std::min (targetPackets, maxPackets))
        {
            const auto due = sink.concealBy();
            if (! due || nowNs < *due)
            {
                deadline = due;
                return;
            }
        }
        skipMissing (sink);
    }
}

void JitterBuffer::skipMissing (Sink& sink)
{
    // Silence for a gap the buffer could have held; a longer jump (a phone that skipped
    // ahead, or a forged sequence number) restarts the sequence instead, so the writer
    // never pours out unbounded silence.
    const auto next = packets.begin()->first;
    if (next - expected > maxPackets)
    {
        sink.resynchronised (expected, next);
        expected = next;
        return;
    }
    sink.concealPacket (packetFrames);
    ++expected;
}
} // namespace corvale
