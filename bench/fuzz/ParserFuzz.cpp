// libFuzzer targets for the engine's parsers of outside input, built by hand with
// bench/fuzz/build.sh and never run by CTest. The first input byte picks the parser.
#include "engine/common/JsonNumbers.h"
#include "engine/common/TakeMetadata.h"
#include "engine/links/CvlpPacket.h"
#include "engine/server/WavValidation.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 3)
    {
        case 0: wavCheck (data + 1, size - 1); break;
        case 1: takeMetadata (data + 1, size - 1); break;
        default: cvlp (data + 1, size - 1); break;
    }
    return 0;
}
