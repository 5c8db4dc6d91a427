// Reading a take's sidecar: bounded in size and depth, each field held to its type's range.
#include "plugin/core/TakeInfo.h"

#include "platform/FileTimes.h"
#include "shared/BoundedJson.h"
#include "shared/TakeFiles.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace corvale
{
namespace
{
namespace keys = takefiles::keys;
namespace timingKeys = takefiles::timingKeys;

// These are the bounds passed to sidecarInteger: int32 limits for the 32-bit fields, int64 limits
// where the full range is kept.
constexpr juce::int64 int32Min = std::numeric_limits<juce::int32>::min();
constexpr juce::int64 int32Max = std::numeric_limits<juce::int32>::max();
constexpr juce::int64 int64Min = std::numeric_limits<juce::int64>::min();
constexpr juce::int64 int64Max = std::numeric_limits<juce::int64>::max();

// The value is clamped before it is narrowed, so 3e9 becomes 2147483647 rather than wrapping.
juce::int32 sidecarInt32 (const juce::var& value)
{
    return static_cast<juce::int32> (sidecarInteger (value, int32Min, int32Max));
}

// Text is parsed by getDoubleValue, booleans become 1.0 or 0.0, and objects, arrays and void give
// 0.0.
double sidecarDouble (const juce::var& value)
{
    if (value.isString())
        return value.toString().getDoubleValue();
    if (value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        return static_cast<double> (value);
    return 0.0;
}

// Text counts as true when it reads as a nonzero number or, after trimming, as "true" or "yes" in
// any case; any other type is true when it is nonzero as a number.
bool sidecarBool (const juce::var& value)
{
    if (value.isString())
    {
        const auto text = value.toString().trim();
        return sidecarDouble (value) != 0.0 || text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("yes");
    }
    return sidecarDouble (value) != 0.0;
}

// The parsed document as JUCE values, for the var conversions the fields are read with.
// Depth is bounded by the text check before parsing.
juce::var toVar (const nlohmann::json& value)
{
    switch (value.type())
    {
        case nlohmann::json::value_t::object:
        {
            // The object is handed to a var at once, so it is reference-counted from here on,
            // including the recursive fills.
            auto* object = new juce::DynamicObject();
            juce::var result (object);
            for (const auto& [key, member] : value.items())
                if (! key.empty())
                    object->setProperty (juce::Identifier (juce::String::fromUTF8 (key.c_str(), static_cast<int> (key.size()))), toVar (member));
            return result;
        }
        case nlohmann::json::value_t::array:
        {
            juce::Array<juce::var> items;
            for (const auto& item : value)
                items.add (toVar (item));
            return items;
        }
        case nlohmann::json::value_t::string:
        {
            const auto& text = value.get_ref<const std::string&>();
            return juce::String::fromUTF8 (text.c_str(), static_cast<int> (text.size()));
        }
        case nlohmann::json::value_t::boolean: return value.get<bool>();
        case nlohmann::json::value_t::number_integer: return static_cast<juce::int64> (value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
        {
            // Unsigned values above the int64 maximum become doubles instead of wrapping negative,
            // so 2^64 - 1 becomes about 1.8e19.
            const auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t> (int64Max))
                return static_cast<juce::int64> (number);
            return static_cast<double> (number);
        }
        case nlohmann::json::value_t::number_float: return value.get<double>();
        // null and any other JSON type become a void var, which the field readers then turn into 0
        // or empty text.
        default: break;
    }
    return {};
}

bool wavIsMissing (const juce::File& wav)
{
    return wav.getFullPathName().isEmpty() || ! wav.existsAsFile();
}

void readAnchors (const juce::var& timing, TakeInfo& info)
{
    // Anchors are read only when timing is an object whose alignment text equals
    // measuredAlignment; otherwise the take keeps no anchors.
    if (! timing.isObject() || timing[timingKeys::alignment].toString() != takefiles::measuredAlignment)
        return;

    const auto partStart = sidecarInteger (timing[timingKeys::partStartSample], int64Min, int64Max);
    const auto* anchors = timing[timingKeys::anchors].getArray();
    if (anchors == nullptr)
        return;

    // Frame size and data length come from the sidecar's own bitDepth, channels and sizeBytes,
    // less a 44-byte header: 16-bit stereo with sizeBytes 192044 gives 4-byte frames and 48000
    // frames.
    const juce::int64 frameBytes = static_cast<juce::int64> (info.bitDepth / 8) * info.channels;
    const juce::int64 dataBytes = info.sizeBytes > 44 ? static_cast<juce::int64> (info.sizeBytes) - 44 : 0;

    for (const auto& element : *anchors)
    {
        const auto* fields = element.getArray();
        // An anchor is an array of at least seven fields: 0 is the take sample, 1 the host
        // position, 2 the host rate, 5 playing and 6 the discontinuity; fields 3 and 4 are not
        // read.
        if (fields == nullptr || fields->size() < 7)
            continue;

        const auto takeSample = sidecarInteger ((*fields)[0], int64Min, int64Max);
        const auto hostPosition = sidecarDouble ((*fields)[1]);
        const auto hostRate = sidecarDouble ((*fields)[2]);
        juce::int64 frame = 0;
        // The frame counts from the part's start; an anchor whose difference overflows int64 is
        // dropped.
        if (__builtin_sub_overflow (takeSample, partStart, &frame))
            continue;

        // A zero bit depth or channel count would divide by zero below, so those anchors are
        // skipped.
        if (frameBytes <= 0)
            continue;
        const juce::int64 dataFrames = dataBytes / frameBytes;

        // An anchor is kept only if the host rate is within 8000..192000 (NaN fails this), the
        // position is finite and the frame lies inside the data. Once maxTakeAnchors are stored,
        // later anchors are dropped.
        if (! (hostRate >= 8000.0 && hostRate <= 192000.0) || ! std::isfinite (hostPosition)
            || frame < 0 || frame >= dataFrames || info.anchors.size() >= maxTakeAnchors)
            continue;

        TakeAnchor anchor;
        anchor.takeFrame = frame;
        // Host position in samples over host rate gives seconds: 96000 at 48000 is 2.0.
        anchor.hostSeconds = hostPosition / hostRate;
        anchor.sampleRate = static_cast<double> (info.sampleRate);
        anchor.discontinuity = sidecarInteger ((*fields)[6], int64Min, int64Max);
        anchor.playing = sidecarBool ((*fields)[5]);
        info.anchors.push_back (anchor);
    }
}
} // namespace

juce::int64 sidecarInteger (const juce::var& value, juce::int64 lo, juce::int64 hi)
{
    // Integers and booleans are clamped directly; objects, arrays and void give 0.
    if (value.isInt() || value.isInt64() || value.isBool())
        return juce::jlimit (lo, hi, static_cast<juce::int64> (value));
    if (! value.isDouble() && ! value.isString())
        return 0;
    // Truncated towards zero as JUCE converts, but never outside the target's range.
    const double number = sidecarDouble (value);
    if (std::isnan (number))
        return 0;
    // The range is checked before the cast, because converting an out-of-range double to int64 is
    // undefined: 1e30 returns hi, and -2.7 truncates to -2.
    if (number <= static_cast<double> (lo))
        return lo;
    if (number >= static_cast<double> (hi))
        return hi;
    return static_cast<juce::int64> (number);
}

TakeInfo parseTakeInfo (const juce::File& sidecar, const juce::String& sidecarText)
{
    TakeInfo info;
    info.jsonFile = sidecar;
    info.wavFile = sidecar.withFileExtension ("wav");
    // missing reflects whether the WAV beside the sidecar exists at the moment of parsing.
    info.missing = wavIsMissing (info.wavFile);

    // nlohmann's parser, not JUCE's: JUCE's reads long numbers and exponents with signed
    // overflow. The document then becomes JUCE values: a text field takes its value's text
    // (a number gives its digits), a number field takes a number, a numeric text or a
    // boolean held to the field's range, and anything else as 0.
    juce::var root;
    // Text nested deeper than maxSidecarNesting is a sidecar that does not parse.
    if (const auto document = parseJsonWithin (sidecarText.toStdString(), maxSidecarNesting); document && document->is_object())
        root = toVar (*document);
    // A top level that is not an object leaves root void, so every field keeps its default.
    const bool parsed = root.isObject();

    if (parsed)
    {
        info.takeId = root[keys::takeId].toString();
        info.title = root[keys::title].toString();
        info.sha256 = root[keys::sha256].toString();
        info.transferMethod = root[keys::transferMethod].toString();
        info.singerName = root[keys::singerName].toString();
        info.sampleRate = sidecarInt32 (root[keys::sampleRate]);
        info.bitDepth = sidecarInt32 (root[keys::bitDepth]);
        info.channels = sidecarInt32 (root[keys::channels]);
        info.durationMs = sidecarInt32 (root[keys::durationMs]);
        // sizeBytes is held to the int32 range, which also bounds the data length that readAnchors
        // derives from it.
        info.sizeBytes = sidecarInt32 (root[keys::sizeBytes]);

        // This must come after the numeric fields above, because readAnchors takes the frame size,
        // data length and rate from them.
        readAnchors (root[keys::musicTiming], info);

        const auto createdAt = root[keys::createdAt].toString();
        // createdAtMs stays 0 when the field is absent or empty.
        if (createdAt.isNotEmpty())
            info.createdAtMs = juce::Time::fromISO8601 (createdAt).toMilliseconds();
    }

    // The sidecar's creation time is read whether or not its text parsed.
    info.jsonCreatedMs = platform::readFileTimes (sidecar.getFullPathName().toStdString()).createdMs;

    const auto wavName = info.wavFile.getFileNameWithoutExtension();
    // An empty or absent id and title both fall back to the WAV's name without its extension, so
    // every record has both.
    if (info.takeId.isEmpty())
        info.takeId = wavName;
    if (info.title.isEmpty())
        info.title = wavName;
    return info;
}

TakeInfo loadTakeInfo (const juce::File& sidecar)
{
    // An oversized sidecar counts as unparsable rather than being read into memory.
    const auto size = sidecar.getSize();
    const auto text = size > maxSidecarBytes ? juce::String() : sidecar.loadFileAsString();
    return parseTakeInfo (sidecar, text);
}

void destroyTakeList (std::vector<TakeInfo>& takes)
{
    // Swapping with an empty temporary releases the vector's storage as well as its elements.
    std::vector<TakeInfo>().swap (takes);
}
} // namespace corvale
