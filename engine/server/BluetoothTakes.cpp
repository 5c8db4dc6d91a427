/*
 * Receives recorded takes from phones as CVDP frames over a Bluetooth RFCOMM byte stream.
 * runBluetoothListener accepts one client at a time and hands it to serveBluetoothConnection,
 * which drives a BluetoothConnection. serve reads each 18-byte header, and handleFrame checks the
 * announced lengths and dispatches by type; every reply is a bare header frame. A phone must
 * authenticate within a deadline and a frame allowance, then begin an upload, stream audio into a
 * temporary file and finish, which commits the take and ends the connection. The temporary and its
 * sidecar are removed on every way out, and removeStaleBluetoothTemporaries clears ones a killed
 * engine left.
 */
#include "engine/server/BluetoothTakes.h"

#include "engine/server/AccessRules.h"
#include "engine/server/EngineServer.h"
#include "engine/server/TakeCommit.h"
#include "engine/server/TakeUpload.h"
#include "platform/BluetoothRfcomm.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

namespace corvale
{
namespace
{
namespace fs = std::filesystem;

// Metadata and ignored payloads are small; audio is streamed to the file piece by piece.
constexpr std::uint64_t maxIgnoredPayloadBytes = maxMetadataBytes;
// Audio passes through a buffer of at most this size, so a large payload never needs a matching
// allocation.
constexpr std::size_t pieceBytes = 65'536;
// This wait bounds how long the listener takes to notice that running has turned false.
constexpr int acceptWaitMs = 200;

using Clock = std::chrono::steady_clock;

// Reads count bytes as a big-endian number: 00 00 01 02 with count 4 gives 258.
std::uint64_t readBigEndian (const std::uint8_t* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

struct FrameHeader
{
    std::uint8_t type = 0;
    std::uint32_t metadataLength = 0;
    std::uint64_t payloadLength = 0;
};

// One phone's connection: at most one upload, whose temporary file never outlives it.
class BluetoothConnection
{
public:
    // The authentication deadline starts here, at the accept, not at the first frame.
    BluetoothConnection (platform::ByteStream& s, const BluetoothContext& c)
        : stream (s), context (c), authenticationDeadline (Clock::now() + c.limits.authentication)
    {
    }
    // Cleanup in the destructor also covers an exception thrown out of serve.
    ~BluetoothConnection() { discardUpload(); }

    void serve()
    {
        context.log ("[BT] Client connected.");
        // keepServing is checked only between frames; a read already in progress is bounded by
        // waitMs.
        while (context.keepServing)
        {
            std::array<std::uint8_t, cvdp::headerBytes> header {};
            // The magic is checked before the rest is read, so a stream that is not CVDP ends
            // after four bytes.
            if (! readExactly (header.data(), 4))
                break;
            if (std::memcmp (header.data(), "CVDP", 4) != 0)
            {
                context.log ("[BT] Invalid magic");
                break;
            }
            if (! readExactly (header.data() + 4, cvdp::headerBytes - 4))
                break;

            // Bytes 4 to 17 hold the version, the type, the 4-byte metadata length and the 8-byte
            // payload length.
            const FrameHeader frame { header[5], static_cast<std::uint32_t> (readBigEndian (header.data() + 6, 4)),
                                      readBigEndian (header.data() + 10, 8) };
            // Only a good authenticate may follow the allowance: a stranger does not hold the
            // listener with pings or frames it makes up.
            if (! authenticated && frame.type != cvdp::authenticate
                && ++framesBeforeAuthentication > context.limits.framesBeforeAuthentication)
            {
                // With the default allowance of 16, the seventeenth non-authenticate frame before
                // a good authenticate ends up here. Authenticate frames are not counted, but a
                // failed one ends the connection anyway.
                context.log ("[BT] Too many frames before authentication; connection closed.");
                break;
            }
            if (! handleFrame (frame))
                break;
        }
        // Reached on every way out of the loop, including a finished upload, whose handler returns
        // false.
        stream.close();
        discardUpload();
        context.log ("[BT] Client disconnected.");
    }

private:
    // False ends the connection.
    bool handleFrame (const FrameHeader& frame)
    {
        // Announced lengths are checked before anything is read or reserved for them.
        const bool carriesAudio = frame.type == cvdp::audioData;
        // The audio bound applies to the running total: with uploadedBytes at maxAudioBytes - 10,
        // a frame announcing 11 bytes is refused. The subtraction cannot wrap, because
        // uploadedBytes only grows by payloads that passed this check.
        if (frame.metadataLength > maxMetadataBytes
            || (! carriesAudio && frame.payloadLength > maxIgnoredPayloadBytes)
            || (carriesAudio && frame.payloadLength > maxAudioBytes - uploadedBytes))
        {
            context.log ("[BT] Frame too large; connection closed.");
            return false;
        }

        switch (frame.type)
        {
            case cvdp::ping:
                // Pings are answered before authentication too, but there they use up the frame
                // allowance.
                return skipFrameBody (frame) && reply (cvdp::ok);
            case cvdp::authenticate:
                return guarded (frame, [this] (const std::string& metadata) { return handleAuthenticate (metadata); });
            case cvdp::beginUpload:
                return authenticated
                    && guarded (frame, [this] (const std::string& metadata) { return handleBegin (metadata); });
            case cvdp::audioData:
                // Audio before a begin, or after the file failed to open, ends the connection
                // without a reply.
                return authenticated && file.is_open() && handleData (frame);
            case cvdp::finish:
                // The body is consumed before finishUpload runs.
                return authenticated && skipFrameBody (frame) && finishUpload();
            default:
                // Unknown types, and ok or failure frames sent by the phone, are skipped whole and
                // get no reply.
                return skipFrameBody (frame);
        }
    }

    // Reads the frame's metadata, skips its payload and runs `handle`; an error raised by
    // malformed metadata, the file system or the commit is answered with a failure.
    template <typename Handler>
    bool guarded (const FrameHeader& frame, Handler&& handle)
    {
        // handleFrame already bounded metadataLength by maxMetadataBytes, so this allocation is
        // bounded too.
        std::string metadata (frame.metadataLength, '\0');
        // The payload is read and dropped before the handler runs, which keeps the stream aligned
        // on the next header.
        if (! readExactly (metadata.data(), metadata.size()) || ! skip (frame.payloadLength))
            return false;
        try
        {
            return handle (metadata);
        }
        catch (const nlohmann::json::exception&)
        {
            // The parser's text quotes the metadata, which may hold the pairing token.
            context.log ("[BT] Invalid frame metadata.");
        }
        catch (const std::exception& error)
        {
            context.log (std::string ("[BT] Frame refused: ") + error.what());
        }
        // Every caught error ends the connection after a failure reply, whatever that reply's
        // outcome.
        reply (cvdp::failure);
        return false;
    }

    // Metadata and credentials get the take routes' one bounded parse.
    static nlohmann::json parseObject (const std::string& text)
    {
        auto value = parseTakeMetadata (text);
        // A json type_error sends this case through guarded's json branch, which logs without
        // quoting the text.
        if (! value || ! value->is_object())
            throw nlohmann::json::type_error::create (302, "metadata is not a JSON object within the nesting bound", nullptr);
        return std::move (*value);
    }

    bool handleAuthenticate (const std::string& metadata)
    {
        const auto credentials = parseObject (metadata);
        // Both comparisons always run, so the time taken does not show which field was wrong; a
        // missing key is read as an empty string.
        const bool idMatches = constantTimeEquals (credentials.value ("desktopId", std::string()), context.identity.desktopId);
        const bool tokenMatches = constantTimeEquals (credentials.value ("pairingToken", std::string()),
                                                      context.identity.pairingToken);
        authenticated = idMatches && tokenMatches;
        // A failed authenticate gets a failure reply and ends the connection, so a phone gets one
        // try per connection.
        return reply (authenticated ? cvdp::ok : cvdp::failure) && authenticated;
    }

    bool handleBegin (const std::string& metadata)
    {
        // One upload per connection: a second begin is refused and the first one dropped.
        if (! tempPath.empty())
        {
            reply (cvdp::failure);
            return false;
        }

        takeMetadata = parseObject (metadata);
        // A missing title falls back to the route's title; a non-string title throws and is
        // answered as invalid metadata.
        const auto title = takeMetadata.value (takefiles::keys::title, std::string (bluetoothTakeRoute.fallbackTitle));
        const auto folder = fs::path (context.recordingsPath);
        tempPath = (folder / (makeRecordingPath (title, context.recordingsPath, 16, 1, 48000) + ".tmp")).string();
        // trunc means a leftover file at this path starts empty.
        file.open (tempPath, std::ios::binary | std::ios::trunc);
        // A file that could not be made ends the connection at the first data frame.
        return reply (cvdp::ok);
    }

    bool handleData (const FrameHeader& frame)
    {
        if (! skip (frame.metadataLength))
            return false;

        // The buffer is sized once per frame. A 100-byte payload allocates 100 bytes; a 1 MiB one
        // allocates 65,536 bytes, reused over 16 reads. A zero-length payload skips the loop.
        std::vector<char> piece (static_cast<std::size_t> (std::min<std::uint64_t> (pieceBytes, frame.payloadLength)));
        for (std::uint64_t left = frame.payloadLength; left > 0;)
        {
            const auto size = static_cast<std::size_t> (std::min<std::uint64_t> (piece.size(), left));
            if (! readExactly (piece.data(), size))
                return false;
            // A failed write shows in the commit's size and digest checks.
            file.write (piece.data(), static_cast<std::streamsize> (size));
            left -= size;
            // This counts bytes received even when the write failed, so the bound in handleFrame
            // applies to what the phone sent.
            uploadedBytes += size;
        }
        return reply (cvdp::ok);
    }

    bool finishUpload()
    {
        if (tempPath.empty())
        {
            reply (cvdp::failure);
            return false;
        }
        // Closing flushes the file before the commit reads it.
        file.close();

        TakeCommitResult result;
        try
        {
            result = commitReceivedTake (takeMetadata, tempPath, context.recordingsPath);
        }
        catch (const std::exception& error)
        {
            // The exception text becomes the message logged below.
            result.message = error.what();
        }
        // Runs whatever the commit's outcome, removing anything still at the temporary paths.
        discardUpload();

        if (! result.ok)
        {
            context.log ("[BT] Validation failed: " + result.message);
            reply (cvdp::failure);
            return false;
        }

        context.log ("[BT] Upload succeeded: " + result.path);
        reply (cvdp::ok);
        announceTake (context.takeCallback, recentTakeFor (bluetoothTakeRoute, takeMetadata, result));
        // Returns false even on success, so one finished upload ends the connection; the take is
        // announced only after the ok reply.
        return false;
    }

    bool skipFrameBody (const FrameHeader& frame) { return skip (frame.metadataLength) && skip (frame.payloadLength); }

    // Drains in 4 KiB steps, so skipping a payload of any allowed size needs no larger buffer.
    bool skip (std::uint64_t count)
    {
        std::array<char, 4096> sink {};
        while (count > 0)
        {
            const auto size = static_cast<std::size_t> (std::min<std::uint64_t> (sink.size(), count));
            if (! readExactly (sink.data(), size))
                return false;
            count -= size;
        }
        return true;
    }

    bool readExactly (void* buffer, std::size_t size)
    {
        auto* bytes = static_cast<char*> (buffer);
        while (size > 0)
        {
            // Each read gets a fresh wait, so the idle limit counts from the last bytes received,
            // not from the start of the frame.
            const long got = stream.readSome (bytes, size, waitMs());
            // A timeout is logged with the limit that caused it; any result of zero or less then
            // ends the read.
            if (got == platform::ByteStream::timedOut)
                logLimitReached();
            if (got <= 0)
                return false;
            bytes += got;
            size -= static_cast<std::size_t> (got);
        }
        return true;
    }

    // A reply that cannot be delivered within the wait ends the connection like a silent
    // phone; any other failed send shows at the next read.
    bool reply (cvdp::FrameType type)
    {
        // Only a timeout counts as failure here.
        if (sendBluetoothReply (stream, type, waitMs()) != platform::ByteStream::WriteResult::timedOut)
            return true;
        logLimitReached();
        return false;
    }

    // How long the next wait for the phone may take: the idle limit, and before a good
    // authenticate no longer than what is left until its deadline.
    int waitMs()
    {
        auto wait = context.limits.idle;
        // ceil rounds up, so a deadline 0.4 ms away gives 1 ms rather than 0.
        const auto untilDeadline = std::chrono::ceil<std::chrono::milliseconds> (authenticationDeadline - Clock::now());
        // Example: idle 30,000 ms, not yet authenticated, 4,000 ms to the deadline gives a 4,000
        // ms wait, and a timeout is logged as an authentication timeout. After authentication the
        // idle limit always applies.
        waitEndsAtDeadline = ! authenticated && untilDeadline <= wait;
        if (waitEndsAtDeadline)
            wait = untilDeadline;
        // A passed deadline gives a negative count, clamped to 0, so it never becomes a negative,
        // unlimited wait; the clamp also keeps long limits within int.
        return static_cast<int> (std::clamp<std::chrono::milliseconds::rep> (wait.count(), 0, INT_MAX));
    }

    // The limit that bounded the last wait.
    void logLimitReached()
    {
        context.log (waitEndsAtDeadline ? "[BT] Authentication timed out; connection closed." : "[BT] Connection idle; closed.");
    }

    void discardUpload()
    {
        if (file.is_open())
            file.close();
        if (! tempPath.empty())
        {
            std::error_code ignored;
            fs::remove (tempPath, ignored);
            // The commit's sidecar temporary goes too. Errors are ignored, since either file may
            // not exist.
            fs::remove (tempPath + ".json.tmp", ignored);
            tempPath.clear();
        }
    }

    platform::ByteStream& stream;
    const BluetoothContext& context;
    const Clock::time_point authenticationDeadline;
    bool authenticated = false;
    bool waitEndsAtDeadline = false;
    int framesBeforeAuthentication = 0;
    nlohmann::json takeMetadata;
    std::string tempPath;
    std::ofstream file;
    std::uint64_t uploadedBytes = 0;
};
} // namespace

platform::ByteStream::WriteResult sendBluetoothReply (platform::ByteStream& stream, cvdp::FrameType type, int waitMs)
{
    // Zero-initialised, so both length fields are 0 and a reply carries no metadata or payload.
    std::array<std::uint8_t, cvdp::headerBytes> frame {};
    std::memcpy (frame.data(), "CVDP", 4);
    frame[4] = cvdp::protocolVersion;
    frame[5] = type;
    return stream.writeAll (frame.data(), frame.size(), waitMs);
}

void serveBluetoothConnection (platform::ByteStream& stream, const BluetoothContext& context)
{
    // The connection is a temporary, so its destructor runs whether serve returns or throws.
    BluetoothConnection (stream, context).serve();
}

int removeStaleBluetoothTemporaries (const std::string& recordingsFolder)
{
    // <time>_<title>_48000Hz_16bit_mono[_n].tmp, and its commit's sidecar temporary.
    static const std::regex bluetoothTemporary (
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}_[A-Za-z0-9_-]+_48000Hz_16bit_mono(_[0-9]+)?\\.tmp(\\.json\\.tmp)?$");
    // The pattern is anchored, so only whole names of this form match; the optional suffix also
    // catches the commit's sidecar temporary.
    return removeFilesMatching (recordingsFolder, bluetoothTemporary);
}

void EngineServer::runBluetoothListener()
{
    platform::RfcommListener listener;
    switch (listener.open())
    {
        case platform::RfcommListener::OpenResult::socketFailed:
            log ("[BT] Failed to create Bluetooth socket.");
            return;
        case platform::RfcommListener::OpenResult::bindFailed:
            log ("[BT] Failed to bind Bluetooth socket.");
            return;
        case platform::RfcommListener::OpenResult::listenFailed:
            // A listen failure returns without a log line, unlike the other two failures.
            return;
        case platform::RfcommListener::OpenResult::listening:
            break;
    }
    log ("[BT] Listening on RFCOMM port " + std::to_string (listener.channel()));

    // The context refers to identity and running, so they must outlive the loop; recordingsPath is
    // copied into it.
    const BluetoothContext context { identity, recordingsPath, [this] (const std::string& line) { log (line); },
                                     takeCallback, running };
    while (running)
    {
        // A negative result means no client this round, and the loop then checks running again.
        const int client = listener.acceptFor (acceptWaitMs);
        if (client < 0)
            continue;
        // Phones are served one at a time on this thread; the next accept waits until this
        // connection ends.
        platform::SocketByteStream stream (client, running);
        try
        {
            serveBluetoothConnection (stream, context);
        }
        catch (const std::exception& error)
        {
            // An exception ends only this connection, and the listener keeps accepting.
            log (std::string ("[BT] Connection ended: ") + error.what());
        }
    }
}
} // namespace corvale
