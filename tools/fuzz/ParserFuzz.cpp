// The engine's parsers of outside input: take WAV files, take metadata, live-mic packets and
// rooms replies. The first input byte picks the parser by its value mod 4: "0" a WAV file,
// "1" take metadata, "2" a packet, "3" a rooms reply.
#include "engine/common/JsonNumbers.h"
#include "engine/common/TakeMetadata.h"
#include "engine/links/CvlpPacket.h"
#include "engine/links/RoomsReplies.h"
#include "engine/links/SignalingError.h"
#include "engine/server/WavValidation.h"
#include "platform/TextRules.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using namespace corvale;

void wavCheck (const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/tmp/corvale-fuzz-" + std::to_string (::getpid()) + ".wav";
    {
        std::ofstream out (path, std::ios::binary | std::ios::trunc);
        out.write (reinterpret_cast<const char*> (data), static_cast<std::streamsize> (size));
    }
    for (const auto& [bits, channels, codec] : { std::tuple<std::uint16_t, std::uint16_t, const char*> { 16, 1, "pcm_s16le" },
                                                 { 24, 2, "pcm_s24le" }, { 32, 2, "pcm_f32le" } })
        validateTakeWav (path, 48000, bits, channels, codec);
}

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
    if (! parsed.packet)
        return;
    std::vector<float> samples;
    decodeCvlpPayload (parsed.packet->format, parsed.packet->payload, parsed.packet->payloadSize, samples);
}

// A cleaned name that is not valid UTF-8, or holds a code point the rule never shows or a
// joiner or selector at the start.
bool holdsControl (const std::string& text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto length = platform::utf8SequenceAt (text, i);
        if (length == 0)
            return true;
        const auto kind = platform::shownKindOf (platform::codePointAt (text, i, length));
        if (kind == platform::ShownKind::hidden || (i == 0 && (kind == platform::ShownKind::joiner || kind == platform::ShownKind::selector)))
            return true;
        i += length;
    }
    return false;
}

// A rooms reply body as the signalling client reads it, then its requests as the status
// shows them; every input is also taken as a singer's name.
void roomsReply (const std::uint8_t* data, std::size_t size)
{
    const std::string text (reinterpret_cast<const char*> (data), size);
    const auto cleaned = rooms::cleanSingerName (text);
    if (holdsControl (cleaned) || rooms::cleanSingerName (cleaned) != cleaned)
        std::abort();
    try
    {
        const auto reply = rooms::parseReply (text);
        reply.dump (-1, ' ', false, nlohmann::json::error_handler_t::replace);
        constexpr std::int64_t now = 1'700'000'000'000;
        const auto requests = rooms::pollRequests (reply, now);
        for (const auto& request : requests)
        {
            const auto name = stringFieldOr (request, "name", "");
            if (holdsControl (name) || name.size() > 4 * rooms::maxSingerNameCharacters)
                std::abort();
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
    if (size == 0)
        return 0;
    switch (data[0] % 4)
    {
        case 0: wavCheck (data + 1, size - 1); break;
        case 1: takeMetadata (data + 1, size - 1); break;
        case 2: cvlp (data + 1, size - 1); break;
        default: roomsReply (data + 1, size - 1); break;
    }
    return 0;
}

std::vector<std::string> fuzzSeeds()
{
    return {
        R"(1{"takeId":"t","title":"Song","durationMs":1500,"musicTiming":{"anchors":[[0,0,48000,0,1,true,0]]}})",
        R"(3{"ok":true,"requests":[{"requestId":"0123456789abcdef0123456789abcdef","name":"Ana","expiresAtMs":1}],"selectedRequestId":"","answer":{"sdp":"v=0"}})",
        R"(3{"ok":true,"code":"123456","roomId":"r","expiresAtMs":9000000000000})",
    };
}
