// The live-mic ring's layout as the engine and the plug-in compile it, one fact a line:
//   size NAME VALUE        (headerSize, fileSize, capacityFrames)
//   field NAME OFFSET BYTES
// for the test that holds tools/live_ring.py's own offsets to it.
#include "shared/LiveMicRingLayout.h"

#include <cstddef>
#include <iostream>

// Prints the live-mic ring's sizes and, for each Header field, the offset and byte size this
// compiler gives it, one space-separated record per line. A test uses the output to hold the
// Python tool's offsets to the compiled layout. Only the fields listed below are printed, so a new
// Header field needs a line here before the test can check it.
int main()
{
    namespace ring = corvale::liveMicRing;
    std::cout << "size headerSize " << ring::headerSize << "\n"
              << "size fileSize " << ring::fileSize << "\n"
              << "size capacityFrames " << ring::capacityFrames << "\n";
// #name turns the field into its printed label. offsetof and sizeof on a member are compile-time
// constants, so the numbers come straight from this build of the shared header.
#define CORVALE_RING_FIELD(name) \
    std::cout << "field " #name " " << offsetof (ring::Header, name) << " " << sizeof (ring::Header::name) << "\n";
    CORVALE_RING_FIELD (magic)
    CORVALE_RING_FIELD (version)
    CORVALE_RING_FIELD (generation)
    CORVALE_RING_FIELD (sampleRate)
    CORVALE_RING_FIELD (channels)
    CORVALE_RING_FIELD (reserved)
    CORVALE_RING_FIELD (capacityFrames)
    CORVALE_RING_FIELD (liveFlag)
    CORVALE_RING_FIELD (padding0)
    CORVALE_RING_FIELD (writeIndex)
    CORVALE_RING_FIELD (readIndex)
    CORVALE_RING_FIELD (droppedFrames)
    CORVALE_RING_FIELD (overrunCount)
    CORVALE_RING_FIELD (underrunCount)
    CORVALE_RING_FIELD (framesWritten)
    CORVALE_RING_FIELD (framesRead)
    CORVALE_RING_FIELD (packetsReceived)
    CORVALE_RING_FIELD (bytesReceived)
    CORVALE_RING_FIELD (lastWriteMs)
    CORVALE_RING_FIELD (rmsDb)
    CORVALE_RING_FIELD (packetDurationMs)
    CORVALE_RING_FIELD (targetLatencyFrames)
    CORVALE_RING_FIELD (safetyFrames)
    CORVALE_RING_FIELD (pluginBufferFillMs)
    CORVALE_RING_FIELD (hostBlockSize)
    CORVALE_RING_FIELD (hostSampleRate)
    CORVALE_RING_FIELD (padding1)
    CORVALE_RING_FIELD (lateDropCount)
    CORVALE_RING_FIELD (pluginHeartbeatMs)
    CORVALE_RING_FIELD (lastWriteNs)
    CORVALE_RING_FIELD (packetReceivedNs)
    CORVALE_RING_FIELD (androidCaptureTimestampNs)
    CORVALE_RING_FIELD (androidPacketCreatedTimestampNs)
    CORVALE_RING_FIELD (androidPacketSentTimestampNs)
    CORVALE_RING_FIELD (routeType)
#undef CORVALE_RING_FIELD
    return 0;
}
