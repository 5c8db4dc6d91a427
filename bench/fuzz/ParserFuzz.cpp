// libFuzzer targets for the engine's parsers of outside input, built by hand with
// bench/fuzz/build.sh and never run by CTest. The first input byte picks the parser.
#include "engine/common/JsonNumbers.h"
#include "engine/common/TakeMetadata.h"
#include "engine/links/CvlpPacket.h"
#include "engine/links/RoomsReplies.h"
#include "engine/links/SignalingError.h"
#include "engine/server/WavValidation.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
using namespace corvale;

// Writes the input to a temporary file and checks it against three expected formats. The path is
// built once per process, so parallel fuzzing processes don't share a file. Each call truncates
// the file, so no bytes from a longer earlier input are left behind. The results are discarded;
// only a crash or a sanitizer report matters here.
void wavCheck (const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/tmp/corvale-fuzz-" + std::to_string (::getpid()) + ".wav";
    {
        // The inner scope closes the stream, so the whole input is on disk before validateTakeWav
        // opens the file.
        std::ofstream out (path, std::ios::binary | std::ios::trunc);
        out.write (reinterpret_cast<const char*> (data), static_cast<std::streamsize> (size));
    }
    // 16-bit mono, 24-bit stereo and 32-bit float stereo, all at 48000, so one input is checked
    // against each expected header.
    for (const auto& [bits, channels, codec] : { std::tuple<std::uint16_t, std::uint16_t, const char*> { 16, 1, "pcm_s16le" },
                                                 { 24, 2, "pcm_s24le" }, { 32, 2, "pcm_f32le" } })
        validateTakeWav (path, 48000, bits, channels, codec);
}

// Only a parsed object goes on to the field readers and to dump. The replace handler makes dump
// substitute invalid UTF-8 in strings instead of throwing.
void takeMetadata (const std::uint8_t* data, std::size_t size)
{
    const auto metadata = parseTakeMetadata (std::string (reinterpret_cast<const char*> (data), size));
    if (! metadata)
        return;
    clampedField<std::int32_t> (*metadata, "durationMs", 0);
    stringFieldOr (*metadata, "title", "");
    metadata->dump (4, ' ', false, nlohmann::json::error_handler_t::replace);
}

void cvlp (const std::uint8_t* data, std::size_t size)
{
    const auto parsed = parseCvlpPacket (data, size);
    // A failed parse leaves no packet, and then there is nothing to decode.
    if (! parsed.packet)
        return;
    std::vector<float> samples;
    decodeCvlpPayload (parsed.packet->format, parsed.packet->payload, parsed.packet->payloadSize, samples);
}

// A forbidden character left in a cleaned name, in its exact UTF-8 form.
bool holdsControl (const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Reads the byte at offset k from i, or 0 past the end. A multi-byte pattern cut off by
        // the end of the string therefore never matches.
        const auto at = [&] (std::size_t k) { return i + k < text.size() ? static_cast<unsigned char> (text[i + k]) : 0; };
        // Single bytes below 0x20 and the byte 0x7F, then fixed two- and three-byte sequences
        // whose last byte must fall within a range.
        if (at (0) < 0x20 || at (0) == 0x7F || (at (0) == 0xC2 && at (1) >= 0x80 && at (1) <= 0x9F) || (at (0) == 0xD8 && at (1) == 0x9C)
            || (at (0) == 0xE2 && at (1) == 0x80 && ((at (2) >= 0x8B && at (2) <= 0x8F) || (at (2) >= 0xA8 && at (2) <= 0xAE)))
            || (at (0) == 0xE2 && at (1) == 0x81 && at (2) >= 0xA6 && at (2) <= 0xA9)
            || (at (0) == 0xEF && at (1) == 0xBB && at (2) == 0xBF))
            return true;
    }
    // An empty string returns false.
    return false;
}

// A rooms reply body as the signalling client reads it, then its requests as the status
// shows them; every input is also taken as a singer's name.
void roomsReply (const std::uint8_t* data, std::size_t size)
{
    // The raw bytes may hold NULs or invalid UTF-8; both reach the cleaner and the parser
    // unchanged.
    const std::string text (reinterpret_cast<const char*> (data), size);
    const auto cleaned = rooms::cleanSingerName (text);
    // A cleaned name must hold no forbidden character and must not change when cleaned again.
    // Abort makes libFuzzer keep the input as a crash.
    if (holdsControl (cleaned) || rooms::cleanSingerName (cleaned) != cleaned)
        std::abort();
    try
    {
        // SignalingError is the only exception caught below; any other exception escapes and
        // counts as a crash.
        const auto reply = rooms::parseReply (text);
        reply.dump (-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // A fixed clock gives the same requests for the same input on every run.
        constexpr std::int64_t now = 1'700'000'000'000;
        const auto requests = rooms::pollRequests (reply, now);
        for (const auto& request : requests)
        {
            const auto name = stringFieldOr (request, "name", "");
            // A UTF-8 character takes at most four bytes, so this is the byte bound for a name of
            // maxSingerNameCharacters characters.
            if (holdsControl (name) || name.size() > 4 * rooms::maxSingerNameCharacters)
                std::abort();
            // A request may hold only requestId, name, and expiresAtMs as a non-negative integer
            // at most maxExpiryAheadMs past now. Any other key aborts.
            for (const auto& [key, value] : request.items())
                if (key != "requestId" && key != "name"
                    && ! (key == "expiresAtMs" && value.is_number_integer() && value.get<std::int64_t>() >= 0
                          && value.get<std::int64_t>() <= now + rooms::maxExpiryAheadMs))
                    std::abort();
        }
        requests.dump (-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    catch (const SignalingError&)
    {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // An empty input has no selector byte and is skipped.
    if (size == 0)
        return 0;
    // The selector byte is dropped before the parser is called; for example, 7 % 4 = 3 goes to
    // roomsReply with size - 1 bytes, possibly zero.
    switch (data[0] % 4)
    {
        case 0: wavCheck (data + 1, size - 1); break;
        case 1: takeMetadata (data + 1, size - 1); break;
        case 2: cvlp (data + 1, size - 1); break;
        default: roomsReply (data + 1, size - 1); break;
    }
    return 0;
}
