#pragma once

#include "engine/server/DesktopIdentity.h"
#include "engine/server/RecentTake.h"
#include "platform/ByteStream.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Take uploads over Bluetooth: "CVDP" frames on a byte stream. A frame is the magic, a
// version byte, a type byte, a 32-bit metadata length and a 64-bit payload length (both
// big-endian), then the metadata (JSON text) and the payload.
namespace corvale::cvdp
{
constexpr std::size_t headerBytes = 18;
constexpr std::uint8_t protocolVersion = 1;

enum FrameType : std::uint8_t
{
    ping = 1,
    authenticate = 2,
    beginUpload = 3,
    audioData = 4,
    ok = 5,
    failure = 6,
    finish = 7
};
} // namespace corvale::cvdp

namespace corvale
{
// Phones are served one at a time, so a connection that never gets on with it is cut off.
struct BluetoothLimits
{
    std::chrono::milliseconds authentication { 10'000 }; // from the accept to a good authenticate
    std::chrono::milliseconds idle { 30'000 };           // without a byte from the phone
    int framesBeforeAuthentication = 16;                  // pings and unknown frames included
};

// What one connection needs from the engine.
struct BluetoothContext
{
    const DesktopIdentity& identity;
    std::string recordingsPath;
    std::function<void (const std::string&)> log;
    TakeCallback takeCallback; // may be empty
    const std::atomic<bool>& keepServing;
    BluetoothLimits limits = {};
};

// Serves one connected phone until it hangs up, breaks the protocol or the limits, finishes
// its upload or the engine stops; then closes the stream. No temporary file outlives the call.
void serveBluetoothConnection (platform::ByteStream& stream, const BluetoothContext& context);

// One reply frame: 18 bytes, type ok or failure, waiting up to `waitMs` (negative: no limit)
// for the phone to take it.
platform::ByteStream::WriteResult sendBluetoothReply (platform::ByteStream& stream, cvdp::FrameType type, int waitMs = -1);

// Removes the temporaries of Bluetooth uploads that a killed engine left behind.
int removeStaleBluetoothTemporaries (const std::string& recordingsFolder);
} // namespace corvale
