// The plug-in's sidecar reader: any text as a take's JSON sidecar.
#include "plugin/core/TakeInfo.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The raw bytes are read as a UTF-8 string of exactly size bytes.
    const juce::String text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (size));
    const auto info = corvale::parseTakeInfo (juce::File ("/nonexistent/take.json"), text);
    // A nonzero return marks a parse that kept more anchors than maxTakeAnchors.
    return info.anchors.size() > corvale::maxTakeAnchors ? 1 : 0;
}

std::vector<std::string> fuzzSeeds()
{
    // The first seed mixes one plain anchor with one holding an overflowing number, a string for a
    // flag and a negative count. The second is deeply nested, with an overflowing number, the
    // lowest int64 and an escaped null.
    return {
        R"({"takeId": "t", "sampleRate": 48000, "bitDepth": 16, "channels": 2, "sizeBytes": 4044, "durationMs": 1,
            "musicTiming": {"alignment": "measured", "partStartSample": 1000,
                            "anchors": [[1000, 96000, 48000, 0, 0, true, 3], [1999, 1e300, 48000, 0, 0, "yes", -1]]}})",
        R"([[[[[[[[{"a": [1e99999, -9223372036854775808, "\u0000\"]"]}]]]]]]]])",
    };
}
